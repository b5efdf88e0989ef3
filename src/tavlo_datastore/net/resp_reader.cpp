/*
 * Turns a growing byte buffer into whole RESP2 replies, either as a RedisReply tree or as a flat
 * RespFlatReply. feed appends bytes, and lex reads one header, plus a bulk string's payload, at
 * pos_ without consuming it. step or step_flat consumes that token, places the element and tracks
 * unfinished arrays on a stack, and next or next_flat loops until done_ marks a complete reply.
 * pos_ and done_ are shared by both paths while their stacks are not, so a reply begun by one must
 * be finished by the same one. Once error_ is set, every call refuses.
 */
#include "tavlo_datastore/net/resp_reader_internal.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tavlo_datastore::net {

namespace {

// The integer of a header line ("$12", "*3", ":-7" without the type byte).
bool parse_integer(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars must consume the whole text: with "12x" ptr stops at 'x' and is rejected, and a
  // value beyond int64 yields a non-zero errc.
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

bool RespReader::feed(const char* data, std::size_t size) {
  if (!error_.empty()) return false;
  // Drop what earlier replies consumed once it outweighs what is left.
  if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(data, size);
  return true;
}

bool RespReader::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

RedisReply* RespReader::slot() {
  if (stack_.empty()) {
    // No open array means this element starts a new reply, so it becomes the root.
    root_.emplace();
    return &*root_;
  }
  Frame& top = stack_.back();
  // filled is the index of the next empty element; complete() pops a frame as soon as it is full,
  // so this index stays in range.
  return &top.array->elements[top.filled];
}

void RespReader::complete() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    // Example: a two-element array returns after its first child (filled 1). After its second it
    // is popped, and the loop counts the finished array as one child of its parent.
    if (++top.filled < top.array->elements.size()) return;
    stack_.pop_back();
  }
  done_ = true;
}

RespReader::Lexed RespReader::lex_failed(std::string message) {
  fail(std::move(message));
  return Lexed::FAILED;
}

RespReader::Lexed RespReader::lex(Token& token) {
  // lex never moves pos_, so after MORE the same header is re-read once feed has added bytes.
  const std::size_t eol = buffer_.find("\r\n", pos_);
  if (eol == std::string::npos) return Lexed::MORE;
  token.type = buffer_[pos_];
  const std::string_view line(buffer_.data() + pos_ + 1, eol - pos_ - 1);
  token.n = 0;
  token.text = line;
  token.next = eol + 2;
  switch (token.type) {
    case '+':
    case '-': return Lexed::READ;
    case ':':
      if (!parse_integer(line, token.n)) return lex_failed("Bad integer value");
      return Lexed::READ;
    case '$': {
      if (!parse_integer(line, token.n) || token.n < -1) return lex_failed("Bad bulk string length");
      if (token.n == -1) return Lexed::READ;
      const std::size_t length = static_cast<std::size_t>(token.n);
      // Payload plus its CRLF must be present. For "$3\r\nfoo\r\n", eol is 2 and 5 bytes must
      // follow index 4.
      if (buffer_.size() - (eol + 2) < length + 2) return Lexed::MORE;
      if (buffer_.compare(eol + 2 + length, 2, "\r\n") != 0) return lex_failed("Bulk string not terminated by CRLF");
      token.text = std::string_view(buffer_.data() + eol + 2, length);
      token.next = eol + 2 + length + 2;
      return Lexed::READ;
    }
    case '*':
      if (!parse_integer(line, token.n) || token.n < -1) return lex_failed("Bad multi-bulk length");
      return Lexed::READ;
    default: return lex_failed("Protocol error, got " + std::string(1, token.type) + " as reply type byte");
  }
}

bool RespReader::step() {
  Token t;
  if (lex(t) != Lexed::READ) return false;
  // pos_ advances only after a whole token was read, so partial input is never consumed.
  pos_ = t.next;
  RedisReply* r = slot();
  switch (t.type) {
    case '+':
    case '-':
      r->type = t.type == '+' ? RedisReply::Type::STATUS : RedisReply::Type::ERROR;
      r->str.assign(t.text);
      break;
    case ':':
      r->type = RedisReply::Type::INTEGER;
      r->integer = t.n;
      break;
    case '$':
      if (t.n == -1) {
        r->type = RedisReply::Type::NIL;
        break;
      }
      r->type = RedisReply::Type::STRING;
      r->str.assign(t.text);
      break;
    default:  // '*'
      if (t.n == -1) {
        r->type = RedisReply::Type::NIL;
        break;
      }
      r->type = RedisReply::Type::ARRAY;
      // An empty array pushes no frame and completes at once, like a scalar.
      if (t.n == 0) break;
      if (stack_.size() >= MAX_DEPTH) return fail("Reply nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
      r->elements.resize(static_cast<std::size_t>(t.n));
      // Returns without complete(): the array counts as finished only when its last element does.
      stack_.push_back(Frame{r, 0});
      return true;
  }
  complete();
  return true;
}

void RespReader::complete_flat() {
  while (!flat_stack_.empty()) {
    FlatFrame& top = flat_stack_.back();
    if (--top.remaining > 0) return;
    // Set when the last descendant has been pushed, so end points just past the whole subtree.
    flat_.item(top.index).end = flat_.size();
    flat_stack_.pop_back();
  }
  done_ = true;
}

bool RespReader::step_flat() {
  Token t;
  if (lex(t) != Lexed::READ) return false;
  pos_ = t.next;
  // end defaults to the index after this item, which is right for leaves. Arrays are patched in
  // complete_flat.
  RespFlatReply::Item item{RedisReply::Type::NIL, flat_.size() + 1, 0, 0, 0};
  switch (t.type) {
    case '+':
    case '-':
    case '$':
      // A null bulk string stays a NIL item with no text.
      if (t.type == '$' && t.n == -1) break;
      item.type = t.type == '+'   ? RedisReply::Type::STATUS
                  : t.type == '-' ? RedisReply::Type::ERROR
                                  : RedisReply::Type::STRING;
      item.offset = flat_.text.size();
      item.length = t.text.size();
      flat_.text.append(t.text);
      break;
    case ':':
      item.type = RedisReply::Type::INTEGER;
      item.integer = t.n;
      break;
    default:  // '*'
      if (t.n == -1) break;
      item.type = RedisReply::Type::ARRAY;
      item.integer = t.n;
      if (t.n == 0) break;
      if (flat_stack_.size() >= MAX_DEPTH) {
        return fail("Reply nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
      }
      flat_stack_.push_back(FlatFrame{flat_.size(), t.n});
      flat_.push_back(item);
      return true;
  }
  flat_.push_back(item);
  complete_flat();
  return true;
}

bool RespReader::next_flat(RespFlatReply& out, bool& ok) {
  ok = error_.empty();
  if (!ok) return false;
  while (!done_) {
    if (pos_ >= buffer_.size()) return false;
    // false with error_ still empty means the element's bytes have not all arrived.
    if (!step_flat()) {
      ok = error_.empty();
      return false;
    }
  }
  done_ = false;
  out = std::move(flat_);
  // A fresh accumulator for the next reply, since `out` now owns the items and text.
  flat_ = RespFlatReply();
  return true;
}

RedisReply RespFlatReply::to_reply(std::size_t index) const {
  const Item& it = item(index);
  RedisReply out;
  out.type = it.type;
  if (it.type == RedisReply::Type::INTEGER) out.integer = it.integer;
  if (it.type == RedisReply::Type::STRING || it.type == RedisReply::Type::STATUS ||
      it.type == RedisReply::Type::ERROR) {
    out.str.assign(str(index));
  }
  if (it.type == RedisReply::Type::ARRAY) {
    out.elements.reserve(static_cast<std::size_t>(it.integer));
    // Stepping by each child's end skips its descendants, visiting only direct elements.
    for (std::size_t child = index + 1; child < it.end; child = item(child).end) {
      out.elements.push_back(to_reply(child));
    }
  }
  return out;
}

std::optional<RedisReply> RespReader::next(bool& ok) {
  ok = error_.empty();
  if (!ok) return std::nullopt;
  while (!done_) {
    if (pos_ >= buffer_.size()) return std::nullopt;
    if (!step()) {
      ok = error_.empty();
      return std::nullopt;
    }
  }
  done_ = false;
  std::optional<RedisReply> out = std::move(root_);
  // A moved-from optional stays engaged, so it is reset explicitly before the next reply.
  root_.reset();
  return out;
}

}  // namespace tavlo_datastore::net
