#pragma once
// Asynchronous unary gRPC calls for the library's clients, on gRPC's callback API.
//
// - A call resumes its caller on the caller's own executor; gRPC's completion
//   thread only hands the outcome over (it never runs the caller's code).
// - Each call has a deadline (CallOptions::timeout); running out raises
//   GrpcTimeoutError (a tavlo_core::TimeoutError).
// - Cancelling the awaiting coroutine (an Asio cancellation signal) cancels the call
//   (ClientContext::TryCancel); the caller is resumed once gRPC has let go of the
//   call's messages, with operation_aborted, never a library error.
// - A failed status becomes GrpcConnectionError (UNAVAILABLE), GrpcTimeoutError
//   (DEADLINE_EXCEEDED) or GrpcError; the message names the call, not its metadata.
//
// Only the gRPC clients' own sources include this header (it needs gRPC's headers).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/grpc.hpp"

namespace tavlo_datastore::net::grpc_call {

struct ChannelOptions {
  // "host:port" or "unix:/path".
  std::string target{};
  bool tls = false;
  // PEM bundle of the authorities to trust instead of the system's (TLS only).
  std::optional<std::string> ca_file{};
};

// The channel to `target` (one per target and security for the whole process,
// shared by every client of it); it connects on its first call, not here. Messages
// of any size are accepted both ways (a page of query results can exceed gRPC's 4 MB).
std::shared_ptr<::grpc::Channel> make_channel(const ChannelOptions& options);

struct CallOptions {
  // The call's name in messages ("Query").
  std::string method{};
  // The call's time-out, as messages name it; the deadline too, unless `attempt_timeout`
  // is set.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The deadline of this one attempt when the call is sent again (what is left of the
  // call's time-out: net/retry_internal.hpp's RetryBudget); zero: `timeout`.
  std::chrono::milliseconds attempt_timeout{0};
  // Sent with the call (credentials among them: never shown).
  std::vector<std::pair<std::string, std::string>> metadata{};
};

// Starts the call through the stub's callback API with the given context and has
// gRPC call `done` exactly once. It must keep the call's request and response alive
// until then (they are usually captured by the starter, which the call holds until
// `done` has run).
using CallStarter = std::function<void(::grpc::ClientContext& context, std::function<void(::grpc::Status)> done)>;

// Runs one call; returns when it succeeded, raises as described above otherwise.
tavlo_core::Task<void> unary_call(CallOptions options, CallStarter start);

// True for a GrpcConnectionError (UNAVAILABLE): no connection could be made or it
// broke, or the server (or a proxy before it) answered that it cannot serve now. gRPC
// does not say whether the request had reached the server: a client sends such a
// call again only when repeating it cannot repeat an effect.
bool is_unavailable(const std::exception_ptr& error);

// The error a failed status maps to (null for OK).
std::exception_ptr status_error(const ::grpc::Status& status, const std::string& method,
                                std::chrono::milliseconds timeout);

}  // namespace tavlo_datastore::net::grpc_call
