#include "tavlo_datastore/data_store/redis/query_translator.hpp"

#include <cctype>
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::redis {

namespace json = boost::json;
using core::filters::FilterCondition;

// ---- descriptions ----

json::object FieldDescription::to_json() const {
  return json::object{{std::string(constants::FIELD_CONFIG_NAME), name}, {std::string(constants::FIELD_CONFIG_TYPE), type}};
}

FieldDescription FieldDescription::from_json(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) {
    throw DatastoreTypeError("Filterable field description must be a dict. Pass a value of the supported type and retry.");
  }
  FieldDescription out;
  if (const json::value* n = object->if_contains(constants::FIELD_CONFIG_NAME); n != nullptr && !n->is_null()) {
    if (!n->is_string()) {
      throw DatastoreTypeError("Filterable field name must be a string. Pass a value of the supported type and retry.");
    }
    out.name = std::string(n->get_string());
  }
  if (const json::value* t = object->if_contains(constants::FIELD_CONFIG_TYPE); t != nullptr && !t->is_null()) {
    if (!t->is_string()) {
      throw DatastoreTypeError("Filterable field type must be a string. Pass a value of the supported type and retry.");
    }
    out.type = std::string(t->get_string());
  }
  return out;
}

json::array to_json(const FieldDescriptions& fields) {
  json::array out;
  for (const FieldDescription& f : fields) out.push_back(f.to_json());
  return out;
}

FieldDescriptions field_descriptions_from_json(const json::value& value) {
  if (value.is_null()) return {};
  const json::array* array = value.if_array();
  if (array == nullptr) {
    throw DatastoreTypeError("Filterable fields must be a list. Pass a value of the supported type and retry.");
  }
  FieldDescriptions out;
  for (const json::value& v : *array) out.push_back(FieldDescription::from_json(v));
  return out;
}

namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::optional<std::string> get_filterable_field_type(std::string_view field_name, const FieldDescriptions& fields) {
  const std::string prefixed = "metadata." + std::string(field_name);
  for (const FieldDescription& f : fields) {
    if (f.name == field_name || f.name == prefixed) return lower_ascii(f.type);
  }
  return std::nullopt;
}

// ---- escaping and text forms ----

std::string sanitize_string(std::string_view value, bool escape_spaces) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (REDIS_SPECIAL_CHARS.find(c) != std::string_view::npos || (escape_spaces && c == ' ')) out += '\\';
    out += c;
  }
  return out;
}

std::string sanitize_key(std::string_view key) { return sanitize_string(key, true); }

std::string text_form(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: return std::string(value.get_string());
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: return internal::py_float_repr(value.get_double());
    case json::kind::bool_: return value.get_bool() ? "True" : "False";
    case json::kind::null: return "None";
    default: return internal::py_str(value);
  }
}

std::string sanitize_value(const json::value& value) { return sanitize_string(text_form(value), false); }

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_ascii_punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::isalnum(u) == 0;
}

// A control character that no query can carry (white space can, escaped).
bool is_unwritable(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 || u == 0x7F) && !is_ascii_space(c);
}

// escape_term, leaving white space as it is when `keep_spaces`.
std::string escape_literal(std::string_view text, bool keep_spaces) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (is_unwritable(c)) {
      throw DatastoreValueError("Filter value " + internal::py_repr(json::value(json::string(text))) +
                                " holds a control character, which a Redis search query cannot carry. Correct the "
                                "value and retry.");
    }
    if (is_ascii_punctuation(c) || (!keep_spaces && is_ascii_space(c))) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string escape_term(std::string_view text) { return escape_literal(text, false); }

namespace {

bool is_number(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// ---- pieces of query text ----

struct Piece {
  enum class Kind { TEXT, EVERYTHING, NOTHING };
  Kind kind = Kind::TEXT;
  std::string text{};
  // Put in parentheses when it becomes a member of a tree (a tree, or a clause of
  // several terms).
  bool group = false;

  static Piece everything() { return Piece{Kind::EVERYTHING, {}, false}; }
  static Piece nothing() { return Piece{Kind::NOTHING, {}, false}; }
  static Piece of(std::string text, bool group = false) { return Piece{Kind::TEXT, std::move(text), group}; }
};

// A tag inside {...} as the index holds it: without leading and trailing white space
// (the index trims its tags), escaped by escape_term. Empty when nothing is left.
std::string tag_escape(std::string_view tag) {
  while (!tag.empty() && is_ascii_space(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && is_ascii_space(tag.back())) tag.remove_suffix(1);
  return escape_term(tag);
}

std::string member_text(const Piece& p) { return p.group ? "(" + p.text + ")" : p.text; }

Piece negate(Piece p) {
  switch (p.kind) {
    case Piece::Kind::EVERYTHING: return Piece::nothing();
    case Piece::Kind::NOTHING: return Piece::everything();
    case Piece::Kind::TEXT: break;
  }
  if (!p.group && !p.text.empty() && p.text.front() == '@') return Piece::of("-" + p.text);
  return Piece::of("-(" + p.text + ")");
}

// Pieces that must all hold (space) or any of which may hold (" | ").
Piece join(std::vector<Piece> parts, bool all) {
  const Piece::Kind absorbing = all ? Piece::Kind::NOTHING : Piece::Kind::EVERYTHING;
  const Piece::Kind neutral = all ? Piece::Kind::EVERYTHING : Piece::Kind::NOTHING;
  std::vector<Piece> kept;
  for (Piece& p : parts) {
    if (p.kind == absorbing) return all ? Piece::nothing() : Piece::everything();
    if (p.kind != neutral) kept.push_back(std::move(p));
  }
  if (kept.empty()) return all ? Piece::everything() : Piece::nothing();
  if (kept.size() == 1) return std::move(kept.front());
  std::string text;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) text += all ? " " : " | ";
    text += member_text(kept[i]);
  }
  return Piece::of(std::move(text), true);
}

// ---- values in the forms the hash holds them ----

// Every text under which a TAG or TEXT field may hold a value equal to `v` (Python
// equality: 1 == 1.0 == True): a boolean alone is stored "1"/"0", inside a list
// "True"/"False"; numbers in their text form.
std::vector<std::string> stored_forms(const json::value& v) {
  std::vector<std::string> out;
  auto add = [&out](std::string s) {
    for (const std::string& t : out) {
      if (t == s) return;
    }
    out.push_back(std::move(s));
  };
  if (v.is_bool()) {
    add(v.get_bool() ? "1" : "0");
    add(v.get_bool() ? "True" : "False");
    return out;
  }
  if (is_number(v)) {
    add(text_form(v));
    const double d = v.to_number<double>();
    if (v.is_double() && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
      add(std::to_string(static_cast<std::int64_t>(d)));
    }
    if ((v.is_int64() || v.is_uint64()) && std::fabs(d) < 9007199254740992.0) {
      add(internal::py_float_repr(d));
    }
    if (d == 1.0) add("True");
    if (d == 0.0) add("False");
    return out;
  }
  add(text_form(v));
  return out;
}

// The words of a text as a TEXT field indexes them: split at white space and at every
// ASCII punctuation character but "_"; a backslash keeps the printable character after
// it in the word.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && !is_ascii_space(text[i + 1]) && !is_unwritable(text[i + 1])) {
      current += text[++i];
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    const bool separator = u <= 0x20 || u == 0x7F || (u < 0x80 && std::ispunct(u) && c != '_');
    if (separator) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The search module's default stop words: never indexed, and dropped from queries (a
// clause of stop words only would then constrain nothing).
bool is_stop_word(const std::string& word) {
  static const std::set<std::string> stop_words = {
      "a",    "is",   "the",   "an",   "and",  "are",   "as",    "at",   "be",    "but",  "by",
      "for",  "if",   "in",    "into", "it",   "no",    "not",   "of",   "on",    "or",   "such",
      "that", "their", "then", "there", "these", "they", "this", "to",   "was",   "will", "with"};
  if (word.size() > 5) return false;
  std::string lower = word;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return stop_words.contains(lower);
}

// The indexed words of a text: its words but the stop words.
std::vector<std::string> indexed_words_of(std::string_view text) {
  std::vector<std::string> words = words_of(text);
  std::erase_if(words, is_stop_word);
  return words;
}

// One text as a TEXT query: a term, a quoted phrase, or none for a text without indexed
// words (which no document can match). A phrase carries its words as they are (a
// backslash inside quotes is literal); a word holding punctuation (kept by a backslash
// in the text) cannot stand in one, and then the words are all required instead. An
// index made with STOPWORDS 0 indexes the stop words too: then they are kept.
std::optional<std::string> text_term(std::string_view text, bool drop_stop_words = true) {
  std::vector<std::string> words = drop_stop_words ? indexed_words_of(text) : words_of(text);
  if (words.empty()) return std::nullopt;
  if (words.size() == 1) return escape_term(words.front());
  const bool phrase_safe = std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return std::none_of(w.begin(), w.end(), [](char c) { return is_ascii_punctuation(c) && c != '_'; });
  });
  if (!phrase_safe) {
    std::string all = "(";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) all += ' ';
      all += escape_term(words[i]);
    }
    return all + ")";
  }
  std::string phrase = "\"";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) phrase += ' ';
    phrase += words[i];
  }
  return phrase + "\"";
}

// Whether a word holds a character beyond U+FFFF. The search module keeps such a
// word, and matches it as a whole term, but no infix or fuzzy pattern reaches it.
bool beyond_bmp(std::string_view word) {
  const std::u32string chars = internal::utf8_to_u32(word);
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c > 0xFFFF; });
}

// The infix pattern *word*, or the refusal (`refused` opens its message) of a word the
// search module cannot answer that way: one character (never expanded, and U+10000,
// U+20000 and the like alone abort the server), or a word holding a character beyond
// U+FFFF (never matched). Lengths are in characters, not bytes.
std::string infix_pattern(std::string_view word, const std::string& refused) {
  if (internal::code_point_count(word) < 2) {
    throw DatastoreValueError(refused + "a word of at least two characters: the search index does not match one "
                                        "character inside words. Correct the value and retry.");
  }
  if (beyond_bmp(word)) {
    throw DatastoreValueError(refused + "a word without characters beyond U+FFFF: the search index matches a word "
                                        "holding one only whole, never inside it. Correct the value and retry.");
  }
  return "*" + escape_term(word) + "*";
}

}  // namespace

std::optional<std::string> text_phrase(std::string_view text, bool drop_stop_words) {
  return text_term(text, drop_stop_words);
}

std::optional<std::string> fuzzy_terms(std::string_view text, std::int64_t max_distance) {
  std::vector<std::string> words = indexed_words_of(text);
  if (words.empty()) words = words_of(text);  // stop words only: kept, nothing else is left
  if (words.empty()) return std::nullopt;
  const std::string affix(static_cast<std::size_t>(std::max<std::int64_t>(max_distance, 0)), '%');
  std::string terms;
  for (const std::string& word : words) {
    if (!terms.empty()) terms += ' ';
    // A word the fuzzy pattern cannot reach is matched whole.
    const std::string around = beyond_bmp(word) ? std::string() : affix;
    terms += around + escape_term(word) + around;
  }
  return words.size() == 1 ? terms : "(" + terms + ")";
}

namespace {

enum class Type { TAG, NUMERIC, TEXT, UNKNOWN };

// The number of a value on a NUMERIC field (a boolean is stored 1 or 0), or none (NaN
// equals no number).
std::optional<std::string> numeric_text(const json::value& v) {
  if (v.is_bool()) return std::string(v.get_bool() ? "1" : "0");
  if (is_number(v) && !std::isnan(v.to_number<double>())) return text_form(v);
  return std::nullopt;
}

class ClauseWriter {
 public:
  ClauseWriter(const FilterClause& clause, const FieldGetter& getter, bool complete)
      : clause_(clause), getter_(getter), complete_(complete) {
    std::string normalized = clause.key();
    for (char& c : normalized) {
      if (c == '.') c = '_';
    }
    field_ = sanitize_key(normalized);
  }

  Piece write() {
    const FilterOperator op = clause_.op();
    const json::value& value = clause_.value();
    if (op == FilterOperator::EXISTS) {
      throw DatastoreNotImplementedError(
          "Operator 'exists' is not supported by Redis because RediSearch FT.SEARCH query syntax has no "
          "backend-agnostic field-existence predicate for indexed hash fields. Use a datastore or option that "
          "supports it.");
    }
    if (value.is_null()) {
      throw DatastoreValueError("Filter value cannot be None for operator " + std::string(to_string(op)) +
                                ". Correct the value and retry.");
    }
    switch (op) {
      case FilterOperator::EQ:
      case FilterOperator::NE:
      case FilterOperator::GT:
      case FilterOperator::LT:
      case FilterOperator::GTE:
      case FilterOperator::LTE: return comparison(op, value);
      case FilterOperator::IN:
      case FilterOperator::NIN:
      case FilterOperator::ANY:
      case FilterOperator::ALL:
      case FilterOperator::ARRAY_CONTAINS: return array(op, value);
      case FilterOperator::FUZZY:
        throw DatastoreNotImplementedError(
            "Operator 'fuzzy' is not supported by Redis. Consider using TEXT_CONTAINS for substring matching or "
            "implement fuzzy logic at the application layer. Use a datastore or option that supports it.");
      default: return text_contains(value);
    }
  }

 private:
  // The field's type: "content" is TEXT and "id" TAG in every index of the library;
  // other fields as the filterable fields say.
  Type field_type(std::optional<std::string>& declared) {
    const std::string& key = clause_.key();
    if (key == "content") {
      declared = "text";
    } else if (key == "id") {
      declared = "tag";
    } else {
      const FieldDescriptions fields = getter_ ? getter_() : FieldDescriptions{};
      if (complete_) require_index_field(fields);
      declared = get_filterable_field_type(key, fields);
      if (!declared) {
        // A name read back from an index has lost its dots ("metadata.a_b" for the
        // key a.b): the index field name decides.
        std::string field = key.starts_with("metadata.") ? key : "metadata." + key;
        std::replace(field.begin(), field.end(), '.', '_');
        for (const FieldDescription& f : fields) {
          std::string name = f.name;
          std::replace(name.begin(), name.end(), '.', '_');
          if (name == field) {
            declared = lower_ascii(f.type);
            break;
          }
        }
      }
    }
    if (!declared) return Type::UNKNOWN;
    if (*declared == "tag") return Type::TAG;
    if (*declared == "numeric") return Type::NUMERIC;
    if (*declared == "text") return Type::TEXT;
    return Type::UNKNOWN;
  }

  // Refuses a clause on a field the index does not hold: the search module answers
  // nothing for it, silently (and its negation every document).
  void require_index_field(const FieldDescriptions& fields) const {
    const std::string& key = clause_.key();
    const auto same_field = [&key](const FieldDescription& f) {
      return f.name.size() == key.size() && std::equal(key.begin(), key.end(), f.name.begin(), [](char a, char b) {
               return a == b || ((a == '.' || a == '_') && (b == '.' || b == '_'));
             });
    };
    if (std::any_of(fields.begin(), fields.end(), same_field)) return;
    std::string names = "id, content";
    for (const FieldDescription& f : fields) names += ", " + f.name;
    throw DatastoreValueError("Filter field " + internal::py_repr(json::value(json::string(clause_.key()))) +
                              " is not a field of the Redis search index, whose fields are: " + names +
                              ". Filter on one of them, or declare the field (filterable_fields) when the index is "
                              "created, then retry.");
  }

  Piece at(std::string body, bool group = false) const { return Piece::of("@" + field_ + ":" + body, group); }

  // ---- equality of one value, by type ----

  Piece equals(Type type, const json::value& v) const {
    if (v.is_array() || v.is_object()) return Piece::nothing();
    switch (type) {
      case Type::TAG: return tag_match(stored_forms(v));
      case Type::NUMERIC: {
        std::optional<std::string> n = numeric_text(v);
        if (!n) return Piece::nothing();
        return at("[" + *n + " " + *n + "]");
      }
      case Type::TEXT: return text_match(stored_forms(v));
      default: break;
    }
    if (v.is_bool()) return at(std::string(v.get_bool() ? constants::BOOL_TRUE_STR : constants::BOOL_FALSE_STR));
    if (is_number(v)) {
      std::optional<std::string> n = numeric_text(v);
      if (!n) return Piece::nothing();
      return at("[" + *n + " " + *n + "]");
    }
    std::optional<std::string> words = unknown_literal(v);
    if (!words) return Piece::nothing();
    return at(std::move(*words));
  }

  // A value on a field of unknown type: escaped but for its white space, which
  // separates words kept inside parentheses; none when it holds only white space.
  static std::optional<std::string> unknown_literal(const json::value& v) {
    const std::string text = text_form(v);
    if (std::all_of(text.begin(), text.end(), is_ascii_space)) return std::nullopt;
    std::string escaped = escape_literal(text, true);
    if (std::any_of(text.begin(), text.end(), is_ascii_space)) return "(" + escaped + ")";
    return escaped;
  }

  // A TAG field holds a text as the tags between its commas (the separator), each
  // trimmed: a form with commas matches the documents holding each of its parts; a
  // form that leaves no tag matches nothing.
  Piece tag_match(const std::vector<std::string>& forms) const {
    std::string body;
    std::vector<Piece> split;
    for (const std::string& f : forms) {
      if (f.find(',') == std::string::npos) {
        std::string tag = tag_escape(f);
        if (tag.empty()) continue;
        if (!body.empty()) body += " | ";
        body += tag;
        continue;
      }
      std::vector<Piece> parts;
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = f.find(',', start);
        const std::string tag =
            tag_escape(std::string_view(f).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!tag.empty()) parts.push_back(at("{" + tag + "}"));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (!parts.empty()) split.push_back(join(std::move(parts), true));
    }
    if (!body.empty()) split.insert(split.begin(), at("{" + body + "}"));
    return join(std::move(split), false);
  }

  Piece text_match(const std::vector<std::string>& forms) const {
    std::vector<std::string> terms;
    for (const std::string& f : forms) {
      if (std::optional<std::string> t = text_term(f)) {
        bool seen = false;
        for (const std::string& x : terms) seen = seen || x == *t;
        if (!seen) terms.push_back(std::move(*t));
      }
    }
    if (terms.empty()) return Piece::nothing();
    if (terms.size() == 1) return at(terms.front());
    std::string body = "(";
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i) body += "|";
      body += terms[i];
    }
    return at(body + ")");
  }

  // ---- EQ, NE, GT, LT, GTE, LTE ----

  Piece comparison(FilterOperator op, const json::value& v) {
    std::optional<std::string> declared;
    const Type type = field_type(declared);
    const std::string op_text(to_string(op));
    if (op == FilterOperator::EQ) return equals(type, v);
    if (op == FilterOperator::NE) return negate(equals(type, v));
    if (v.is_bool()) {
      throw DatastoreTypeError("Operator " + op_text + " cannot be used with boolean values. Use EQ or NE instead.");
    }
    if (declared && *declared != "numeric") {
      const std::string upper = upper_ascii(*declared);
      throw DatastoreValueError("Operator " + op_text + " can only be used with NUMERIC fields, but field '" +
                                clause_.key() + "' is of type " + upper + ". Use EQ or NE for " + upper +
                                " fields instead.");
    }
    if (!is_number(v)) {
      throw DatastoreTypeError("Operator " + op_text + " requires numeric value. Provide the missing value and retry.");
    }
    if (std::isnan(v.to_number<double>())) return Piece::nothing();  // NaN is ordered with nothing
    const std::string n = text_form(v);
    switch (op) {
      case FilterOperator::GT: return at("[(" + n + " +inf]");
      case FilterOperator::LT: return at("[-inf (" + n + "]");
      case FilterOperator::GTE: return at("[" + n + " +inf]");
      default: return at("[-inf " + n + "]");
    }
  }

  // ---- IN, NIN, ANY, ALL, ARRAY_CONTAINS ----

  Piece any_of(Type type, const json::array& values) const {
    switch (type) {
      case Type::TAG: {
        std::vector<std::string> forms;
        for (const json::value& v : values) {
          if (v.is_array() || v.is_object()) continue;
          for (std::string& f : stored_forms(v)) {
            bool seen = false;
            for (const std::string& x : forms) seen = seen || x == f;
            if (!seen) forms.push_back(std::move(f));
          }
        }
        return tag_match(forms);
      }
      case Type::TEXT: {
        std::vector<std::string> forms;
        for (const json::value& v : values) {
          if (v.is_array() || v.is_object()) continue;
          for (std::string& f : stored_forms(v)) forms.push_back(std::move(f));
        }
        return text_match(forms);
      }
      case Type::NUMERIC: {
        std::vector<Piece> ranges;
        std::vector<std::string> seen;
        for (const json::value& v : values) {
          std::optional<std::string> n = numeric_text(v);
          if (!n) continue;
          bool dup = false;
          for (const std::string& s : seen) dup = dup || s == *n;
          if (dup) continue;
          seen.push_back(*n);
          ranges.push_back(at("[" + *n + " " + *n + "]"));
        }
        return join(std::move(ranges), false);
      }
      case Type::UNKNOWN: break;
    }
    std::string body;
    for (const json::value& v : values) {
      if (v.is_number() && !numeric_text(v)) continue;
      std::optional<std::string> text = unknown_literal(v);
      if (!text) continue;
      if (!body.empty()) body += "|";
      body += *text;
    }
    if (body.empty()) return Piece::nothing();
    return at("(" + body + ")");
  }

  Piece contains(Type type, const json::value& v) const {
    if (type != Type::UNKNOWN) return equals(type, v);
    const std::string text = text_form(v);
    if (std::all_of(text.begin(), text.end(), is_ascii_space)) return Piece::nothing();
    return at("{" + escape_literal(text, true) + "}");
  }

  Piece array(FilterOperator op, const json::value& v) {
    std::optional<std::string> declared;
    const Type type = field_type(declared);
    if (op == FilterOperator::ARRAY_CONTAINS) return contains(type, v);
    const json::array* list = v.if_array();
    if (list == nullptr) {
      const char* name = op == FilterOperator::IN    ? "IN"
                         : op == FilterOperator::NIN ? "NIN"
                         : op == FilterOperator::ANY ? "ANY"
                                                     : "ALL";
      throw DatastoreTypeError(std::string("Operator ") + name + " requires list value. Provide the missing value and retry.");
    }
    switch (op) {
      case FilterOperator::IN:
      case FilterOperator::ANY: return any_of(type, *list);
      case FilterOperator::NIN: return negate(any_of(type, *list));
      default: {
        std::vector<Piece> parts;
        for (const json::value& e : *list) parts.push_back(contains(type, e));
        return join(std::move(parts), true);
      }
    }
  }

  // ---- TEXT_CONTAINS ----

  Piece text_contains(const json::value& v) {
    if (!v.is_string()) {
      throw DatastoreTypeError("TEXT_CONTAINS operator requires string value. Provide the missing value and retry.");
    }
    std::optional<std::string> declared;
    const Type type = field_type(declared);
    const std::string_view text = v.get_string();
    if (text.empty()) return Piece::everything();
    switch (type) {
      case Type::TAG:
        throw DatastoreValueError("Operator " + std::string(to_string(FilterOperator::TEXT_CONTAINS)) +
                                  " can only be used with TEXT fields, but field '" + clause_.key() +
                                  "' is of type TAG. Use EQ, NE, IN or NIN for TAG fields instead.");
      case Type::NUMERIC: return Piece::nothing();
      case Type::TEXT: {
        const std::string refused = "Operator " + std::string(to_string(FilterOperator::TEXT_CONTAINS)) +
                                    " on the TEXT field '" + clause_.key() + "' needs ";
        if (words_of(text).empty()) {
          throw DatastoreValueError(refused + "a word: the search index keeps no punctuation or white space. "
                                              "Correct the value and retry.");
        }
        std::vector<std::string> words = indexed_words_of(text);
        if (words.empty()) return Piece::nothing();
        if (words.size() == 1) return at(infix_pattern(words.front(), refused));
        return at(*text_term(text));
      }
      case Type::UNKNOWN: break;
    }
    return at(infix_pattern(text, "Operator " + std::string(to_string(FilterOperator::TEXT_CONTAINS)) +
                                      " on the field '" + clause_.key() + "' needs "));
  }

  const FilterClause& clause_;
  const FieldGetter& getter_;
  bool complete_;
  std::string field_;
};

struct PieceTranslator {
  const FieldGetter* getter;
  bool complete;

  Piece leaf(const FilterClause& clause) { return ClauseWriter(clause, *getter, complete).write(); }

  Piece combine(FilterCondition condition, std::vector<Piece> parts) {
    switch (condition) {
      case FilterCondition::AND: return as_tree(join(std::move(parts), true));
      case FilterCondition::OR: return as_tree(join(std::move(parts), false));
      case FilterCondition::NOT: {
        Piece operand = std::move(parts.front());
        if (operand.kind != Piece::Kind::TEXT) return negate(std::move(operand));
        return Piece::of("-(" + member_text(operand) + ")", true);
      }
    }
    return Piece::everything();
  }

  // A tree is put in parentheses as a member of another.
  static Piece as_tree(Piece p) {
    if (p.kind == Piece::Kind::TEXT) p.group = true;
    return p;
  }
};

QueryWalk to_query_walk(core::filters::FilterWalk<Piece> walk) {
  if (walk.constrains_nothing()) return QueryWalk::everything();
  if (walk.matches_nothing()) return QueryWalk::nothing();
  Piece piece = *std::move(walk).translation();
  switch (piece.kind) {
    case Piece::Kind::EVERYTHING: return QueryWalk::everything();
    case Piece::Kind::NOTHING: return QueryWalk::nothing();
    case Piece::Kind::TEXT: break;
  }
  return QueryWalk::translated(std::move(piece.text));
}

}  // namespace

RedisQueryTranslator::RedisQueryTranslator(FieldGetter get_filterable_fields, bool fields_complete)
    : get_filterable_fields_(std::move(get_filterable_fields)), fields_complete_(fields_complete) {}

QueryWalk RedisQueryTranslator::walk(const std::optional<QueryFilter>& filters,
                                     const core::filters::QueryFeatureSupport* features,
                                     std::string_view operation) const {
  core::filters::WalkOptions options{.features = features, .operation = operation};
  return to_query_walk(core::filters::walk_filters(filters, PieceTranslator{&get_filterable_fields_, fields_complete_}, options));
}

QueryWalk RedisQueryTranslator::walk(const FilterInput& filters, const core::filters::QueryFeatureSupport* features,
                                     std::string_view operation) const {
  core::filters::WalkOptions options{.features = features, .operation = operation};
  return to_query_walk(core::filters::walk_filters(filters, PieceTranslator{&get_filterable_fields_, fields_complete_}, options));
}

std::optional<std::string> RedisQueryTranslator::translate(const std::optional<QueryFilter>& filters) const {
  QueryWalk w = walk(filters);
  if (w.constrains_nothing()) return std::nullopt;
  if (w.matches_nothing()) return std::string(MATCH_NOTHING_QUERY);
  return *std::move(w).translation();
}

std::string RedisQueryTranslator::translate_clause(const FilterClause& clause) const {
  QueryWalk w = walk(FilterInput(clause));
  if (w.constrains_nothing()) return "*";
  if (w.matches_nothing()) return std::string(MATCH_NOTHING_QUERY);
  return *std::move(w).translation();
}

}  // namespace tavlo_datastore::data_store::redis
