#include "tavlo_datastore/data_store/redis/operations_internal.hpp"

#include <algorithm>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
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

namespace tavlo_datastore::data_store::redis {

Task<FieldDescriptions> ensure_search_index(std::shared_ptr<IndexState> state, ClientPtr client,
                                            std::string index_name, std::shared_ptr<tavlo_core::Logger> logger,
                                            std::function<Task<IndexPlan>()> plan,
                                            std::optional<FieldDescriptions> fields, std::vector<Chunk> chunks) {
  if (std::optional<FieldDescriptions> known = state->ensured()) co_return std::move(*known);
  auto guard = co_await state->ensure_mutex.lock();
  if (std::optional<FieldDescriptions> known = state->ensured()) co_return std::move(*known);
  std::optional<std::vector<IndexField>> existing = co_await read_index_fields(client, index_name);
  IndexPlan how = co_await plan();
  if (!existing) {
    FieldDescriptions declared = fields          ? std::move(*fields)
                                 : chunks.empty() ? FieldDescriptions{}
                                                  : infer_filterable_fields_from_chunks(chunks);
    if (!declared.empty()) {
      logger->info("Creating Redis {} '{}' with inferred schema from chunks ({} filterable fields).", how.kind,
                   index_name, declared.size());
    } else {
      logger->info("Creating Redis {} '{}' with default schema ({} only).", how.kind, index_name, how.default_schema);
    }
    net::RedisCommand create = create_index_command(index_name, std::move(how.fixed), declared);
    std::exception_ptr failure;
    try {
      co_await client->command(std::move(create));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      state->set_ensured(declared);
      co_return declared;
    }
    // Made meanwhile by another capability or process: it is found after all.
    if (!is_index_exists_error(failure)) std::rethrow_exception(failure);
    existing = co_await read_index_fields(client, index_name);
    if (!existing) std::rethrow_exception(failure);
  }
  if (how.check_existing) how.check_existing(*existing);
  FieldDescriptions found = filterable_fields_from_index(*existing, fixed_fields());
  if (!found.empty()) {
    logger->info("Auto-detected {} filterable fields from existing index '{}'.", found.size(), index_name);
  }
  state->set_ensured(found);
  co_return found;
}

boost::json::object encrypt_direct_entries(boost::json::object update_values,
                                           const std::function<boost::json::object(boost::json::object)>& encrypt) {
  using keys = constants::CHUNK_KEYS;
  boost::json::object direct;
  for (const auto& e : update_values) {
    if (e.key() != keys::CONTENT && e.key() != keys::METADATA && e.key() != keys::VECTOR) {
      direct.insert_or_assign(e.key(), e.value());
    }
  }
  if (direct.empty()) return update_values;
  boost::json::object wrapped{{std::string(keys::METADATA), std::move(direct)}};
  wrapped = encrypt(std::move(wrapped));
  const boost::json::value& encrypted = wrapped.at(keys::METADATA);
  if (encrypted.is_object()) {
    for (const auto& e : encrypted.get_object()) update_values.insert_or_assign(e.key(), e.value());
  }
  return update_values;
}

Task<std::vector<std::string>> matching_keys(ClientPtr client, std::string index_name, QueryWalk walk,
                                             std::optional<QueryOptions> options, FieldDescriptions fields,
                                             std::int64_t page_size) {
  if (walk.matches_nothing()) co_return std::vector<std::string>{};
  Selection selection = selection_of(walk, options);
  co_return co_await collect_keys(std::move(client), std::move(index_name), std::move(selection), std::move(fields),
                                  page_size);
}

utils::AsyncBatchFn<std::string> update_batches(ClientPtr client, std::string index_name,
                                                boost::json::object update_values, FieldDescriptions fields,
                                                std::shared_ptr<tavlo_core::Logger> logger, UpdateVectors vectors) {
  return [client = std::move(client), index_name = std::move(index_name), update_values = std::move(update_values),
          fields = std::move(fields), logger = std::move(logger),
          vectors = std::move(vectors)](std::vector<std::string> batch) {
    return update_batch(client, index_name, std::move(batch), update_values, fields, logger, vectors);
  };
}

Task<std::int64_t> delete_in_slices(ClientPtr client, std::vector<std::string> keys,
                                    core::capabilities::BatchSize size) {
  std::int64_t total = 0;
  for (std::vector<std::string>& slice : slices(keys, static_cast<std::size_t>(size.value_or(1)))) {
    total += co_await delete_keys_batched(client, std::move(slice));
  }
  co_return total;
}

}  // namespace tavlo_datastore::data_store::redis
