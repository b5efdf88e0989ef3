/*
 * Writes and reads the Python pickle format for a FileValue, limited to plain values. pickle_dumps
 * emits a protocol 4 header, then either a byte-string opcode for a bytes value or a recursive
 * walk of the JSON value, with containers filled in batches of at most 1000 items between MARK and
 * APPENDS or SETITEMS. pickle_loads runs a Reader: a stack machine over the opcodes that builds a
 * tree of shared Node objects, with MARK heights and a memo table shared with the stack, then
 * converts the node left on top at STOP into a FileValue. That conversion enforces a depth limit,
 * a size budget and a ban on self-containing containers. Any global other than the two that build
 * bytes, and any unlisted opcode, is refused with PickleCorruptError.
 */
#include "tavlo_datastore/data_store/file_system/pickle.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::file_system {
namespace {

namespace json = boost::json;

// ---- writing --------------------------------------------------------------------

void put_le(std::string& out, std::uint64_t v, int n) {
  // Writes the low n bytes of v, least significant first; for n=2 and v=0x1234 it appends 34 then
  // 12.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Minimal two's-complement little-endian bytes of `v` (Python's encode_long).
std::string encode_long(std::int64_t v) {
  // Zero encodes as no bytes at all, which decode_long reads back as 0.
  std::string bytes;
  if (v == 0) return bytes;
  // The cast keeps the two's-complement bit pattern, so all eight bytes are taken first and the
  // redundant ones trimmed below.
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  // Drop redundant sign bytes.
  while (bytes.size() > 1) {
    auto last = static_cast<unsigned char>(bytes.back());
    auto prev = static_cast<unsigned char>(bytes[bytes.size() - 2]);
    // A top byte is redundant when it only repeats the sign of the byte below it: 255 (ff 00 00 00
    // 00 00 00 00) trims to ff 00, the 00 staying because ff has its high bit set, while -1 trims
    // to a single ff.
    if ((last == 0x00 && (prev & 0x80) == 0) || (last == 0xff && (prev & 0x80) != 0)) {
      bytes.pop_back();
    } else {
      break;
    }
  }
  return bytes;
}

void write_long_bytes(std::string& out, const std::string& bytes) {
  // LONG1 holds its length in one byte; encode_long gives at most eight bytes and the uint64 path
  // nine, so the count always fits.
  out.push_back('\x8a');  // LONG1
  out.push_back(static_cast<char>(bytes.size()));
  out += bytes;
}

void write_int(std::string& out, std::int64_t v) {
  // Chooses the shortest opcode: K for 0..255, M for 0..65535, J for any other signed 32-bit
  // value, LONG1 beyond that; 300 becomes M 2c 01 and -1 becomes J ff ff ff ff.
  if (v >= 0 && v <= 0xff) {
    out.push_back('K');
    out.push_back(static_cast<char>(v));
  } else if (v >= 0 && v <= 0xffff) {
    out.push_back('M');
    put_le(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= -0x80000000LL && v <= 0x7fffffffLL) {
    out.push_back('J');
    // Casting through int32 then uint32 keeps the two's-complement pattern of a negative value in
    // the four bytes written.
    put_le(out, static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))), 4);
  } else {
    write_long_bytes(out, encode_long(v));
  }
}

void write_text(std::string& out, char short_op, char op4, char op8, std::string_view text) {
  // Picks the one-byte, four-byte or eight-byte length form; a 300-byte text gets op4 followed by
  // 2c 01 00 00.
  if (text.size() < 256) {
    out.push_back(short_op);
    out.push_back(static_cast<char>(text.size()));
  } else if (text.size() <= 0xffffffffULL) {
    out.push_back(op4);
    put_le(out, text.size(), 4);
  } else {
    out.push_back(op8);
    put_le(out, text.size(), 8);
  }
  out.append(text.data(), text.size());
}

// Text is written with SHORT_BINUNICODE, BINUNICODE or BINUNICODE8, its bytes copied unchanged.
void write_str(std::string& out, std::string_view text) { write_text(out, '\x8c', 'X', '\x8d', text); }

void write_value(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out.push_back('N');
      return;
    case json::kind::bool_:
      out.push_back(v.get_bool() ? '\x88' : '\x89');
      return;
    case json::kind::int64:
      write_int(out, v.get_int64());
      return;
    case json::kind::uint64: {
      std::uint64_t u = v.get_uint64();
      // Values up to the int64 maximum take the signed path; larger ones become nine LONG1 bytes,
      // the eight of the value plus a zero so the high bit is not read as a sign.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        write_int(out, static_cast<std::int64_t>(u));
      } else {
        std::string bytes;
        put_le(bytes, u, 8);
        bytes.push_back('\0');  // positive: a clear sign byte
        write_long_bytes(out, bytes);
      }
      return;
    }
    case json::kind::double_: {
      // BINFLOAT stores the IEEE-754 bits most significant byte first, unlike the integers, which
      // is why this loop runs downwards.
      out.push_back('G');
      auto bits = std::bit_cast<std::uint64_t>(v.get_double());
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      return;
    }
    case json::kind::string:
      write_str(out, v.get_string());
      return;
    case json::kind::array: {
      out.push_back(']');  // EMPTY_LIST
      const auto& a = v.get_array();
      // An empty array writes only EMPTY_LIST because the loop never runs; 2500 items go out as
      // three batches of 1000, 1000 and 500.
      for (std::size_t i = 0; i < a.size(); i += 1000) {
        out.push_back('(');  // MARK
        for (std::size_t j = i; j < a.size() && j < i + 1000; ++j) write_value(out, a[j]);
        out.push_back('e');  // APPENDS
      }
      return;
    }
    case json::kind::object: {
      out.push_back('}');  // EMPTY_DICT
      const auto& o = v.get_object();
      auto it = o.begin();
      // Keys and values alternate after each MARK, at most 1000 pairs per SETITEMS; keys are
      // always written as text.
      while (it != o.end()) {
        out.push_back('(');
        for (int n = 0; n < 1000 && it != o.end(); ++n, ++it) {
          write_str(out, it->key());
          write_value(out, it->value());
        }
        out.push_back('u');  // SETITEMS
      }
      return;
    }
  }
}

// ---- reading --------------------------------------------------------------------

struct Node;
using NodePtr = std::shared_ptr<Node>;

// A leaf that is already a JSON value: null, boolean, number or text.
struct Scalar {
  json::value value;
};
// A raw byte string; to_json accepts it only as the whole value, never inside a container.
struct Bytes {
  std::string data;
};
struct List {
  std::vector<NodePtr> items;
};
// Converted to a JSON array exactly like List.
struct Tuple {
  std::vector<NodePtr> items;
};
struct Dict {
  // Pairs in the order read; that keys are text is checked only at conversion.
  std::vector<std::pair<NodePtr, NodePtr>> items;
};
// A callable of the two that Python writes for bytes at protocol 2:
// _codecs.encode(text, 'latin1') and __builtin__.bytes().
struct Global {
  // True for _codecs.encode, false for bytes; decides which arguments make_bytes accepts.
  bool codecs_encode = false;
};
struct Node {
  // Nodes are shared so that memo entries and GET opcodes can put one node in several places,
  // including inside itself.
  std::variant<Scalar, Bytes, List, Tuple, Dict, Global> v;
};

[[noreturn]] void corrupt(const std::string& what) { throw PickleCorruptError("pickle data was truncated or is invalid: " + what); }

class Reader {
 public:
  // The conversion budget is 16 units per input byte plus 1 MiB; a 100-byte pickle may spend
  // 1,050,176 units.
  explicit Reader(std::string_view data) : data_(data), budget_(16 * data.size() + (1u << 20)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Containers can hold themselves: empty every one so that no cycle outlives the read.
  ~Reader() {
    // Only containers were recorded by push; clearing their children drops the shared_ptr
    // references a self-containing list or dict would otherwise keep alive forever.
    for (auto& c : containers_) {
      if (auto* l = std::get_if<List>(&c->v)) l->items.clear();
      if (auto* t = std::get_if<Tuple>(&c->v)) t->items.clear();
      if (auto* d = std::get_if<Dict>(&c->v)) d->items.clear();
    }
  }

  FileValue run() {
    // An empty input fails here, before data_[0] is read.
    if (data_.empty()) throw PickleCorruptError("Ran out of input");
    // Only inputs that open with PROTO are read, which rules out protocols 0 and 1 since they have
    // no header.
    if (static_cast<unsigned char>(data_[0]) != 0x80) corrupt("no protocol header (only protocols 2 to 5 are read)");
    while (true) {
      // Running off the end of the input without reaching STOP is corruption.
      if (pos_ >= data_.size()) corrupt("pickle data was truncated");
      auto op = static_cast<unsigned char>(data_[pos_++]);
      switch (op) {
        case 0x80: {  // PROTO
          auto proto = byte();
          if (proto < 2 || proto > 5) corrupt("unsupported pickle protocol: " + std::to_string(proto));
          break;
        }
        case 0x95:  // FRAME
          (void)le(8);
          break;
        case '.': {  // STOP
          // The value is the node on top at STOP; anything below it is discarded.
          if (stack_.empty() || !stack_.back()) corrupt("STOP with an empty stack");
          return to_file_value(stack_.back());
        }
        case 'N':
          push_scalar(json::value(nullptr));
          break;
        case 0x88:
          push_scalar(json::value(true));
          break;
        case 0x89:
          push_scalar(json::value(false));
          break;
        case 'J':
          // BININT is signed: the four bytes are read unsigned and cast through int32, so ff ff ff
          // ff gives -1.
          push_scalar(json::value(static_cast<std::int64_t>(static_cast<std::int32_t>(le(4)))));
          break;
        case 'K':
          push_scalar(json::value(static_cast<std::int64_t>(byte())));
          break;
        case 'M':
          push_scalar(json::value(static_cast<std::int64_t>(le(2))));
          break;
        case 0x8a:
          // LONG1 has a one-byte length and LONG4 a signed four-byte one; both pass little-endian
          // two's-complement bytes to decode_long.
          push_scalar(decode_long(bytes(byte())));
          break;
        case 0x8b: {
          auto n = static_cast<std::int32_t>(le(4));
          if (n < 0) corrupt("LONG pickle has negative byte count");
          push_scalar(decode_long(bytes(static_cast<std::size_t>(n))));
          break;
        }
        case 'G': {
          auto raw = bytes(8);
          std::uint64_t bits = 0;
          // BINFLOAT is big-endian, so the bytes are shifted in first to last.
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(raw[i]);
          push_scalar(json::value(std::bit_cast<double>(bits)));
          break;
        }
        case 0x8c:
          // The three text opcodes go through push_str, which refuses text that is not valid
          // UTF-8.
          push_str(bytes(byte()));
          break;
        case 'X':
          push_str(bytes(le(4)));
          break;
        case 0x8d:
          push_str(bytes(le(8)));
          break;
        case 'C':
          // SHORT_BINBYTES, BINBYTES and BINBYTES8 copy their bytes out of the input into a Bytes
          // node.
          push(std::make_shared<Node>(Node{Bytes{std::string(bytes(byte()))}}));
          break;
        case 'B':
          push(std::make_shared<Node>(Node{Bytes{std::string(bytes(le(4)))}}));
          break;
        case 0x8e:
          push(std::make_shared<Node>(Node{Bytes{std::string(bytes(le(8)))}}));
          break;
        case ']':
          push(std::make_shared<Node>(Node{List{}}));
          break;
        case '}':
          push(std::make_shared<Node>(Node{Dict{}}));
          break;
        case ')':
          push(std::make_shared<Node>(Node{Tuple{}}));
          break;
        case '(':
          // MARK records the stack height; pop and top then refuse to reach below it, and pop_mark
          // takes everything above it.
          marks_.push_back(stack_.size());
          break;
        case 'a': {
          auto item = pop();
          list_at_top().items.push_back(std::move(item));
          break;
        }
        case 'e': {
          auto items = pop_mark();
          auto& list = list_at_top();
          for (auto& i : items) list.items.push_back(std::move(i));
          break;
        }
        case 's': {
          auto value = pop();
          auto key = pop();
          dict_at_top().items.emplace_back(std::move(key), std::move(value));
          break;
        }
        case 'u': {
          auto items = pop_mark();
          if (items.size() % 2 != 0) corrupt("odd number of items for SETITEMS");
          auto& dict = dict_at_top();
          for (std::size_t i = 0; i < items.size(); i += 2) dict.items.emplace_back(items[i], items[i + 1]);
          break;
        }
        case 't': {
          auto items = pop_mark();
          push(std::make_shared<Node>(Node{Tuple{std::move(items)}}));
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {
          // TUPLE1, TUPLE2 and TUPLE3 take 1, 2 or 3 items from the top (0x86 - 0x84 = 2); the
          // check also keeps them above the latest mark.
          std::size_t n = op - 0x84;
          if (stack_.size() < n + base()) corrupt("tuple of more items than the stack holds");
          std::vector<NodePtr> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
          stack_.resize(stack_.size() - n);
          push(std::make_shared<Node>(Node{Tuple{std::move(items)}}));
          break;
        }
        case 0x94:  // MEMOIZE
          // MEMOIZE stores under the index equal to the memo's current size; the node itself is
          // stored, so later appends to it show through every GET.
          memo_[memo_.size()] = top();
          break;
        case 'q':
          memo_[byte()] = top();
          break;
        case 'r':
          memo_[le(4)] = top();
          break;
        case 'h':
          push(memo_get(byte()));
          break;
        case 'j':
          push(memo_get(le(4)));
          break;
        case 'c': {  // GLOBAL: only the two callables that make bytes
          auto module = line();
          auto name = line();
          // Nothing is ever called: the global becomes a marker node that REDUCE checks.
          if (module == "_codecs" && name == "encode") {
            push(std::make_shared<Node>(Node{Global{true}}));
          } else if ((module == "__builtin__" || module == "builtins") && name == "bytes") {
            push(std::make_shared<Node>(Node{Global{false}}));
          } else {
            throw PickleCorruptError("refused pickle global '" + std::string(module) + "." + std::string(name) +
                                     "' (only plain values are read)");
          }
          break;
        }
        case 'R': {  // REDUCE of one of the globals above
          // REDUCE pops the argument tuple, then the callable, and pushes the bytes make_bytes
          // builds from them.
          auto args = pop();
          auto callable = pop();
          const auto* g = std::get_if<Global>(&callable->v);
          const auto* t = std::get_if<Tuple>(&args->v);
          if (g == nullptr || t == nullptr) corrupt("REDUCE of something other than bytes");
          push(std::make_shared<Node>(Node{Bytes{make_bytes(*g, t->items)}}));
          break;
        }
        case '0':
          (void)pop();
          break;
        case '1':
          (void)pop_mark();
          break;
        default: {
          // Any other opcode is refused and shown as two hex digits, opcode 0x93 appearing as
          // \x93.
          static const char* hex = "0123456789abcdef";
          std::string shown = "\\x";
          shown.push_back(hex[op >> 4]);
          shown.push_back(hex[op & 15]);
          throw PickleCorruptError("refused pickle opcode '" + shown + "' (only plain values are read)");
        }
      }
    }
  }

 private:
  // Reads one unsigned byte, failing at the end of input.
  std::size_t byte() {
    if (pos_ >= data_.size()) corrupt("pickle data was truncated");
    return static_cast<unsigned char>(data_[pos_++]);
  }
  std::uint64_t le(int n) {
    auto raw = bytes(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    // Builds the value from the last byte down, so the first byte read is the least significant.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
    return v;
  }
  std::string_view bytes(std::uint64_t n) {
    // Comparing n with the bytes left, instead of adding n to pos_, means a huge count from the
    // data cannot overflow; pos_ never passes data_.size().
    if (n > data_.size() - pos_) corrupt("pickle data was truncated");
    auto out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::string_view line() {
    // GLOBAL's arguments end at a newline, which is consumed but not returned.
    auto end = data_.find('\n', pos_);
    if (end == std::string_view::npos) corrupt("pickle data was truncated");
    auto out = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

  // _codecs.encode(text, 'latin1'): each code point below 256 becomes one byte.
  static std::string make_bytes(const Global& g, const std::vector<NodePtr>& args) {
    // bytes() with no arguments makes an empty byte string; any argument is refused.
    if (!g.codecs_encode) {
      if (!args.empty()) corrupt("bytes() with arguments");
      return {};
    }
    auto text_of = [](const NodePtr& n) -> const json::string* {
      const auto* s = std::get_if<Scalar>(&n->v);
      return s != nullptr && s->value.is_string() ? &s->value.get_string() : nullptr;
    };
    // Only exactly two text arguments with the second equal to latin1 are accepted.
    if (args.size() != 2 || text_of(args[0]) == nullptr || text_of(args[1]) == nullptr ||
        *text_of(args[1]) != "latin1") {
      corrupt("_codecs.encode with other arguments than (text, 'latin1')");
    }
    const auto& text = *text_of(args[0]);
    std::string out;
    std::size_t i = 0;
    // The text is UTF-8 and latin-1 covers code points 0 to 255: one-byte sequences copy over, and
    // two-byte ones with a lead byte up to c3 decode to 80..ff; c3 a9 gives (3 << 6) | 0x29 =
    // 0xe9.
    while (i < text.size()) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i;
      } else if ((c & 0xe0) == 0xc0 && i + 1 < text.size() && c <= 0xc3) {
        out.push_back(static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f)));
        i += 2;
      } else {
        corrupt("_codecs.encode of a character beyond latin-1");
      }
    }
    return out;
  }

  static json::value decode_long(std::string_view raw) {
    // No bytes means zero, matching encode_long.
    if (raw.empty()) return json::value(std::int64_t{0});
    bool negative = (static_cast<unsigned char>(raw.back()) & 0x80) != 0;
    // Up to eight bytes: start from all ones when negative so missing high bytes sign-extend, then
    // lay each byte into place; ff alone gives -1 and ff 00 gives 255.
    if (raw.size() <= 8) {
      std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        u &= ~(std::uint64_t{0xff} << (8 * i));
        u |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
      }
      return json::value(static_cast<std::int64_t>(u));
    }
    // Beyond 64 bits: unsigned 64-bit when it fits, otherwise a float (as JSON reads it).
    std::size_t significant = raw.size();
    while (significant > 0 && static_cast<unsigned char>(raw[significant - 1]) == (negative ? 0xff : 0x00)) {
      --significant;
    }
    if (!negative && significant <= 8) {
      std::uint64_t u = 0;
      for (std::size_t i = 0; i < significant; ++i) {
        u |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
      }
      return json::value(u);
    }
    // Anything wider is approximated as a double, most significant byte first; a negative value is
    // built from inverted bytes, which give |v| - 1, hence -(d + 1).
    double d = 0;
    for (std::size_t i = raw.size(); i-- > 0;) {
      auto b = static_cast<unsigned char>(raw[i]);
      d = d * 256.0 + static_cast<double>(negative ? static_cast<unsigned char>(~b) : b);
    }
    return json::value(negative ? -(d + 1.0) : d);
  }

  // The stack height at the innermost open MARK, or 0 when none is open.
  std::size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
  void push(NodePtr n) {
    // Every node that is not a Scalar or Bytes is recorded for the destructor to clear.
    if (!std::holds_alternative<Scalar>(n->v) && !std::holds_alternative<Bytes>(n->v)) containers_.push_back(n);
    stack_.push_back(std::move(n));
  }
  void push_scalar(json::value v) { push(std::make_shared<Node>(Node{Scalar{std::move(v)}})); }
  void push_str(std::string_view text) {
    // Text that is not valid UTF-8 is reported as unsupported rather than corrupt.
    if (!internal::is_valid_utf8(text)) throw PickleUnsupportedError("pickled text is not valid UTF-8");
    push_scalar(json::value(json::string_view(text.data(), text.size())));
  }
  NodePtr pop() {
    if (stack_.size() <= base()) corrupt("unexpected MARK or empty stack");
    auto n = std::move(stack_.back());
    stack_.pop_back();
    return n;
  }
  NodePtr top() {
    if (stack_.size() <= base()) corrupt("empty stack");
    return stack_.back();
  }
  std::vector<NodePtr> pop_mark() {
    if (marks_.empty()) corrupt("could not find MARK");
    auto at = marks_.back();
    marks_.pop_back();
    // Takes the items above the mark in stack order and truncates the stack back to the mark.
    std::vector<NodePtr> items(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
    stack_.resize(at);
    return items;
  }
  List& list_at_top() {
    auto* l = std::get_if<List>(&top()->v);
    if (l == nullptr) corrupt("APPEND to something that is not a list");
    return *l;
  }
  Dict& dict_at_top() {
    auto* d = std::get_if<Dict>(&top()->v);
    if (d == nullptr) corrupt("SETITEM on something that is not a dict");
    return *d;
  }
  // A GET of an index never stored is corruption; the node returned is shared, not copied.
  NodePtr memo_get(std::uint64_t index) {
    auto it = memo_.find(index);
    if (it == memo_.end()) corrupt("memo value not found at index " + std::to_string(index));
    return it->second;
  }

  void spend(std::size_t units) {
    // Going over the budget throws, so a small pickle that reuses memoized containers cannot
    // expand into an enormous value.
    if (units > budget_) throw PickleUnsupportedError("pickled value expands beyond the size this library reads");
    budget_ -= units;
  }

  FileValue to_file_value(const NodePtr& root) {
    // Bytes are accepted only as the root; every other root goes through to_json.
    if (const auto* b = std::get_if<Bytes>(&root->v)) return FileValue::bytes(b->data);
    return FileValue(to_json(*root, 0));
  }

  json::value to_json(const Node& n, int depth) {
    // Nesting past 1000 levels is refused so deep input cannot exhaust the native stack during
    // this recursion.
    if (depth > 1000) throw PickleUnsupportedError("pickled value nests deeper than 1000 levels");
    // Each node costs one unit and each text its length, so a memoized list referenced N times is
    // charged N times.
    spend(1);
    if (const auto* s = std::get_if<Scalar>(&n.v)) {
      if (s->value.is_string()) spend(s->value.get_string().size());
      return s->value;
    }
    if (std::holds_alternative<Bytes>(n.v)) {
      throw PickleUnsupportedError("a byte string inside a container cannot be held as a value");
    }
    if (std::holds_alternative<Global>(n.v)) corrupt("a callable is not a value");
    // visiting_ holds the containers on the current path only; meeting one again is a cycle, while
    // a container shared by siblings passes because it leaves the set when its conversion ends.
    if (!visiting_.insert(&n).second) throw PickleUnsupportedError("a container that contains itself");
    json::value out;
    if (const auto* l = std::get_if<List>(&n.v)) {
      json::array a;
      a.reserve(l->items.size());
      for (const auto& i : l->items) a.push_back(to_json(*i, depth + 1));
      out = std::move(a);
    } else if (const auto* t = std::get_if<Tuple>(&n.v)) {
      json::array a;
      a.reserve(t->items.size());
      for (const auto& i : t->items) a.push_back(to_json(*i, depth + 1));
      out = std::move(a);
    } else {
      const auto& d = std::get<Dict>(n.v);
      json::object o;
      for (const auto& [k, v] : d.items) {
        const auto* key = std::get_if<Scalar>(&k->v);
        // JSON objects take only text keys, so integer, None or tuple keys are refused.
        if (key == nullptr || !key->value.is_string()) {
          throw PickleUnsupportedError("a dict key that is not text cannot be held as a value");
        }
        spend(key->value.get_string().size());
        // A key repeated within the dict keeps its last value.
        o.insert_or_assign(key->value.get_string(), to_json(*v, depth + 1));
      }
      out = std::move(o);
    }
    visiting_.erase(&n);
    return out;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  // Units still available to to_json, set from the input size in the constructor.
  std::size_t budget_;
  std::vector<NodePtr> stack_;
  std::vector<std::size_t> marks_;
  // Keyed by index; the nodes are shared with the stack and with containers.
  std::unordered_map<std::uint64_t, NodePtr> memo_;
  std::unordered_set<const Node*> visiting_;
  // Every container pushed, kept so the destructor can break cycles.
  std::vector<NodePtr> containers_;
};

}  // namespace

std::string pickle_dumps(const FileValue& value) {
  // The PROTO 4 header; the body follows without any FRAME opcode.
  std::string out = "\x80\x04";
  if (value.is_bytes()) {
    // Bytes use SHORT_BINBYTES, BINBYTES or BINBYTES8, which the reader turns back into a bytes
    // FileValue; every other value goes through the JSON writer.
    write_text(out, 'C', 'B', '\x8e', value.as_bytes());
  } else {
    write_value(out, value.as_json());
  }
  // STOP ends the pickle; the reader returns whatever is then on top of the stack.
  out.push_back('.');
  return out;
}

// A fresh Reader per call; its destructor runs even when run throws, so cyclic containers are
// released either way.
FileValue pickle_loads(std::string_view data) { return Reader(data).run(); }

}  // namespace tavlo_datastore::data_store::file_system
