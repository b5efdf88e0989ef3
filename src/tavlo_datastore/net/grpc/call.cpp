#include "tavlo_datastore/net/grpc/call_internal.hpp"

#include <atomic>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace asio = boost::asio;

namespace tavlo_datastore::net::grpc_call {
namespace {

using Signature = void(std::exception_ptr);

const char* code_name(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "CANCELLED";
    case ::grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case ::grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ::grpc::StatusCode::ABORTED: return "ABORTED";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case ::grpc::StatusCode::INTERNAL: return "INTERNAL";
    case ::grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case ::grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    default: return "UNKNOWN";
  }
}

std::exception_ptr cancelled() {
  return std::make_exception_ptr(
      boost::system::system_error(asio::error::make_error_code(asio::error::operation_aborted)));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw tavlo_core::ValueError("Cannot read the CA bundle " + internal::py_repr(path) + ".");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One call from unary_call() to the caller's resumption. The handler, the slot and
// the executor are written before the call starts and read back on the caller's
// executor; `cancel_requested` is the only state two threads touch at once.
struct Call {
  ::grpc::ClientContext context;
  CallOptions options;
  CallStarter start;
  std::optional<asio::any_completion_handler<Signature>> handler;  // never move-assigned
  asio::any_io_executor work;
  asio::cancellation_slot slot;
  std::atomic<bool> cancel_requested{false};
};

}  // namespace

std::exception_ptr status_error(const ::grpc::Status& status, const std::string& method,
                                std::chrono::milliseconds timeout) {
  if (status.ok()) return nullptr;
  const auto code = status.error_code();
  const int number = static_cast<int>(code);
  std::string message = "gRPC call " + method + " failed: " + code_name(code);
  if (!status.error_message().empty()) message += ": " + status.error_message();
  switch (code) {
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return std::make_exception_ptr(GrpcTimeoutError(
          "gRPC call " + method + " timed out after " +
              internal::py_float_repr(static_cast<double>(timeout.count()) / 1000.0) + " s",
          number));
    case ::grpc::StatusCode::UNAVAILABLE:
      return std::make_exception_ptr(GrpcConnectionError(message, number));
    default:
      return std::make_exception_ptr(GrpcError(message, number));
  }
}

bool is_unavailable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const GrpcConnectionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<::grpc::Channel> make_channel(const ChannelOptions& options) {
  // Channels live as long as the process, one per target and security: clients of
  // one server share its connection, and the completion queue that serves gRPC's
  // callback calls is never torn down while calls may start again (gRPC 1.51 frees
  // it twice when the last channel using it goes and another comes soon after).
  static std::mutex mutex;
  static auto* channels = new std::map<std::string, std::shared_ptr<::grpc::Channel>>();
  const std::string key = options.target + (options.tls ? "\ntls\n" + options.ca_file.value_or("") : "\nplain");
  std::lock_guard lock(mutex);
  if (auto it = channels->find(key); it != channels->end()) return it->second;
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(INT_MAX);
  arguments.SetMaxSendMessageSize(INT_MAX);
  // After a lost connection gRPC waits longer and longer between attempts to connect
  // again (up to two minutes), and fails every call meanwhile: a server back after a
  // restart would stay unreachable for as long. At most a second between attempts
  // keeps a restarted server's first answers a second away.
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (options.tls) {
    ::grpc::SslCredentialsOptions ssl;
    if (options.ca_file) ssl.pem_root_certs = read_file(*options.ca_file);
    credentials = ::grpc::SslCredentials(ssl);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<::grpc::Channel> channel = ::grpc::CreateCustomChannel(options.target, credentials, arguments);
  channels->emplace(key, channel);
  return channel;
}

tavlo_core::Task<void> unary_call(CallOptions options, CallStarter start) {
  auto call = std::make_shared<Call>();
  const auto deadline = options.attempt_timeout.count() > 0 ? options.attempt_timeout : options.timeout;
  call->context.set_deadline(std::chrono::system_clock::now() + deadline);
  for (const auto& [key, value] : options.metadata) call->context.AddMetadata(key, value);
  call->options = std::move(options);
  call->start = std::move(start);

  auto initiation = [call](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    call->work = asio::prefer(asio::get_associated_executor(handler, tavlo_core::io_executor()),
                              asio::execution::outstanding_work.tracked);
    call->handler.emplace(std::move(handler));
    call->slot = slot;
    if (slot.is_connected()) {
      // Runs where the caller is cancelled. TryCancel is safe from any thread; gRPC
      // then completes the call with CANCELLED, which resumes the caller below.
      slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto c = weak.lock()) {
          c->cancel_requested = true;
          c->context.TryCancel();
        }
      });
    }
    // Last: the call may complete (even inline) as soon as it starts.
    Call* raw = call.get();
    raw->start(raw->context, [call](::grpc::Status status) {
      std::exception_ptr error = call->cancel_requested && !status.ok()
                                     ? cancelled()
                                     : status_error(status, call->options.method, call->options.timeout);
      asio::any_io_executor work = std::move(call->work);
      // The caller resumes on its own executor; the slot is cleared there, where its
      // cancellation is emitted. The call (context, messages) dies after the caller
      // has read the response, with the last reference.
      auto resume = [call, error = std::move(error)]() mutable {
        if (call->slot.is_connected()) call->slot.clear();
        asio::any_completion_handler<Signature> h(std::move(*call->handler));
        call->handler.reset();
        std::move(h)(std::move(error));
      };
      asio::post(work, std::move(resume));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiation), asio::use_awaitable);
}

}  // namespace tavlo_datastore::net::grpc_call
