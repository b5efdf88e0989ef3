#include "tavlo_datastore/data_store/redis/operations_internal.hpp"

#include <algorithm>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::redis {

QueryWalk walk_logged(const RedisQueryTranslator& translator, const std::optional<QueryFilter>& filters,
                      std::string_view failed, std::string_view unexpected) {
  try {
    return translator.walk(filters);
  } catch (const tavlo_core::ValueError& e) {
    query_logger()->error("{}: {}", failed, e.what());
    throw;
  } catch (const tavlo_core::TypeError& e) {
    query_logger()->error("{}: {}", failed, e.what());
    throw;
  } catch (const std::exception& e) {
    tavlo_core::rethrow_if_cancelled();
    query_logger()->error("{}: {}", unexpected, e.what());
    throw DatastoreValueError(tavlo_core::ErrorInit{
        .message = "Invalid filter structure. Correct the value and retry.", .cause = std::current_exception()});
  }
}

std::string grouped(const std::string& text) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') --depth;
    if (c == '|' && depth == 0) return "(" + text + ")";
  }
  return text;
}

core::capabilities::BatchSize batch_size_option(const core::capabilities::Kwargs& kwargs) {
  const boost::json::value* value = kwargs.if_contains("batch_size");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  throw DatastoreTypeError("batch_size must be an int or None. Pass a value of the supported type and retry.");
}

std::vector<std::vector<std::string>> slices(const std::vector<std::string>& keys, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  if (size == 0) size = 1;
  for (std::size_t i = 0; i < keys.size(); i += size) {
    out.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(i),
                     keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + size)));
  }
  return out;
}

net::RedisCommand create_index_command(const std::string& index_name, std::vector<std::string> fixed,
                                       const FieldDescriptions& fields) {
  net::RedisCommand c{"FT.CREATE", index_name, "ON", "HASH", "PREFIX", "1", index_name + ":", "SCHEMA"};
  std::vector<std::string> names = {"id", "content", "metadata", "vector"};
  for (std::string& f : fixed) c.push_back(std::move(f));
  for (const FieldDescription& d : fields) {
    std::vector<std::string> args = schema_field_arguments(d);
    if (args.empty() || std::find(names.begin(), names.end(), args.front()) != names.end()) continue;
    names.push_back(args.front());
    for (std::string& a : args) c.push_back(std::move(a));
  }
  return c;
}

bool is_index_exists_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::RedisResponseError& e) {
    std::string text = e.what();
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text.find("already exists") != std::string::npos;
  } catch (...) {
    return false;
  }
}

std::string error_text(const std::exception_ptr& error) { return tavlo_core::exception_message(error); }

}  // namespace tavlo_datastore::data_store::redis
