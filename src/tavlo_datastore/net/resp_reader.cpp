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
    root_.emplace();
    return &*root_;
  }
  Frame& top = stack_.back();
  return &top.array->elements[top.filled];
}

void RespReader::complete() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (++top.filled < top.array->elements.size()) return;
    stack_.pop_back();
  }
  done_ = true;
}

bool RespReader::step() {
  const std::size_t eol = buffer_.find("\r\n", pos_);
  if (eol == std::string::npos) return false;
  const char type = buffer_[pos_];
  const std::string_view line(buffer_.data() + pos_ + 1, eol - pos_ - 1);
  std::int64_t n = 0;
  switch (type) {
    case '+':
    case '-': {
      RedisReply* r = slot();
      r->type = type == '+' ? RedisReply::Type::STATUS : RedisReply::Type::ERROR;
      r->str.assign(line);
      pos_ = eol + 2;
      complete();
      return true;
    }
    case ':': {
      if (!parse_integer(line, n)) return fail("Bad integer value");
      RedisReply* r = slot();
      r->type = RedisReply::Type::INTEGER;
      r->integer = n;
      pos_ = eol + 2;
      complete();
      return true;
    }
    case '$': {
      if (!parse_integer(line, n) || n < -1) return fail("Bad bulk string length");
      if (n == -1) {
        slot()->type = RedisReply::Type::NIL;
        pos_ = eol + 2;
        complete();
        return true;
      }
      const std::size_t length = static_cast<std::size_t>(n);
      if (buffer_.size() - (eol + 2) < length + 2) return false;
      if (buffer_.compare(eol + 2 + length, 2, "\r\n") != 0) return fail("Bulk string not terminated by CRLF");
      RedisReply* r = slot();
      r->type = RedisReply::Type::STRING;
      r->str.assign(buffer_, eol + 2, length);
      pos_ = eol + 2 + length + 2;
      complete();
      return true;
    }
    case '*': {
      if (!parse_integer(line, n) || n < -1) return fail("Bad multi-bulk length");
      RedisReply* r = slot();
      pos_ = eol + 2;
      if (n == -1) {
        r->type = RedisReply::Type::NIL;
        complete();
        return true;
      }
      r->type = RedisReply::Type::ARRAY;
      if (n == 0) {
        complete();
        return true;
      }
      if (stack_.size() >= MAX_DEPTH) return fail("Reply nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
      r->elements.resize(static_cast<std::size_t>(n));
      stack_.push_back(Frame{r, 0});
      return true;
    }
    default: return fail("Protocol error, got " + std::string(1, type) + " as reply type byte");
  }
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
  root_.reset();
  return out;
}

}  // namespace tavlo_datastore::net
