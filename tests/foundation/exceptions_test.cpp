#include "tavlo_datastore/exceptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tavlo_datastore {
namespace {

template <class E>
struct Expected {
  std::string_view code;
  std::string_view message;
};

TEST(ExceptionsTest, CodesAndDefaultMessages) {
  EXPECT_EQ(DatastoreValueError().message(),
            "Invalid datastore configuration. Check the datastore id, credentials, and config, then retry.");
  EXPECT_EQ(DatastoreValueError().code(), "TAVLO-DS-VALIDATION");
  EXPECT_EQ(DatastoreValueError::code(), "TAVLO-DS-VALIDATION");
  EXPECT_EQ(DatastoreNotImplementedError().message(),
            "This datastore operation is not implemented. Use a datastore that supports it.");
  EXPECT_STREQ(DatastoreNotImplementedError().what(),
               "This datastore operation is not implemented. Use a datastore that supports it.");
  EXPECT_EQ(DatastoreRuntimeError("boom").message(), "boom");
  EXPECT_EQ(DatastoreRuntimeError("boom").default_message(),
            "Datastore operation failed. Check the datastore state and connection, then retry.");

  std::vector<std::string_view> codes = {
      BatchingError::code(),         CacheEvictionCloseError::code(), CacheEvictionStartError::code(),
      DatastoreNotImplementedError::code(), DatastoreRuntimeError::code(), DatastoreTypeError::code(),
      DatastoreValueError::code(),   DecryptionError::code(),         EmbeddingInvocationError::code(),
      EncryptionError::code(),       OpenBaoAuthenticationError::code()};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
}

TEST(ExceptionsTest, BatchingErrorMessageCountsErrors) {
  std::vector<std::exception_ptr> errors;
  for (int i = 0; i < 3; ++i) errors.push_back(std::make_exception_ptr(DatastoreRuntimeError(std::to_string(i))));
  BatchingError error(errors);
  EXPECT_EQ(error.message(),
            "Encountered 3 errors during batch processing. Inspect the 'errors' attribute and retry.");
  ASSERT_EQ(error.errors().size(), 3u);
  EXPECT_EQ(error.errors()[2], errors[2]);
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
  EXPECT_EQ(caught_as(BatchingError({})), "base");

  // A runtime handler also catches not-implemented errors.
  EXPECT_THROW(throw DatastoreNotImplementedError(), tavlo_core::RuntimeError);
  // Every error is seen once by std::exception, and cross-casts to the mixin.
  try {
    throw BatchingError({});
  } catch (const std::exception& e) {
    ASSERT_NE(tavlo_core::as_base_error(e), nullptr);
    EXPECT_EQ(tavlo_core::as_base_error(e)->code(), "TAVLO-DS-BATCHING");
    EXPECT_STREQ(e.what(),
                 "Encountered 0 errors during batch processing. Inspect the 'errors' attribute and retry.");
  }
}

TEST(ExceptionsTest, DebugInfoAndCause) {
  auto cause = std::make_exception_ptr(tavlo_core::ValueError("bad key"));
  DatastoreDebugInfo info;
  info.class_name = "EncryptionError";
  info.error_type = tavlo_core::exception_type_name(cause);
  info.original_message = tavlo_core::exception_message(cause);
  info.chunk_id = "c1";
  info.stage = "content";
  EncryptionError error(ErrorInit{.message = "Failed to encrypt content.",
                                  .debug_info = info.to_object(),
                                  .cause = cause});
  EXPECT_EQ(error.debug_info().at("class_name"), "EncryptionError");
  EXPECT_EQ(error.debug_info().at("error_type"), "ValueError");
  EXPECT_EQ(error.debug_info().at("original_message"), "bad key");
  EXPECT_EQ(error.debug_info().at("chunk_id"), "c1");
  EXPECT_EQ(error.debug_info().at("stage"), "content");
  EXPECT_FALSE(error.debug_info().contains("fields"));
  EXPECT_EQ(error.cause(), cause);
  EXPECT_TRUE(DatastoreDebugInfo{}.to_object().empty());
}

}  // namespace
}  // namespace tavlo_datastore
