#pragma once
// The raw peer of the benchmarks of Redis stores: one blocking hiredis connection to the
// server of the options (host and port; the database selected when it is not 0).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_bench {

class Hiredis {
 public:
  explicit Hiredis(const tavlo_datastore::net::RedisClientOptions& o) : ctx_(redisConnect(o.host.c_str(), o.port)) {
    if (ctx_ == nullptr || ctx_->err) throw std::runtime_error("cannot connect the raw peer");
    if (o.db != 0) command({"SELECT", std::to_string(o.db)});
  }
  ~Hiredis() { redisFree(ctx_); }
  Hiredis(const Hiredis&) = delete;
  Hiredis& operator=(const Hiredis&) = delete;

  // Sends the commands in one write and reads every reply.
  void pipeline(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) {
      std::vector<const char*> argv;
      std::vector<std::size_t> lens;
      for (const auto& a : c) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      redisAppendCommandArgv(ctx_, static_cast<int>(c.size()), argv.data(), lens.data());
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(ctx_, &reply) != REDIS_OK) throw std::runtime_error("raw peer failed");
      freeReplyObject(reply);
    }
  }
  void command(const std::vector<std::string>& c) { pipeline({c}); }

 private:
  redisContext* ctx_;
};

}  // namespace tavlo_bench
