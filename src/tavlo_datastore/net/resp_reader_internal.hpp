#pragma once
// The RESP2 reply reader of the RESP client: bytes in, complete replies out, across
// reads of any size. Nesting is limited only by MAX_DEPTH (graph replies of the
// FalkorDB module nest well beyond the seven levels hiredis 0.14's reader allows).
//
//   RespReader reader;
//   reader.feed(bytes, n);                       // false: not RESP (see error())
//   bool ok = true;
//   while (auto reply = reader.next(ok)) use(*reply);
//   if (!ok) fail(reader.error());

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::net {

class RespReader {
 public:
  // Deeper replies are refused as a protocol error (their destruction would recurse
  // that deep).
  static constexpr std::size_t MAX_DEPTH = 512;

  // Appends bytes; false once the stream has been found not to be RESP.
  bool feed(const char* data, std::size_t size);
  // The next complete reply; nullopt when more bytes are needed, or, with `ok` false,
  // on a protocol error (the reader then stays failed).
  std::optional<RedisReply> next(bool& ok);
  const std::string& error() const noexcept { return error_; }

 private:
  struct Frame {
    RedisReply* array;
    std::size_t filled;
  };

  // One step: the next element, or false when its bytes have not all arrived.
  bool step();
  // The element just read is complete: fills its parent's slot, closes full arrays.
  void complete();
  RedisReply* slot();
  bool fail(std::string message);

  std::string buffer_;
  std::size_t pos_ = 0;
  std::optional<RedisReply> root_;
  std::vector<Frame> stack_;
  bool done_ = false;
  std::string error_;
};

}  // namespace tavlo_datastore::net
