#pragma once
// The error family of the library's gRPC clients (Milvus). Like the HTTP family
// (net/http.hpp), every failure is a GrpcError (an OSError); a time-out is also a
// tavlo_core::TimeoutError and an unreachable server also a tavlo_core::ConnectionError,
// so handlers of those kinds see gRPC failures too. Messages name the call and the
// status the transport gave, never a credential. The calls themselves live in
// net/grpc/call_internal.hpp (which needs gRPC's headers); this header does not.

#include <string>
#include <string_view>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net {

// A call that failed in transport or was refused by the gRPC layer. `status_code`
// is the gRPC status code (14 for UNAVAILABLE, 4 for DEADLINE_EXCEEDED, ...).
class GrpcError : public virtual tavlo_core::OSError {
 public:
  GrpcError(const std::string& message, int status_code) : tavlo_core::OSError(message), status_code_(status_code) {}

  int status_code() const noexcept { return status_code_; }
  virtual std::string_view type_name() const noexcept { return "GrpcError"; }

 protected:
  // For the sub-classes, which initialise the virtual OSError base themselves.
  explicit GrpcError(int status_code) : status_code_(status_code) {}

 private:
  int status_code_;
};

// The server could not be reached, or the connection broke (UNAVAILABLE).
class GrpcConnectionError : public GrpcError, public tavlo_core::ConnectionError {
 public:
  GrpcConnectionError(const std::string& message, int status_code)
      : tavlo_core::OSError(message), GrpcError(status_code), tavlo_core::ConnectionError(message) {}
  std::string_view type_name() const noexcept override { return "GrpcConnectionError"; }
};

// The call did not complete before its deadline (DEADLINE_EXCEEDED).
class GrpcTimeoutError : public GrpcError, public tavlo_core::TimeoutError {
 public:
  GrpcTimeoutError(const std::string& message, int status_code)
      : tavlo_core::OSError(message), GrpcError(status_code), tavlo_core::TimeoutError(message) {}
  std::string_view type_name() const noexcept override { return "GrpcTimeoutError"; }
};

}  // namespace tavlo_datastore::net
