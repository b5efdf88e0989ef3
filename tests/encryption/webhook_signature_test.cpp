// Webhook signatures: fixed vectors (computed with Python's hmac module), the
// time-stamp window and the refusal of an empty secret.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/signature/webhook_signature.hpp"

namespace {

using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::signature::generate_webhook_signature_with_timestamp;
using tavlo_datastore::signature::verify_webhook_signature_with_timestamp;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WebhookSignature, KnownVectors) {
  struct Case {
    std::string payload, secret, timestamp, signature;
  };
  const std::vector<Case> cases = {
      {"{\"event\": \"created\"}", "whsec_test", "1700000000",
       "433c28a1f391eef353a830a24aa8d24a20612f70e387cd5d630ba4e7403e1c8e"},
      {"", "k", "1700000000", "5c2999a43333a6877f49c8003f235c4f6de40f85b1b7414b70bd470a8db53d97"},
      {"caf\xc3\xa9", "secr\xc3\xa9t", "+0001700000000",
       "6d3363dc4de90a5d99e95bd872e2e8eb92e47b8f8e7e4a536dd4aa0212ee36f9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generate_webhook_signature_with_timestamp(c.payload, c.secret, c.timestamp), c.signature);
    // Text and its UTF-8 bytes sign alike.
    EXPECT_EQ(generate_webhook_signature_with_timestamp(bytes_of(c.payload), c.secret, c.timestamp), c.signature);
  }
}

TEST(WebhookSignature, EmptySecretIsRefused) {
  const std::string ts = std::to_string(now());
  EXPECT_THROW(generate_webhook_signature_with_timestamp("p", "", ts), DatastoreValueError);
  EXPECT_THROW(verify_webhook_signature_with_timestamp("p", "", std::string(64, '0'), ts), DatastoreValueError);
  // Refused even when the time stamp alone would already answer false.
  EXPECT_THROW(verify_webhook_signature_with_timestamp("p", "", std::string(64, '0'), "stale"), DatastoreValueError);
}

TEST(WebhookSignature, ToleranceWindow) {
  const std::string secret = "s3cret";
  const std::string payload = "{\"id\": 1}";
  auto verify_at = [&](std::int64_t offset, std::int64_t tolerance) {
    const std::string ts = std::to_string(now() + offset);
    const std::string sig = generate_webhook_signature_with_timestamp(payload, secret, ts);
    return verify_webhook_signature_with_timestamp(payload, secret, sig, ts, tolerance);
  };
  // Edges are checked a little inside and outside: the clock may tick between
  // signing and verifying.
  EXPECT_TRUE(verify_at(-299, 300));
  EXPECT_TRUE(verify_at(299, 300));
  EXPECT_FALSE(verify_at(-302, 300));
  EXPECT_FALSE(verify_at(302, 300));
  EXPECT_FALSE(verify_at(0, -1));  // a negative tolerance accepts nothing
  EXPECT_FALSE(verify_at(-5, 0));
  {
    const std::string ts = std::to_string(now() - 300);
    const std::string sig = generate_webhook_signature_with_timestamp(payload, secret, ts);
    // Exactly the tolerance passes, unless the second ticked over meanwhile.
    const bool ok = verify_webhook_signature_with_timestamp(payload, secret, sig, ts);
    EXPECT_TRUE(ok || std::to_string(now() - 300) != ts);
  }
}

TEST(WebhookSignature, MismatchesAndUnreadableTimestampsAnswerFalse) {
  const std::string secret = "s3cret";
  const std::string payload = "body";
  const std::string ts = std::to_string(now());
  const std::string sig = generate_webhook_signature_with_timestamp(payload, secret, ts);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(verify_webhook_signature_with_timestamp(payload, secret, sig, ts));
  EXPECT_TRUE(verify_webhook_signature_with_timestamp(bytes_of(payload), secret, sig, ts));

  std::string upper = sig;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_webhook_signature_with_timestamp(payload, secret, upper, ts));
  EXPECT_FALSE(verify_webhook_signature_with_timestamp(payload, "other", sig, ts));
  EXPECT_FALSE(verify_webhook_signature_with_timestamp("other body", secret, sig, ts));
  EXPECT_FALSE(verify_webhook_signature_with_timestamp(payload, secret, sig.substr(0, 63), ts));
  EXPECT_FALSE(verify_webhook_signature_with_timestamp(payload, secret, sig + "0", ts));
  EXPECT_FALSE(verify_webhook_signature_with_timestamp(payload, secret, sig.substr(0, 62) + "\xc3\xa9", ts));

  // Refused by the time stamp alone: each is signed as written.
  for (const std::string& bad : std::vector<std::string>{ts + ".5", "12ab", "", " ", "+", "1__0", "_1", "1_",
                                                         "99999999999999999999999", "\x1c" + ts, ts + "\x1f"}) {
    const std::string own = generate_webhook_signature_with_timestamp(payload, secret, bad);
    EXPECT_FALSE(verify_webhook_signature_with_timestamp(payload, secret, own, bad)) << bad;
  }
  // The same time written differently reads as the same time, but the signature
  // covers the text as written.
  for (const std::string& variant : {"0" + ts, "+" + ts, " " + ts + "\t", ts.substr(0, 1) + "_" + ts.substr(1)}) {
    EXPECT_FALSE(verify_webhook_signature_with_timestamp(payload, secret, sig, variant)) << variant;
    const std::string own = generate_webhook_signature_with_timestamp(payload, secret, variant);
    EXPECT_TRUE(verify_webhook_signature_with_timestamp(payload, secret, own, variant)) << variant;
  }
}

}  // namespace
