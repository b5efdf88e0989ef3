// The RESP client's reply reader: every RESP2 type, replies split across reads at
// every byte, several replies in one read, nesting far deeper than hiredis 0.14's
// seven levels (FalkorDB's graph replies), and the protocol errors.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_datastore/net/resp_reader_internal.hpp"

namespace {

using tavlo_datastore::net::RedisReply;
using tavlo_datastore::net::RespFlatReply;
using tavlo_datastore::net::RespReader;

// Feeds `bytes` in pieces of `piece` bytes and collects every reply, read as trees or
// (`flat`) flat.
std::vector<std::string> read_all(const std::string& bytes, std::size_t piece, std::string* error = nullptr,
                                  bool flat = false) {
  RespReader reader;
  std::vector<std::string> out;
  // Feeds the bytes one piece at a time and drains every whole reply after each piece; a refused
  // feed means the reader has already failed.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at))) break;
    bool ok = true;
    if (flat) {
      RespFlatReply reply;
      while (reader.next_flat(reply, ok)) out.push_back(reply.to_reply().debug_string());
    } else {
      while (auto reply = reader.next(ok)) out.push_back(reply->debug_string());
    }
    // On a protocol error, the replies read before it are kept and the reader's message is copied
    // out.
    if (!ok) {
      if (error != nullptr) *error = reader.error();
      break;
    }
  }
  return out;
}

TEST(RespReader, ReadsEveryTypeAtEverySplit) {
  // The five-byte bulk string holds CRLF itself, so its end must come from the length and not from
  // a line search; $-1 and *-1 are both nil.
  const std::string bytes =
      "+OK\r\n-ERR bad thing\r\n:-42\r\n$5\r\na\r\nbc\r\n$0\r\n\r\n$-1\r\n*-1\r\n*0\r\n"
      "*3\r\n:1\r\n*2\r\n$1\r\nx\r\n$-1\r\n+QUEUED\r\n";
  const std::vector<std::string> expected = {"OK", "(error) ERR bad thing", "-42", "\"a\r\nbc\"", "\"\"", "nil",
                                             "nil", "[]", "[1, [\"x\", nil], QUEUED]"};
  // Reading everything in one feed gives the reference that every split must match.
  std::vector<std::string> whole = read_all(bytes, bytes.size());
  ASSERT_EQ(whole.size(), expected.size());
  // Pieces of 1 to 7 bytes cut each header, CRLF and nested array at every position, and the tree
  // and flat forms must agree.
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    EXPECT_EQ(read_all(bytes, piece), whole) << piece;
    EXPECT_EQ(read_all(bytes, piece, nullptr, true), whole) << piece;
  }
  RespReader reader;
  reader.feed(bytes.data(), bytes.size());
  bool ok = true;
  std::vector<RedisReply> replies;
  while (auto r = reader.next(ok)) replies.push_back(std::move(*r));
  ASSERT_TRUE(ok);
  EXPECT_EQ(replies[0].type, RedisReply::Type::STATUS);
  EXPECT_EQ(replies[1].type, RedisReply::Type::ERROR);
  EXPECT_EQ(replies[1].str, "ERR bad thing");
  EXPECT_EQ(replies[2].integer, -42);
  EXPECT_EQ(replies[3].str, "a\r\nbc");
  EXPECT_TRUE(replies[5].is_nil());
  EXPECT_TRUE(replies[6].is_nil());
  EXPECT_TRUE(replies[7].is_array());
  EXPECT_EQ(replies[8].elements[1].elements[0].str, "x");
}

// The flat form's links: an array's elements follow it, and each element's `end` is its
// next sibling, however deep the elements before it nest.
TEST(RespReader, FlatRepliesLinkSiblings) {
  // Flat layout of the first reply: 0 outer array, 1 [[7],"ab"], 2 [7], 3 :7, 4 "ab", 5 empty
  // array, 6 error; the second reply is "+OK".
  const std::string bytes = "*3\r\n*2\r\n*1\r\n:7\r\n$2\r\nab\r\n*0\r\n-ERR x\r\n+OK\r\n";
  RespReader reader;
  reader.feed(bytes.data(), bytes.size());
  bool ok = true;
  RespFlatReply first;
  RespFlatReply second;
  ASSERT_TRUE(reader.next_flat(first, ok));
  ASSERT_TRUE(reader.next_flat(second, ok));
  // With no whole reply left, next_flat returns false and leaves ok true.
  EXPECT_FALSE(reader.next_flat(second, ok));
  EXPECT_TRUE(ok);
  ASSERT_EQ(first.size(), 7U);
  EXPECT_EQ(first.item(0).end, 7U);
  EXPECT_EQ(first.item(0).integer, 3);
  // Item 1's end skips its whole subtree (items 2 to 4) and lands on its sibling, item 5.
  EXPECT_EQ(first.item(1).end, 5U);  // [[7], "ab"]
  EXPECT_EQ(first.item(2).end, 4U);  // [7]
  EXPECT_EQ(first.item(5).type, RedisReply::Type::ARRAY);
  // An empty array's end is the very next slot.
  EXPECT_EQ(first.item(5).end, 6U);
  EXPECT_EQ(first.str(4), "ab");
  EXPECT_EQ(first.item(6).type, RedisReply::Type::ERROR);
  EXPECT_EQ(first.str(6), "ERR x");
  EXPECT_EQ(first.to_reply(1).debug_string(), "[[7], \"ab\"]");
  EXPECT_EQ(second.to_reply().debug_string(), "OK");
}

TEST(RespReader, NestsDeeplyUpToItsLimit) {
  const auto nested = [](std::size_t depth) {
    std::string s;
    // Each level is a two-element array: the integer i, then the next level; the leaf string
    // closes the innermost.
    for (std::size_t i = 0; i < depth; ++i) s += "*2\r\n:" + std::to_string(i) + "\r\n";
    return s + "$4\r\nleaf\r\n";
  };
  std::vector<std::string> got = read_all(nested(40), 3);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_NE(got[0].find("\"leaf\"]]]"), std::string::npos);
  EXPECT_EQ(read_all(nested(40), 3, nullptr, true), got);
  for (const bool flat : {false, true}) {
    // Exactly MAX_DEPTH levels still read, and one more fails in both forms, with a message naming
    // 512 levels.
    EXPECT_EQ(read_all(nested(RespReader::MAX_DEPTH), 4096, nullptr, flat).size(), 1U);
    std::string error;
    EXPECT_TRUE(read_all(nested(RespReader::MAX_DEPTH + 1), 4096, &error, flat).empty());
    EXPECT_EQ(error, "Reply nested deeper than 512 levels");
  }
}

TEST(RespReader, ProtocolErrors) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"?x\r\n", "Protocol error, got ? as reply type byte"},
      {":12a\r\n", "Bad integer value"},
      {"$-2\r\n", "Bad bulk string length"},
      {"$x\r\n", "Bad bulk string length"},
      {"$2\r\nabcd\r\n", "Bulk string not terminated by CRLF"},
      {"*-5\r\n", "Bad multi-bulk length"},
  };
  for (const auto& [bytes, message] : table) {
    for (const bool flat : {false, true}) {
      std::string error;
      // A valid ":1" goes before each bad input, fed one byte at a time, so exactly that reply
      // survives before the error.
      EXPECT_TRUE(read_all(":1\r\n" + bytes, 1, &error, flat).size() == 1U) << bytes;
      EXPECT_EQ(error, message) << bytes;
    }
  }
  // A failed reader stays failed.
  RespReader reader;
  // Once failed, the reader refuses further bytes and yields no more replies, even valid ones.
  reader.feed("?\r\n", 3);
  bool ok = true;
  EXPECT_FALSE(reader.next(ok));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(reader.feed(":1\r\n", 4));
  EXPECT_FALSE(reader.next(ok));
  EXPECT_FALSE(ok);
}

}  // namespace
