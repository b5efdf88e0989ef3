/*
 * Turns a filter tree into a Cypher WHERE expression with bound parameters, and writes names into
 * statement text either bare or between backticks. Translator::translate hands a fresh Walk to
 * walk_filters, which calls Walk::leaf for each clause and Walk::combine for each group. Each Part
 * carries its expression text and pointers to the clause values it binds. translate then copies
 * those values into the parameter object while the caller's filter tree is still alive. The name
 * rules (is_plain_name, is_quotable) are shared by append_name and by Walk::leaf, so property keys
 * and other names are checked the same way.
 */
#include "tavlo_datastore/core/filters/cypher.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::core::filters::cypher {

namespace json = boost::json;

namespace {

// ASCII-only test for a bare name: a letter or underscore first, then letters, digits or
// underscores. Any byte at or above 0x80 sends the name to the quoted form, whatever the locale's
// isalpha says about it.
bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  const auto head = static_cast<unsigned char>(name.front());
  if (!(std::isalpha(head) != 0 || head == '_') || head >= 0x80) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || !(std::isalnum(c) != 0 || c == '_')) return false;
  }
  return true;
}

// C0 controls plus DEL and the C1 range.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// A name that can stand between backticks: not empty, UTF-8, no control character and
// no backslash.
bool is_quotable(std::string_view name) {
  if (name.empty()) return false;
  // Decodes one code point per step and advances by the width the decoder reports. An invalid
  // sequence fails at once, as does a control character or a backslash anywhere in the name.
  for (std::size_t at = 0; at < name.size();) {
    char32_t cp = 0;
    bool valid = false;
    at += internal::decode_utf8(name, at, cp, valid);
    if (!valid || is_control(cp) || cp == U'\\') return false;
  }
  return true;
}

// A clause that has no Cypher form refuses the whole filter: leaving it out of its group
// would widen an AND (a count, delete or update by the filter would reach entities it
// excludes) and negate the wrong thing under NOT.
[[noreturn]] void refuse(const FilterClause& clause, std::string_view reason) {
  throw DatastoreValueError("Cannot translate the filter clause on " + internal::py_repr(clause.key()) +
                            " with operator '" + std::string(to_string(clause.op())) + "' to Cypher: " +
                            std::string(reason) + ". Correct the filter and retry.");
}

// One part of a translation: the expression and the parameters it binds.
struct Part {
  std::string expr;
  std::vector<std::pair<std::string, const json::value*>> params;
};

// Per-translation state: a parameter counter plus references to the Translator's alias, store name
// and backtick flag. The Walk must not outlive the Translator it was built from.
class Walk {
 public:
  Walk(const std::string& alias, const std::string& store_name, bool backticks_in_names)
      : alias_(alias), store_name_(store_name), backticks_in_names_(backticks_in_names) {}

  Part leaf(const FilterClause& clause) {
    const std::string& key = clause.key();
    if (key == LABEL_KEY) return label_part(clause);
    std::string_view name = key;
    // Only one prefix is removed, so "properties.properties.x" addresses the property
    // "properties.x". A key without the prefix is used as it stands.
    if (name.starts_with(PROPERTY_PREFIX)) name.remove_prefix(PROPERTY_PREFIX.size());
    if (name.empty()) refuse(clause, "the property name is empty");
    if (!is_quotable(name)) {
      refuse(clause, "a property name must not hold control characters, backslashes or bytes that are not UTF-8");
    }
    // Backticks are doubled by append_name, but a store that cannot read that escape refuses any
    // name that contains one.
    if (!backticks_in_names_ && name.find('`') != std::string_view::npos) {
      refuse(clause, store_name_ + " cannot quote a property name that holds a backtick");
    }
    return property_part(clause, name);
  }

  // Parameters are concatenated in member order, so the numbering stays aligned with the text. NOT
  // joins its members with AND inside "NOT (...)".
  Part combine(FilterCondition condition, std::vector<Part> parts) {
    Part out;
    std::vector<std::string> texts;
    for (Part& part : parts) {
      texts.push_back(std::move(part.expr));
      for (auto& param : part.params) out.params.push_back(std::move(param));
    }
    switch (condition) {
      case FilterCondition::AND: out.expr = join(texts, " AND "); break;
      case FilterCondition::OR: out.expr = join(texts, " OR "); break;
      case FilterCondition::NOT: out.expr = "NOT (" + join(texts, " AND ") + ")"; break;
    }
    return out;
  }

 private:
  static std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    // A single member is written without parentheses: AND over [a] gives "a". Two or more members
    // are wrapped, so AND over [a, b, c] gives "(a AND b AND c)".
    if (texts.size() == 1) return texts.front();
    std::string out = "(";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += separator;
      out += texts[i];
    }
    out += ")";
    return out;
  }

  // Appended rather than "p" + text: g++ 12 at -O2 warns (-Wstringop-overflow) on
  // inserting before a temporary string.
  std::string next_param() {
    std::string name = "p";
    // Numbers run from p0 within one Walk, and each translate call builds a fresh Walk, so names
    // never carry over between calls.
    name += std::to_string(counter_++);
    return name;
  }

  Part property_part(const FilterClause& clause, std::string_view name) {
    const std::string param = next_param();
    const std::string p = "$" + param;
    // The alias is written bare; the Translator constructor has already checked it against
    // IDENTIFIER_PATTERN. A key of "a b" under alias n gives n.`a b`.
    std::string column = alias_ + ".";
    append_name(column, name, "property key");
    std::string expr;
    const bool list_value = clause.value().is_array();
    switch (clause.op()) {
      case FilterOperator::EQ: expr = column + " = " + p; break;
      case FilterOperator::NE: expr = column + " <> " + p; break;
      case FilterOperator::GT: expr = column + " > " + p; break;
      case FilterOperator::GTE: expr = column + " >= " + p; break;
      case FilterOperator::LT: expr = column + " < " + p; break;
      case FilterOperator::LTE: expr = column + " <= " + p; break;
      case FilterOperator::IN: expr = column + " IN " + p; break;
      case FilterOperator::NIN: expr = "NOT " + column + " IN " + p; break;
      case FilterOperator::TEXT_CONTAINS: expr = column + " CONTAINS " + p; break;
      // The operands are reversed: the bound value must be an element of the stored list.
      case FilterOperator::ARRAY_CONTAINS: expr = p + " IN " + column; break;
      // A list value asks for elements in common (ANY) or for every listed value
      // (ALL); comparing each element with the whole list would never match.
      case FilterOperator::ANY:
        // With tags = ["x", "y"] and the value ["y", "z"], the list form matches because the lists
        // share "y".
        expr = list_value ? "any(__x IN " + column + " WHERE __x IN " + p + ")"
                          : "any(__x IN " + column + " WHERE __x = " + p + ")";
        break;
      case FilterOperator::ALL:
        // The list form checks that every bound element is present in the property, so ["x"]
        // matches the property ["x", "y"] but ["x", "z"] does not.
        expr = list_value ? "all(__x IN " + p + " WHERE __x IN " + column + ")"
                          : "all(__x IN " + column + " WHERE __x = " + p + ")";
        break;
      case FilterOperator::FUZZY:
        throw DatastoreNotImplementedError(
            "Operator 'fuzzy' is not supported by " + store_name_ +
            ". Consider using TEXT_CONTAINS for substring matching or implement fuzzy logic at the application "
            "layer. Use a datastore or option that supports it.");
      // refuse never returns, so control cannot fall through to the return with an empty
      // expression.
      case FilterOperator::EXISTS: refuse(clause, "a property's existence has no predicate in this translator");
    }
    // Stores a pointer to the clause's own value rather than a copy; translate dereferences it
    // before the filter tree goes out of scope.
    return Part{.expr = std::move(expr), .params = {{param, &clause.value()}}};
  }

  Part label_part(const FilterClause& clause) {
    const std::string param = next_param();
    const std::string p = "$" + param;
    const std::string labels = "labels(" + alias_ + ")";
    std::string expr;
    switch (clause.op()) {
      case FilterOperator::EQ: expr = p + " IN " + labels; break;
      case FilterOperator::NE: expr = "NOT " + p + " IN " + labels; break;
      case FilterOperator::IN: expr = "any(__l IN " + p + " WHERE __l IN " + labels + ")"; break;
      case FilterOperator::NIN: expr = "NOT any(__l IN " + p + " WHERE __l IN " + labels + ")"; break;
      // Any other operator on the label key refuses the whole filter.
      default: refuse(clause, "the key 'label' takes only the operators ==, !=, in and nin");
    }
    return Part{.expr = std::move(expr), .params = {{param, &clause.value()}}};
  }

  const std::string& alias_;
  const std::string& store_name_;
  bool backticks_in_names_;
  // Signed 64-bit counter, starting at zero for each Walk.
  std::int64_t counter_ = 0;
};

}  // namespace

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto head = static_cast<unsigned char>(text.front());
  // The first character must be an ASCII letter or underscore. Later characters may be any code
  // point that internal::is_word_char accepts, so this admits more than is_plain_name does.
  if (head >= 0x80 || !(std::isalpha(head) != 0 || head == '_')) return false;
  std::size_t at = 1;
  while (at < text.size()) {
    char32_t cp = 0;
    bool valid = false;
    at += internal::decode_utf8(text, at, cp, valid);
    if (!valid || !internal::is_word_char(cp)) return false;
  }
  return true;
}

void append_name(std::string& out, std::string_view name, std::string_view what) {
  // A bare name needs no further checks, because is_plain_name admits only ASCII letters, digits
  // and underscores.
  if (is_plain_name(name)) {
    out += name;
    return;
  }
  if (!is_quotable(name)) {
    throw DatastoreValueError("Invalid Cypher " + std::string(what) + ": " + internal::py_repr(name) +
                              ". Names must not be empty or hold control characters or backslashes. Correct the "
                              "value and retry.");
  }
  out += '`';
  for (const char ch : name) {
    // Backticks are doubled inside the quotes: a`b is written as `a``b`.
    if (ch == '`') out += '`';
    out += ch;
  }
  out += '`';
}

std::string quote_name(std::string_view name, std::string_view what) {
  std::string out;
  append_name(out, name, what);
  return out;
}

Translator::Translator(std::string alias, std::string store_name, bool backticks_in_names)
    : alias_(std::move(alias)), store_name_(std::move(store_name)), backticks_in_names_(backticks_in_names) {
  // The alias is later concatenated into expressions without quoting, so it is checked once here.
  if (!is_identifier(alias_)) {
    throw DatastoreValueError("Invalid Cypher alias: " + internal::py_repr(alias_) + ". Must match " +
                              std::string(IDENTIFIER_PATTERN) + ". Correct the value and retry.");
  }
}

Translation Translator::translate(const std::optional<FilterInput>& filters) const {
  // The Walk borrows this Translator's members by reference and lives only for this call.
  FilterWalk<Part> walk = walk_filters(filters, Walk(alias_, store_name_, backticks_in_names_));
  Translation out;
  if (walk.constrains_nothing()) return out;
  if (walk.matches_nothing()) {
    out.outcome = Translation::Outcome::NOTHING;
    // The literal false lets the caller keep a WHERE clause even when the filter can match
    // nothing.
    out.where_clause = "false";
    return out;
  }
  Part part = *std::move(walk).translation();
  out.outcome = Translation::Outcome::TRANSLATED;
  out.where_clause = std::move(part.expr);
  // Copies each bound value from the filter tree into params. A repeated name would overwrite the
  // earlier entry, but counter_ issues unique names.
  for (auto& [name, value] : part.params) out.params.insert_or_assign(name, *value);
  return out;
}

}  // namespace tavlo_datastore::core::filters::cypher
