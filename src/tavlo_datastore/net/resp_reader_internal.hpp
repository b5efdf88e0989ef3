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
//
// next_flat() reads the next reply into a RespFlatReply instead: every element in one
// vector and every text in one buffer, a few allocations however large the reply.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::net {

// One reply, its elements in depth-first order: an array is followed by its elements
// (and theirs), so an element's first child is the next item and its next sibling is
// the item at its `end`.
struct RespFlatReply {
  struct Item {
    RedisReply::Type type;
    std::size_t end;       // index past this element and everything it holds
    std::int64_t integer;  // INTEGER: the value; ARRAY: the number of elements; else 0
    std::size_t offset;    // STRING, STATUS, ERROR: where the text lies in `text`; else 0
    std::size_t length;
  };

  std::size_t size() const noexcept { return size_; }
  const Item& item(std::size_t index) const noexcept { return blocks_[index / BLOCK][index % BLOCK]; }
  Item& item(std::size_t index) noexcept { return blocks_[index / BLOCK][index % BLOCK]; }
  void push_back(const Item& item) {
    if (size_ == blocks_.size() * BLOCK) blocks_.push_back(std::make_unique_for_overwrite<Item[]>(BLOCK));
    blocks_[size_ / BLOCK][size_ % BLOCK] = item;
    ++size_;
  }

  std::string_view str(std::size_t index) const noexcept {
    const Item& it = item(index);
    return std::string_view(text.data() + it.offset, it.length);
  }
  // The element at `index` as a reply tree.
  RedisReply to_reply(std::size_t index = 0) const;

  std::string text{};

 private:
  // The items lie in blocks, so that a reply growing to many items never moves them.
  static constexpr std::size_t BLOCK = 1024;
  std::vector<std::unique_ptr<Item[]>> blocks_{};
  std::size_t size_ = 0;
};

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
  // The same, read flat into `out`: true when a complete reply was read.
  bool next_flat(RespFlatReply& out, bool& ok);
  const std::string& error() const noexcept { return error_; }

 private:
  struct Frame {
    RedisReply* array;
    std::size_t filled;
  };

  struct FlatFrame {
    std::size_t index;
    std::int64_t remaining;
  };
  // One header (and a bulk string's bytes) from `pos_`.
  struct Token {
    char type;
    std::int64_t n;
    std::string_view text;
    std::size_t next;
  };
  enum class Lexed { MORE, FAILED, READ };
  Lexed lex(Token& token);
  Lexed lex_failed(std::string message);

  // One step: the next element, or false when its bytes have not all arrived.
  bool step();
  bool step_flat();
  void complete_flat();
  // The element just read is complete: fills its parent's slot, closes full arrays.
  void complete();
  RedisReply* slot();
  bool fail(std::string message);

  std::string buffer_;
  std::size_t pos_ = 0;
  std::optional<RedisReply> root_;
  std::vector<Frame> stack_;
  RespFlatReply flat_;
  std::vector<FlatFrame> flat_stack_;
  bool done_ = false;
  std::string error_;
};

}  // namespace tavlo_datastore::net
