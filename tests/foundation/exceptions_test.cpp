/*
 * Checks the datastore error classes. For each concrete class the tests cover its name, code,
 * default message, constructor forms, debug info, cause, and which handlers catch it. generic_kind
 * and caught_as rethrow an error through raise() and report the first catch clause that matches,
 * so the order of their clauses decides the answer. BatchingError is checked separately because
 * its message is built from the number of errors it collects. The last test builds probe classes
 * on tavlo_core's OS error kinds to show that OSError, reached by more than one path, is still
 * caught as one OSError.
 */
#include "tavlo_datastore/exceptions.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavlo_datastore {
namespace {

// The generic kind that catches an error first, most specific first.
std::string generic_kind(const tavlo_core::BaseError& error) {
  // NotImplementedError is tried before RuntimeError because a not-implemented error is also
  // caught by a runtime handler (see GenericKindsCatchTheirErrors). In the other order, every
  // not-implemented error would report "runtime".
  try {
    error.raise();
  } catch (const tavlo_core::NotImplementedError&) {
    return "not-implemented";
  } catch (const tavlo_core::RuntimeError&) {
    return "runtime";
  } catch (const tavlo_core::ValueError&) {
    return "value";
  } catch (const tavlo_core::TypeError&) {
    return "type";
  } catch (const tavlo_core::KeyError&) {
    return "key";
  } catch (const tavlo_core::OSError&) {
    return "os";
  } catch (const std::exception&) {
    return "none";
  }
  // Reached only if raise() returns without throwing.
  return "not raised";
}

// One expected row per class. kind is the string generic_kind must return for that class.
struct ErrorRow {
  std::string_view class_name;
  std::string_view code;
  std::string_view default_message;
  std::string_view kind;
};

// Checks one concrete error class against its row: the class-level texts, the message
// forms of its constructor, what() (Python's str(e)), and that it is caught by its own
// class, by BaseDatastoreError, by std::exception and by its generic kind only.
template <class E>
void check_error_class(const ErrorRow& row) {
  // This check runs for ten classes in one test, so the trace tags each failure with the class it
  // came from.
  SCOPED_TRACE(std::string(row.class_name));
  EXPECT_EQ(E::CLASS_NAME, row.class_name);
  EXPECT_EQ(E::code(), row.code);
  EXPECT_EQ(E::default_message(), row.default_message);

  // A default-constructed error takes the class default as both message() and what(), and has
  // empty debug info and no cause.
  const E plain;
  EXPECT_EQ(plain.message(), row.default_message);
  EXPECT_EQ(plain.what(), row.default_message);
  EXPECT_EQ(plain.code(), row.code);
  EXPECT_EQ(plain.class_name(), row.class_name);
  EXPECT_TRUE(plain.debug_info().empty());
  EXPECT_FALSE(plain.cause());
  // Through a BaseDatastoreError reference, code() and default_message() still give the concrete
  // class's values.
  const BaseDatastoreError& as_base = plain;
  EXPECT_EQ(as_base.code(), row.code);
  EXPECT_EQ(as_base.default_message(), row.default_message);
  // plain is passed as a BaseError. Getting the class's own kind back shows that raise() throws
  // the concrete type, not the base.
  EXPECT_EQ(generic_kind(plain), row.kind);

  // A message alone, and a message with a plain DebugInfo map.
  const E given("Custom failure. Check the input and retry.");
  EXPECT_EQ(given.message(), "Custom failure. Check the input and retry.");
  EXPECT_EQ(given.default_message(), row.default_message);
  // Only class_name is set, so the serialized debug info is an object with that one key.
  DebugInfo info;
  info.class_name = std::string(row.class_name);
  // The message-plus-DebugInfo constructor form. The message "m" is not checked here; only the
  // stored debug info is.
  const E with_info("m", info);
  EXPECT_EQ(with_info.debug_info(), (boost::json::object{{"class_name", row.class_name}}));

  // Caught by its class, by the root, by std::exception (exactly one standard base).
  EXPECT_THROW(throw E("x"), E);
  try {
    throw E("x");
  } catch (const BaseDatastoreError& e) {
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), "x");
  }
  try {
    throw E("x");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "x");
    ASSERT_NE(tavlo_core::as_base_error(e), nullptr);
    EXPECT_EQ(tavlo_core::as_base_error(e)->code(), row.code);
  }
  // exception_type_name reads the class name from an exception_ptr, without the caller knowing the
  // type.
  EXPECT_EQ(tavlo_core::exception_type_name(std::make_exception_ptr(E())), row.class_name);
}

TEST(ExceptionsTest, EveryClassCodeDefaultMessageAndKind) {
  // The six classes in the runtime family, the not-implemented class, and the two value-kind
  // classes (including the OpenBao one) each get one row.
  check_error_class<CacheEvictionCloseError>(
      {"CacheEvictionCloseError", "TAVLO-DS-CACHE-EVICTION-CLOSE",
       "Failed to close cache eviction manager. Check the eviction manager state, then retry.", "runtime"});
  check_error_class<CacheEvictionStartError>(
      {"CacheEvictionStartError", "TAVLO-DS-CACHE-EVICTION-START",
       "Failed to start cache eviction manager. Check the eviction manager configuration, then retry.",
       "runtime"});
  check_error_class<DatastoreNotImplementedError>(
      {"DatastoreNotImplementedError", "TAVLO-DS-NOT-IMPLEMENTED",
       "This datastore operation is not implemented. Use a datastore that supports it.", "not-implemented"});
  check_error_class<DatastoreRuntimeError>(
      {"DatastoreRuntimeError", "TAVLO-DS-RUNTIME",
       "Datastore operation failed. Check the datastore state and connection, then retry.", "runtime"});
  check_error_class<DatastoreTypeError>(
      {"DatastoreTypeError", "TAVLO-DS-TYPE",
       "Unsupported value type. Check the type of the value passed to the datastore, then retry.", "type"});
  check_error_class<DatastoreValueError>(
      {"DatastoreValueError", "TAVLO-DS-VALIDATION",
       "Invalid datastore configuration. Check the datastore id, credentials, and config, then retry.",
       "value"});
  check_error_class<DecryptionError>(
      {"DecryptionError", "TAVLO-DS-DECRYPTION",
       "Failed to decrypt chunk data. Check that the encryption configuration and key match the ones used "
       "to encrypt the data, then retry.",
       "runtime"});
  check_error_class<EmbeddingInvocationError>(
      {"EmbeddingInvocationError", "TAVLO-DS-EMBEDDING-INVOCATION",
       "Embedding invocation failed after retries. Check the embedding model availability and input, then "
       "retry.",
       "runtime"});
  check_error_class<EncryptionError>(
      {"EncryptionError", "TAVLO-DS-ENCRYPTION",
       "Failed to encrypt chunk data. Check the encryption configuration and key, then retry.", "runtime"});
  check_error_class<OpenBaoAuthenticationError>(
      {"OpenBaoAuthenticationError", "TAVLO-DS-OPENBAO-AUTH",
       "Failed to authenticate with OpenBao. Check the OpenBao URL and token, then retry.", "value"});

  // BatchingError: no generic kind; its message is built from its list.
  const BatchingError batching({});
  EXPECT_EQ(BatchingError::CLASS_NAME, "BatchingError");
  EXPECT_EQ(batching.code(), "TAVLO-DS-BATCHING");
  // No generic handler catches it, so generic_kind falls through to the std::exception clause.
  EXPECT_EQ(generic_kind(batching), "none");
  EXPECT_EQ(tavlo_core::exception_type_name(std::make_exception_ptr(batching)), "BatchingError");
}

TEST(ExceptionsTest, BatchingErrorMessageCountsErrors) {
  std::vector<std::exception_ptr> errors;
  // Each collected error is a DatastoreRuntimeError whose message is its index.
  for (int i = 0; i < 3; ++i) errors.push_back(std::make_exception_ptr(DatastoreRuntimeError(std::to_string(i))));
  BatchingError error(errors);
  // The message inserts the list size into fixed wording: 3 errors give "Encountered 3 errors
  // ...". The wording does not change with the count, as the 0 and 1 cases below show.
  EXPECT_EQ(error.message(),
            "Encountered 3 errors during batch processing. Inspect the 'errors' attribute and retry.");
  ASSERT_EQ(error.errors().size(), 3u);
  // exception_ptr equality means both refer to the same exception object, so errors() returns the
  // stored pointers in order.
  EXPECT_EQ(error.errors()[2], errors[2]);
  // The class-level default_message differs from the per-instance message built from the list.
  EXPECT_EQ(BatchingError::default_message(),
            "Errors occurred during batch processing. Inspect the collected errors, then retry.");
  EXPECT_EQ(BatchingError({}).message(),
            "Encountered 0 errors during batch processing. Inspect the 'errors' attribute and retry.");
  EXPECT_EQ(BatchingError({errors[0]}).message(),
            "Encountered 1 errors during batch processing. Inspect the 'errors' attribute and retry.");
}

// Which generic handler catches which error.
template <class E>
std::string caught_as(const E& error) {
  try {
    error.raise();
  } catch (const tavlo_core::NotImplementedError&) {
    return "not-implemented";
  } catch (const tavlo_core::RuntimeError&) {
    return "runtime";
  } catch (const tavlo_core::ValueError&) {
    return "value";
  } catch (const tavlo_core::TypeError&) {
    return "type";
  } catch (const BaseDatastoreError&) {
    return "base";
  }
  // Reached only if raise() does not throw. An exception of a type not listed here propagates out
  // of the helper.
  return "none";
}

TEST(ExceptionsTest, GenericKindsCatchTheirErrors) {
  EXPECT_EQ(caught_as(CacheEvictionCloseError()), "runtime");
  EXPECT_EQ(caught_as(CacheEvictionStartError()), "runtime");
  EXPECT_EQ(caught_as(DatastoreRuntimeError()), "runtime");
  EXPECT_EQ(caught_as(DecryptionError()), "runtime");
  EXPECT_EQ(caught_as(EmbeddingInvocationError()), "runtime");
  EXPECT_EQ(caught_as(EncryptionError()), "runtime");
  EXPECT_EQ(caught_as(DatastoreNotImplementedError()), "not-implemented");
  EXPECT_EQ(caught_as(DatastoreValueError()), "value");
  EXPECT_EQ(caught_as(OpenBaoAuthenticationError()), "value");
  EXPECT_EQ(caught_as(DatastoreTypeError()), "type");
  // BatchingError belongs to no generic kind, so it reaches the datastore root clause.
  EXPECT_EQ(caught_as(BatchingError({})), "base");

  // A runtime handler also catches not-implemented errors.
  EXPECT_THROW(throw DatastoreNotImplementedError(), tavlo_core::RuntimeError);
  // Every error is seen once by std::exception, and cross-casts to the mixin.
  try {
    // BatchingError also has a single std::exception base, and its what() is the built message for
    // an empty list.
    throw BatchingError({});
  } catch (const std::exception& e) {
    ASSERT_NE(tavlo_core::as_base_error(e), nullptr);
    EXPECT_EQ(tavlo_core::as_base_error(e)->code(), "TAVLO-DS-BATCHING");
    EXPECT_STREQ(e.what(),
                 "Encountered 0 errors during batch processing. Inspect the 'errors' attribute and retry.");
  }
}

TEST(ExceptionsTest, DebugInfoAndCause) {
  // The cause is a core ValueError. Its type name and message are copied into the debug info
  // below.
  auto cause = std::make_exception_ptr(tavlo_core::ValueError("bad key"));
  DatastoreDebugInfo info;
  info.class_name = "EncryptionError";
  // exception_type_name and exception_message read the exception_ptr: here they give "ValueError"
  // and "bad key".
  info.error_type = tavlo_core::exception_type_name(cause);
  info.original_message = tavlo_core::exception_message(cause);
  info.chunk_id = "c1";
  info.stage = "content";
  // The ErrorInit form sets message, debug info object and cause in one call.
  EncryptionError error(ErrorInit{.message = "Failed to encrypt content.",
                                  .debug_info = info.to_object(),
                                  .cause = cause});
  EXPECT_EQ(error.debug_info().at("class_name"), "EncryptionError");
  EXPECT_EQ(error.debug_info().at("error_type"), "ValueError");
  EXPECT_EQ(error.debug_info().at("original_message"), "bad key");
  EXPECT_EQ(error.debug_info().at("chunk_id"), "c1");
  EXPECT_EQ(error.debug_info().at("stage"), "content");
  // to_object writes only the fields that were set, so the unset fields key is absent.
  EXPECT_FALSE(error.debug_info().contains("fields"));
  // cause() returns the same exception_ptr that was passed in.
  EXPECT_EQ(error.cause(), cause);
  // With no fields set, to_object gives an empty object.
  EXPECT_TRUE(DatastoreDebugInfo{}.to_object().empty());

  // Every key set, passed straight to the constructor: core keys first, then the added ones.
  DatastoreDebugInfo full;
  full.class_name = "DecryptionError";
  full.chunk_id = "c2";
  full.stage = "metadata";
  // fields serializes as a JSON array of strings, as the parsed expectation shows.
  full.fields = std::vector<std::string>{"a", "b.c"};
  full.capability = "fulltext";
  full.datastore_class = "InMemoryDataStore";
  // This constructor takes the DatastoreDebugInfo itself, with no to_object call.
  DecryptionError decryption("Failed to decrypt metadata.", full);
  // The comparison is between JSON values, so every key and value must match the parsed text.
  EXPECT_EQ(boost::json::value(decryption.debug_info()),
            boost::json::parse(R"({"class_name": "DecryptionError", "chunk_id": "c2", "stage": "metadata",
                                   "fields": ["a", "b.c"], "capability": "fulltext",
                                   "datastore_class": "InMemoryDataStore"})"));
  EXPECT_EQ(decryption.message(), "Failed to decrypt metadata.");
}

// OSError is a virtual base of TimeoutError and ConnectionError: a library error of
// one of those kinds, and a client error that is both its own family's (an OSError)
// and a TimeoutError, are each one OSError to its handlers.
class ProbeMixin : public tavlo_core::BaseError {
 protected:
  using BaseError::BaseError;
};
// Built through the tavlo_core::Error template from itself, a mixin and TimeoutError. Its static
// texts give the default-constructed probe its what() ("Timed out.") and its type name, as the
// test checks.
class ProbeTimeout : public tavlo_core::Error<ProbeTimeout, ProbeMixin, tavlo_core::TimeoutError> {
 public:
  static constexpr std::string_view CLASS_NAME = "ProbeTimeout";
  static constexpr std::string_view CODE = "PROBE_TIMEOUT";
  static constexpr std::string_view DEFAULT_MESSAGE = "Timed out.";
  using Error::Error;
};
// FamilyError derives virtually from OSError so that combining it with TimeoutError leaves one
// OSError subobject. With a non-virtual base there would be two, and a catch by OSError would be
// ambiguous.
class FamilyError : public virtual tavlo_core::OSError {
 public:
  explicit FamilyError(const std::string& m) : tavlo_core::OSError(m) {}

 protected:
  // FamilyTimeout does not name FamilyError in its initializers, so FamilyError is
  // default-constructed. This protected constructor makes that possible.
  FamilyError() = default;
};
class FamilyTimeout : public FamilyError, public tavlo_core::TimeoutError {
 public:
  // With a virtual base, the most derived class initializes OSError. The m passed here is the text
  // what() returns; the OSError initializer in FamilyError's own constructor is skipped when it is
  // a base.
  explicit FamilyTimeout(const std::string& m) : tavlo_core::OSError(m), tavlo_core::TimeoutError(m) {}
};

TEST(OsErrorKinds, OneOsErrorWhateverThePathToIt) {
  // Returns the OSError's what(), or "not an OSError" if no OSError handler matches, which
  // includes an ambiguous OSError base.
  auto os_message = [](const std::exception_ptr& e) -> std::string {
    try {
      std::rethrow_exception(e);
    } catch (const tavlo_core::OSError& os) {
      return os.what();
    } catch (...) {
    }
    return "not an OSError";
  };
  const auto library = std::make_exception_ptr(ProbeTimeout());
  EXPECT_EQ(os_message(library), "Timed out.");
  // The library-style probe reports its own CLASS_NAME.
  EXPECT_EQ(tavlo_core::exception_type_name(library), "ProbeTimeout");
  EXPECT_THROW(std::rethrow_exception(library), tavlo_core::TimeoutError);

  const auto both = std::make_exception_ptr(FamilyTimeout("slow"));
  EXPECT_EQ(os_message(both), "slow");
  EXPECT_THROW(std::rethrow_exception(both), FamilyError);
  EXPECT_THROW(std::rethrow_exception(both), tavlo_core::TimeoutError);
  // The plain class hierarchy, which defines no CLASS_NAME, is reported as "TimeoutError".
  EXPECT_EQ(tavlo_core::exception_type_name(both), "TimeoutError");
  FamilyTimeout copy = FamilyTimeout("a");
  // Copy-assigning a class with a virtual base replaces the message, so what() becomes "b".
  copy = FamilyTimeout("b");
  EXPECT_STREQ(copy.what(), "b");
}

}  // namespace
}  // namespace tavlo_datastore
