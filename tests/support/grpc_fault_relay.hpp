#pragma once
// A gRPC relay on 127.0.0.1, optionally in front of a test server, which a rule can make
// answer a unary call itself instead of passing it on (UNAVAILABLE as from a server
// going down or a proxy that lost it, a reply whose status refuses the call), or pass it
// on and answer in the server's place (the server acted, its answer was lost). It keeps
// every call it saw, in order, with what became of it. The gRPC counterpart of
// http_fault_relay.hpp.
//
//   tavlo_test::GrpcFaultRelay relay("127.0.0.1:19530");
//   relay.set_rule(tavlo_test::GrpcFaultRelay::first(2, tavlo_test::GrpcFaultRelay::unavailable(), "Upsert"));
//   ... a client on relay.uri() ...
//
// Calls and answers travel as bytes: the relay reads no message. Without a server
// (the empty address) a call that passes fails with UNIMPLEMENTED.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo_datastore/net/grpc/call_internal.hpp"

namespace tavlo_test {

class GrpcFaultRelay {
 public:
  struct Answer {
    ::grpc::StatusCode code = ::grpc::StatusCode::UNAVAILABLE;
    std::string message = "the relay answers for the server";
    // With code OK: the reply's bytes.
    std::string reply{};
  };

  enum class Action {
    PASS,              // to the server, and its answer back
    ANSWER,            // the relay's answer; the server never sees the call
    PASS_THEN_ANSWER,  // to the server, which acts on it; the relay's answer instead of the server's
  };

  struct Decision {
    Action action = Action::PASS;
    Answer answer{};
  };

  // What to do with a call; `method` is the full name ("/milvus.proto.milvus.MilvusService/Upsert"),
  // `index` counts the calls the relay saw before it.
  using Rule = std::function<Decision(const std::string& method, int index)>;

  struct Seen {
    std::string method;
    Action action;
    ::grpc::StatusCode code;  // the status the client got
  };

  // `upstream`: the server's "host:port", or empty for none.
  explicit GrpcFaultRelay(std::string upstream = "") : service_(this) {
    if (!upstream.empty()) {
      // The library's channel to that server: channels live as long as the process.
      net_channel_ = tavlo_datastore::net::grpc_call::make_channel({.target = std::move(upstream)});
      stub_ = std::make_unique<::grpc::GenericStub>(net_channel_);
    }
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }

  ~GrpcFaultRelay() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  GrpcFaultRelay(const GrpcFaultRelay&) = delete;
  GrpcFaultRelay& operator=(const GrpcFaultRelay&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
    seen_.clear();
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // How many calls whose method ends with "/<name>" (any when empty) the relay saw.
  int count(std::string_view name = "") const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return named(s.method, name); }));
  }

  // ---- answers and rules ----

  static Answer unavailable() {
    return Answer{.code = ::grpc::StatusCode::UNAVAILABLE, .message = "upstream connect error or disconnect"};
  }
  static Answer status(::grpc::StatusCode code, std::string message) {
    return Answer{.code = code, .message = std::move(message)};
  }
  static Answer reply(std::string bytes) {
    return Answer{.code = ::grpc::StatusCode::OK, .message = "", .reply = std::move(bytes)};
  }
  // A Milvus reply holding only its status (field 1 of every Milvus reply but a bare
  // Status): `code` (Status.code, 3), `legacy_code` (Status.error_code, 1) and `reason`
  // (2). Further fields of a reply may be appended to its bytes.
  static std::string milvus_status_reply(int code, int legacy_code, const std::string& reason) {
    std::string status;
    if (legacy_code != 0) {
      status += '\x08';
      varint(status, static_cast<std::uint64_t>(legacy_code));
    }
    status += '\x12';
    varint(status, reason.size());
    status += reason;
    if (code != 0) {
      status += '\x18';
      varint(status, static_cast<std::uint64_t>(code));
    }
    std::string out(1, '\x0a');
    varint(out, status.size());
    return out + status;
  }
  // Milvus's refusal for the request rate (code 8, RateLimit in the legacy codes).
  static Answer milvus_rate_limited() {
    return reply(milvus_status_reply(8, 49, "request is rejected by grpc RateLimiter middleware, please retry later"));
  }

  // The first `n` calls of `name` (every method when empty) get `answer` (or `action`
  // with it); the rest pass.
  static Rule first(int n, Answer answer, std::string name = "", Action action = Action::ANSWER) {
    auto left = std::make_shared<std::atomic<int>>(n);
    return [left, answer = std::move(answer), name = std::move(name), action](const std::string& method, int) {
      if (named(method, name) && left->fetch_sub(1) > 0) return Decision{.action = action, .answer = answer};
      return Decision{};
    };
  }
  // Every call of `name` (every method when empty) gets `answer`.
  static Rule always(Answer answer, std::string name = "") {
    return [answer = std::move(answer), name = std::move(name)](const std::string& method, int) {
      if (named(method, name)) return Decision{.action = Action::ANSWER, .answer = answer};
      return Decision{};
    };
  }

 private:
  static void varint(std::string& out, std::uint64_t value) {
    do {
      const auto byte = static_cast<unsigned char>(value & 0x7F);
      value >>= 7;
      out += static_cast<char>(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
  }

  static bool named(std::string_view method, std::string_view name) {
    if (name.empty()) return true;
    return method.size() > name.size() && method.ends_with(name) && method[method.size() - name.size() - 1] == '/';
  }

  // One call: read its request, then answer it or pass it on.
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    Reactor(GrpcFaultRelay* relay, ::grpc::GenericCallbackServerContext* context)
        : relay_(relay), context_(context) {
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "the relay read no request"));
        return;
      }
      const std::string method = context_->method();
      decision_ = relay_->decide(method);
      if (decision_.action == Action::ANSWER) {
        answer(method, decision_.answer);
        return;
      }
      if (!relay_->stub_) {
        relay_->record(method, decision_.action, ::grpc::StatusCode::UNIMPLEMENTED);
        Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "the relay has no server"));
        return;
      }
      upstream_.set_deadline(context_->deadline());
      for (const auto& [key, value] : context_->client_metadata()) {
        const std::string k(key.data(), key.size());
        if (k.empty() || k.front() == ':' || k.starts_with("grpc-") || k == "user-agent") continue;
        upstream_.AddMetadata(k, std::string(value.data(), value.size()));
      }
      relay_->stub_->UnaryCall(&upstream_, method, ::grpc::StubOptions(), &request_, &response_,
                               [this, method](::grpc::Status status) {
                                 if (decision_.action == Action::PASS_THEN_ANSWER) {
                                   answer(method, decision_.answer);
                                   return;
                                 }
                                 relay_->record(method, Action::PASS, status.error_code());
                                 if (status.ok()) {
                                   StartWriteAndFinish(&response_, ::grpc::WriteOptions(), status);
                                 } else {
                                   Finish(status);
                                 }
                               });
    }

    void OnWriteDone(bool) override {}
    void OnDone() override { delete this; }

   private:
    void answer(const std::string& method, const Answer& a) {
      relay_->record(method, decision_.action, a.code);
      if (a.code != ::grpc::StatusCode::OK) {
        Finish(::grpc::Status(a.code, a.message));
        return;
      }
      ::grpc::Slice slice(a.reply);
      response_ = ::grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, ::grpc::WriteOptions(), ::grpc::Status::OK);
    }

    GrpcFaultRelay* relay_;
    ::grpc::GenericCallbackServerContext* context_;
    ::grpc::ByteBuffer request_;
    ::grpc::ByteBuffer response_;
    ::grpc::ClientContext upstream_;
    Decision decision_;
  };

  class Service final : public ::grpc::CallbackGenericService {
   public:
    explicit Service(GrpcFaultRelay* relay) : relay_(relay) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override {
      return new Reactor(relay_, context);
    }

   private:
    GrpcFaultRelay* relay_;
  };

  Decision decide(const std::string& method) {
    std::lock_guard lock(mutex_);
    return rule_ ? rule_(method, static_cast<int>(seen_.size())) : Decision{};
  }

  void record(const std::string& method, Action action, ::grpc::StatusCode code) {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{method, action, code});
  }

  Service service_;
  std::shared_ptr<::grpc::Channel> net_channel_;
  std::unique_ptr<::grpc::GenericStub> stub_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Rule rule_;
  std::vector<Seen> seen_;
};

}  // namespace tavlo_test
