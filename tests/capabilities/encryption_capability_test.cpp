// Field-level encryption of chunks, update values and the plaintext embedding step.

#include <gtest/gtest.h>

#include "capabilities/capability_test_util.hpp"
#include <boost/json/serialize.hpp>

#include "support/log_capture.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"

namespace tavlo_test {
namespace {

using namespace tavlo_datastore::core::capabilities;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DecryptionError;
using tavlo_datastore::EncryptionError;

// Fixture hands one EventLog to both the FakeEncryptor and the test, so every value that reaches
// the encryptor can be checked afterwards; make builds a capability over that encryptor with the
// given field set, where nullopt and an empty set are distinct inputs.
struct Fixture {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<FakeEncryptor> encryptor = std::make_shared<FakeEncryptor>(log);
  std::shared_ptr<EncryptionCapability> make(std::optional<std::set<std::string>> fields) {
    return std::make_shared<EncryptionCapability>(encryptor, std::move(fields));
  }
};

// An absent set and an empty set must both leave the capability disabled: every path returns its
// input unchanged, the embedding step yields no pairs without calling the invoker, and nothing
// reaches the encryptor.
TEST(EncryptionCapabilityTest, WithoutFieldsEverythingPassesUnchanged) {
  Fixture f;
  // The two disabled configurations: an optional with no value, and an optional holding an empty
  // set.
  for (auto fields : {std::optional<std::set<std::string>>{}, std::optional<std::set<std::string>>(std::set<std::string>{})}) {
    auto enc = f.make(fields);
    EXPECT_FALSE(enc->is_enabled());
    std::vector<Chunk> chunks{chunk("a", "x", {{"k", 1}})};
    EXPECT_EQ(enc->encrypt_chunks(chunks), chunks);
    EXPECT_EQ(enc->decrypt_chunks(chunks), chunks);
    EXPECT_EQ(encrypt_chunks_if_enabled(enc, chunks), chunks);
    EXPECT_EQ(decrypt_chunks_if_enabled(enc, chunks), chunks);
    boost::json::object values{{"content", nullptr}, {"metadata", {{"k", 1}}}};
    EXPECT_EQ(encrypt_update_values_if_enabled(enc, values), values);
    auto invoker = std::make_shared<FakeEMInvoker>();
    EXPECT_TRUE(run(enc->encrypt_embedded_chunks(chunks, invoker)).empty());
    EXPECT_EQ(invoker->call_count(), 0u);
  }
  // Checked once after both passes: the shared log holds no encrypt or decrypt event from either
  // configuration.
  EXPECT_TRUE(f.log->events().empty());
  // No encryption capability at all.
  std::vector<Chunk> chunks{chunk("a", "x")};
  // The free helpers also take a null capability pointer and return the chunks as given.
  EXPECT_EQ(encrypt_chunks_if_enabled(nullptr, chunks), chunks);
  EXPECT_EQ(decrypt_chunks_if_enabled(nullptr, chunks), chunks);
}

// "content" names the chunk body and "metadata.<path>" names a metadata leaf. A non-null scalar or
// array at that leaf is turned into text and then encrypted. A null value and a map are left as
// they are.
TEST(EncryptionCapabilityTest, EncryptsOnlyTheConfiguredLeafValues) {
  Fixture f;
  // The shared input covers a string, a nested map, an int, a bool, a null, an array, a key that
  // itself contains a dot, and an empty map.
  const boost::json::object metadata{{"author", "ann"},
                                     {"owner", {{"email", "a@b"}, {"name", "Ann"}}},
                                     {"count", 5},
                                     {"flag", true},
                                     {"missing", nullptr},
                                     {"tags", {"x", "y"}},
                                     {"a.b", "dotted"},
                                     {"empty", boost::json::object{}}};
  struct Case {
    std::set<std::string> fields;
    std::string content;
    boost::json::object metadata;
  };
  // Expected results show the text each value gets before encryption. The number 5 becomes
  // "enc(5)" and true becomes "enc(True)". The array becomes "enc(['x', 'y'])". The name
  // "metadata.a.b" reaches the top-level key "a.b", since there is no key "a", and the null under
  // "missing" stays null.
  const Case cases[] = {
      {{"content"}, "enc(body)", metadata},
      // A name that designates a map matches nothing.
      {{"metadata.owner"}, "body", metadata},
      {{"metadata.owner.email", "metadata.count", "metadata.flag", "metadata.missing", "metadata.tags",
        "metadata.a.b"},
       "body",
       {{"author", "ann"},
        {"owner", {{"email", "enc(a@b)"}, {"name", "Ann"}}},
        {"count", "enc(5)"},
        {"flag", "enc(True)"},
        {"missing", nullptr},
        {"tags", "enc(['x', 'y'])"},
        {"a.b", "enc(dotted)"},
        {"empty", boost::json::object{}}}},
  };
  for (const auto& c : cases) {
    auto enc = f.make(c.fields);
    EXPECT_TRUE(enc->is_enabled());
    // The input carries a score so the test can check that encryption drops it.
    std::vector<Chunk> input{Chunk{.id = "c1", .content = "body", .metadata = metadata, .score = 0.5}};
    auto out = enc->encrypt_chunks(input);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, "c1");
    EXPECT_EQ(out[0].content, c.content);
    EXPECT_EQ(out[0].metadata, c.metadata);
    EXPECT_FALSE(out[0].score.has_value());  // a chunk encrypted for storage carries no score
    EXPECT_EQ(input[0].metadata, metadata);  // the input is untouched
  }
  // A null value is never handed to the encryptor.
  for (const auto& e : f.log->events()) EXPECT_NE(e, "encrypt:null");
}

// Decryption strips FakeEncryptor's enc(...) wrapping. A value that was a number before encryption
// comes back as its text "5". Unlike encryption, decryption keeps the score. Encrypting an empty
// list gives an empty list.
TEST(EncryptionCapabilityTest, DecryptionRestoresTextAndKeepsScores) {
  Fixture f;
  auto enc = f.make({{"content", "metadata.n"}});
  std::vector<Chunk> stored{Chunk{.id = "c1", .content = "enc(hello)", .metadata = {{"n", "enc(5)"}}, .score = 0.75}};
  auto out = enc->decrypt_chunks(stored);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "hello");
  EXPECT_EQ(out[0].metadata, (boost::json::object{{"n", "5"}}));  // the text, not the number
  EXPECT_EQ(out[0].score, 0.75);
  EXPECT_TRUE(enc->encrypt_chunks({}).empty());
}

// Chunks are processed in order, content before metadata. The first chunk "ok" succeeds. The
// failure on c9's content stops the run before c9's metadata is tried.
TEST(EncryptionCapabilityTest, ContentFailureReportsStageContentWithCause) {
  Fixture f;
  // With fail_on set, FakeEncryptor throws for that exact value, with the message that reappears
  // below as original_message.
  f.encryptor->fail_on = "bad";
  auto enc = f.make({{"content", "metadata.k"}});
  auto e = catch_as<EncryptionError>([&] { enc->encrypt_chunks({chunk("ok", "fine"), chunk("c9", "bad", {{"k", "v"}})}); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "Failed to encrypt content field for chunk c9. Check the encryption key and configuration, then retry.");
  // debug_info keeps the underlying error's type and message alongside the chunk id and stage, and
  // cause() holds the original exception.
  const auto& info = e->debug_info();
  EXPECT_EQ(info.at("class_name"), "EncryptionError");
  EXPECT_EQ(info.at("error_type"), "RuntimeError");
  EXPECT_EQ(info.at("original_message"), "encryptor refused bad");
  EXPECT_EQ(info.at("chunk_id"), "c9");
  EXPECT_EQ(info.at("stage"), "content");
  // A content-stage failure carries no "fields" entry; only the metadata stage lists fields.
  EXPECT_FALSE(info.contains("fields"));
  EXPECT_TRUE(e->cause());
  // The metadata of the failing chunk was not tried.
  for (const auto& event : f.log->events()) EXPECT_NE(event, "encrypt:v");
}

// For a metadata failure, "fields" and the message list every configured top-level key present in
// the chunk. Here "a" and "b" are both listed, though only "a" failed, and the unconfigured "x" is
// left out. A nested name like "metadata.o.p" adds nothing, so the list is empty and the message
// has no "(fields: ...)" part.
TEST(EncryptionCapabilityTest, MetadataFailureListsTheMatchingTopLevelKeys) {
  struct Case {
    std::set<std::string> fields;
    boost::json::object metadata;
    std::string field_info;
    boost::json::array fields_listed;
  };
  const Case cases[] = {
      {{"metadata.a", "metadata.b"}, {{"a", "bad"}, {"x", 1}, {"b", "ok"}}, " (fields: a, b)", {"a", "b"}},
      {{"metadata.o.p"}, {{"o", {{"p", "bad"}}}}, "", {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so fail_on and the event log do not carry over between cases.
    Fixture f;
    f.encryptor->fail_on = "bad";
    auto enc = f.make(c.fields);
    auto e = catch_as<EncryptionError>([&] { enc->encrypt_chunks({chunk("c1", "t", c.metadata)}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), "Failed to encrypt metadata for chunk c1" + c.field_info +
                                          ". Check the encryption key and configuration, then retry.");
    EXPECT_EQ(e->debug_info().at("stage"), "metadata");
    EXPECT_EQ(e->debug_info().at("fields"), c.fields_listed);
  }
}

// The stored value "plain" has no enc(...) wrapping, so FakeEncryptor's decrypt fails. The error
// type is recorded as ValueError, and the message switches to the key-mismatch advice.
TEST(EncryptionCapabilityTest, DecryptionFailuresUseTheDecryptionWording) {
  Fixture f;
  auto enc = f.make({{"content"}});
  auto e = catch_as<DecryptionError>([&] { enc->decrypt_chunks({chunk("c1", "plain")}); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(),
               "Failed to decrypt content field for chunk c1. Check that the encryption key matches the one used to "
               "encrypt the data, then retry.");
  EXPECT_EQ(e->debug_info().at("class_name"), "DecryptionError");
  EXPECT_EQ(e->debug_info().at("error_type"), "ValueError");

  // A metadata-stage decryption failure lists the configured key the same way encryption does.
  auto meta = f.make({{"metadata.k"}});
  auto m = catch_as<DecryptionError>([&] { meta->decrypt_chunks({chunk("c2", "x", {{"k", "plain"}})}); });
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->what(),
               "Failed to decrypt metadata for chunk c2 (fields: k). Check that the encryption key matches the one "
               "used to encrypt the data, then retry.");
}

// With a target name, the content value is made text, encrypted and stored under "body", and the
// "content" entry is removed. Configured metadata keys are encrypted; "j" is not configured and
// stays plaintext. Unrelated entries such as "other" pass through.
TEST(EncryptionCapabilityTest, UpdateValues) {
  Fixture f;
  auto enc = f.make({{"content", "metadata.k"}});
  // The content moves under the given name as text, encrypted; the entry order follows.
  auto out = enc->encrypt_update_values({{"content", 5}, {"other", 1}, {"metadata", {{"k", "v"}, {"j", "w"}}}}, "body");
  EXPECT_EQ(out, (boost::json::object{{"other", 1}, {"metadata", {{"k", "enc(v)"}, {"j", "w"}}}, {"body", "enc(5)"}}));
  EXPECT_FALSE(out.contains("content"));
  // A null content means "no change": it is passed on untouched, never encrypted.
  f.log->clear();
  // A null content is kept as null and a non-map "metadata" is passed through; the empty log
  // confirms the encryptor was never called.
  auto unchanged = encrypt_update_values_if_enabled(enc, {{"content", nullptr}, {"metadata", "not a map"}});
  EXPECT_EQ(unchanged, (boost::json::object{{"metadata", "not a map"}, {"content", nullptr}}));
  EXPECT_TRUE(f.log->events().empty());
  // Content turned into text but not encrypted when only metadata is configured.
  auto meta_only = f.make({{"metadata.k"}});
  // With only metadata configured, the content still gets its text form ("True" for true) but is
  // not encrypted, and it stays under "content".
  EXPECT_EQ(meta_only->encrypt_update_values({{"content", true}}), (boost::json::object{{"content", "True"}}));
}

// Bytes that are not UTF-8 are not text: an encryptor would seal them, but their
// decryption could never be given back, and one such stored chunk would fail every
// retrieval that reaches it. They are refused before the encryptor is called, with
// an EncryptionError naming the field; no message, debug entry or log line quotes
// the value or a byte of it.
TEST(EncryptionCapabilityTest, TextThatIsNotUtf8IsRefusedAtEncryptionWithoutQuotingIt) {
  // A byte string that is not valid UTF-8, used in both a content field and a nested metadata
  // field.
  const std::string bad = "caf\xe9";
  struct Case {
    std::set<std::string> fields;
    tavlo_core::Chunk chunk;
    std::string field;
    std::string stage;
  };
  const Case cases[] = {
      {{"content"}, chunk("c1", bad), "content", "content"},
      {{"metadata.owner.email"}, chunk("c1", "t", {{"owner", {{"email", bad}}}}), "metadata.owner.email", "metadata"},
  };
  // A fresh fixture and LogCapture per case, so exactly one error-level log line can be attributed
  // to this refusal.
  for (const auto& c : cases) {
    Fixture f;
    LogCapture log;
    auto enc = f.make(c.fields);
    auto e = catch_as<EncryptionError>([&] { enc->encrypt_chunks({c.chunk}); });
    ASSERT_TRUE(e) << c.field;
    EXPECT_EQ(std::string(e->what()), "Failed to encrypt field '" + c.field +
                                          "' for chunk c1: the value is not valid UTF-8 text. Correct the value "
                                          "and retry.");
    const auto& info = e->debug_info();
    EXPECT_EQ(info.at("stage"), boost::json::value(c.stage));
    EXPECT_EQ(info.at("original_message"),
              boost::json::value("The value of field '" + c.field + "' is not valid UTF-8 text."));
    if (c.stage == "metadata") {
      EXPECT_EQ(info.at("fields"), (boost::json::array{boost::json::string(c.field)}));
    }
    // An empty encryptor log shows the refusal happened before any encryptor call.
    EXPECT_TRUE(f.log->events().empty()) << "the encryptor was called";
    const auto logged = log.texts(spdlog::level::err);
    ASSERT_EQ(logged.size(), 1u);
    // Neither the message, the serialized debug info nor the logged line may contain the value's
    // readable prefix, its byte in hex, or a byte position.
    for (const std::string& text : {std::string(e->what()), boost::json::serialize(info), logged[0]}) {
      EXPECT_EQ(text.find("caf"), std::string::npos) << text;
      EXPECT_EQ(text.find("0xe9"), std::string::npos) << text;
      EXPECT_EQ(text.find("position"), std::string::npos) << text;
    }
  }

  // Update values: the same refusal, before the encryptor is called.
  Fixture f;
  auto enc = f.make({{"content", "metadata.k"}});
  // The update-values path applies the same check to both the content and a configured metadata
  // key, with wording that says "in the update values" instead of naming a chunk.
  for (const auto& [values, field] : std::vector<std::pair<boost::json::object, std::string>>{
           {{{"content", bad}}, "content"}, {{{"metadata", {{"k", bad}}}}, "metadata.k"}}) {
    auto e = catch_as<EncryptionError>([&] { enc->encrypt_update_values(values); });
    ASSERT_TRUE(e) << field;
    EXPECT_EQ(std::string(e->what()), "Failed to encrypt field '" + field +
                                          "' in the update values: the value is not valid UTF-8 text. Correct the "
                                          "value and retry.");
  }
  EXPECT_TRUE(f.log->events().empty());

  // Values that are not configured are not checked here; UTF-8 text round-trips
  // through a real encryptor.
  auto aes = std::make_shared<EncryptionCapability>(
      std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(std::vector<std::uint8_t>(32, 7)),
      std::set<std::string>{"content", "metadata.k"});
  // The real AES-GCM encryptor with a fixed 32-byte key round-trips multi-byte UTF-8 in the
  // configured fields. "raw" holds the invalid bytes but is not configured, so it is neither
  // checked nor altered, and the whole chunk compares equal.
  const auto good = chunk("c2", "caf\xc3\xa9", {{"k", "\xe2\x82\xac 5"}, {"raw", bad}});
  EXPECT_EQ(aes->decrypt_chunks(aes->encrypt_chunks({good})), std::vector<tavlo_core::Chunk>{good});
}

// "content" and "metadata.<key path>" are the only forms: any other name would match
// nothing and leave the value it was meant for in plaintext.
TEST(EncryptionCapabilityTest, FieldNamesOfNeitherFormAreRefused) {
  // A valid name is exactly "content", or "metadata." followed by a path whose dot-separated parts
  // are all non-empty. Spaces and dashes inside a part are allowed.
  for (const char* name : {"content", "metadata.k", "metadata.owner.email", "metadata.a b", "metadata.-"}) {
    EXPECT_TRUE(EncryptionCapability::is_valid_field_name(name)) << name;
  }
  // Refused names: case variants, bare "metadata", empty parts from doubled or trailing dots,
  // "content" with a suffix, and a leading space.
  for (const char* name : {"Content", "bogus", "text", "", "metadata", "metadata.", "Metadata.k", "metadata..k",
                           "metadata.k.", "metadata..", "content.x", " content"}) {
    EXPECT_FALSE(EncryptionCapability::is_valid_field_name(name)) << name;
  }
  // The constructor validates names even with a null encryptor. Each bad name is quoted, in set
  // order, and the valid "metadata.k" is not mentioned.
  auto e = catch_as<tavlo_datastore::DatastoreValueError>(
      [] { EncryptionCapability(nullptr, std::set<std::string>{"metadata.k", "Content", "bogus"}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()),
            "Unsupported encrypted field names: 'Content', 'bogus'. A field name is \"content\" or \"metadata.\" "
            "followed by a key path, e.g. \"metadata.owner.email\". Correct the value and retry.");
}

// A null encryptor with configured fields: encrypt_chunks wraps the resulting DatastoreValueError
// in an EncryptionError, while decrypt_field lets the DatastoreValueError out directly.
TEST(EncryptionCapabilityTest, WithoutAnEncryptorConfiguredFieldsFailInsteadOfCrashing) {
  auto enc = std::make_shared<EncryptionCapability>(nullptr, std::set<std::string>{"content"});
  auto e = catch_as<EncryptionError>([&] { enc->encrypt_chunks({chunk("c1", "x")}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->debug_info().at("error_type"), "DatastoreValueError");
  EXPECT_THROW(enc->decrypt_field("x"), tavlo_datastore::DatastoreValueError);
  // Nothing configured: the encryptor is never needed.
  auto disabled = std::make_shared<EncryptionCapability>(nullptr);
  EXPECT_EQ(disabled->encrypt_chunks({chunk("c1", "x")}), std::vector<Chunk>{chunk("c1", "x")});
}

// The embedding step pairs each plaintext chunk with its vector. The invoker gets one call holding
// all contents in chunk order. An empty input returns no pairs.
TEST(EncryptionCapabilityTest, EmbeddedChunksPairPlaintextWithVectorsAndCheckTheCount) {
  Fixture f;
  auto enc = f.make({{"content"}});
  auto invoker = std::make_shared<FakeEMInvoker>();
  std::vector<Chunk> chunks{chunk("a", "one"), chunk("b", "two")};
  auto pairs = run(enc->encrypt_embedded_chunks(chunks, invoker));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, chunks[0]);  // still plaintext
  EXPECT_EQ(pairs[1].second, FakeEMInvoker::embed("two"));
  EXPECT_EQ(invoker->calls(), (std::vector<std::vector<std::string>>{{"one", "two"}}));
  EXPECT_TRUE(run(enc->encrypt_embedded_chunks({}, invoker)).empty());

  // batch_answer forces three vectors for four chunks. The count check raises a plain
  // DatastoreRuntimeError stating expected 4 and got 3, with no debug info and no cause.
  invoker->batch_answer = std::vector<Vector>{{1.0}, {2.0}, {3.0}};
  std::vector<Chunk> four{chunk("a", "1"), chunk("b", "2"), chunk("c", "3"), chunk("d", "4")};
  auto e = catch_as<DatastoreRuntimeError>([&] { (void)run(enc->encrypt_embedded_chunks(four, invoker)); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "Failed to generate embeddings: expected 4, got 3. Check the embedding model invoker and retry.");
  EXPECT_TRUE(e->debug_info().empty());
  EXPECT_FALSE(e->cause());
  // Invoker errors pass unchanged.
  invoker->batch_answer.reset();
  // always_fail makes every invoker call throw; the TimeoutError reaches the caller unwrapped.
  invoker->always_fail = std::make_exception_ptr(tavlo_core::TimeoutError("slow"));
  EXPECT_THROW((void)run(enc->encrypt_embedded_chunks(chunks, invoker)), tavlo_core::TimeoutError);
}

}  // namespace
}  // namespace tavlo_test
