/*
 * Manages the search index that the Redis capabilities use, and runs operations against it.
 * ensure_search_index looks the index up with FT.INFO. If it is missing, it makes it with
 * FT.CREATE, or rebuilds an index the server lost from the definition held in the shared
 * KnownIndex, and records the fields and definition in IndexState. with_index,
 * indexed_matching_keys and write_indexed_chunks run work after an ensure. When
 * is_unknown_index_error accepts a failure, they call forget and ensure again. Smaller helpers
 * validate UTF-8, encrypt top-level update entries, build FT.CREATE, slice key lists and read
 * batch_size.
 */
#include "tavlo_datastore/data_store/redis/operations_internal.hpp"

#include <algorithm>
#include <chrono>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::redis {

QueryWalk walk_logged(const RedisQueryTranslator& translator, const std::optional<QueryFilter>& filters,
                      std::string_view failed, std::string_view unexpected) {
  // Value and type errors from the walk keep their own type, so callers can tell a bad filter
  // value from a malformed filter.
  try {
    return translator.walk(filters);
  } catch (const tavlo_core::ValueError& e) {
    query_logger()->error("{}: {}", failed, e.what());
    throw;
  } catch (const tavlo_core::TypeError& e) {
    query_logger()->error("{}: {}", failed, e.what());
    throw;
  } catch (const std::exception& e) {
    // A cancellation is passed on before the error is logged and wrapped, so it is never turned
    // into DatastoreValueError.
    tavlo_core::rethrow_if_cancelled();
    query_logger()->error("{}: {}", unexpected, e.what());
    // The original exception stays reachable as the cause through std::current_exception.
    throw DatastoreValueError(tavlo_core::ErrorInit{
        .message = "Invalid filter structure. Correct the value and retry.", .cause = std::current_exception()});
  }
}

// Wraps the text in parentheses only when a '|' appears outside quotes and outside any bracket
// nesting. For example, "@a:{x} | @b:{y}" becomes "(@a:{x} | @b:{y})". "(@a:{x} | @b:{y})" is
// returned unchanged because its '|' is at depth 1.
std::string grouped(const std::string& text) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash makes the next character literal, so an escaped quote, bracket or bar neither
    // toggles quoting nor changes depth. The loop condition ends the scan if the backslash is the
    // last character.
    if (c == '\\') {
      ++i;
      continue;
    }
    // The quote check comes before the quoted skip, so the closing quote itself turns quoting off
    // again.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') --depth;
    if (c == '|' && depth == 0) return "(" + text + ")";
  }
  return text;
}

// Absent and null both give no size. Only JSON integers pass. A uint64 is accepted up to
// INT64_MAX, so 18446744073709551615 throws. Booleans, doubles and strings are their own JSON
// kinds and also throw.
core::capabilities::BatchSize batch_size_option(const core::capabilities::Kwargs& kwargs) {
  const boost::json::value* value = kwargs.if_contains("batch_size");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  throw DatastoreTypeError("batch_size must be an int or None. Pass a value of the supported type and retry.");
}

// Splits keys into consecutive runs in their original order. For example, 5 keys with size 2 give
// slices of 2, 2 and 1. An empty key list gives no slices.
std::vector<std::vector<std::string>> slices(const std::vector<std::string>& keys, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  // A size of 0 is treated as 1, which keeps the loop step positive.
  if (size == 0) size = 1;
  for (std::size_t i = 0; i < keys.size(); i += size) {
    out.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(i),
                     keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + size)));
  }
  return out;
}

net::RedisCommand create_index_command(const std::string& index_name, std::vector<std::string> fixed,
                                       const FieldDescriptions& fields) {
  // The prefix "<index>:" covers keys built with either separator, because "idx::a" also begins
  // with "idx:".
  net::RedisCommand c{"FT.CREATE", index_name, "ON", "HASH", "PREFIX", "1", index_name + ":", "SCHEMA"};
  // Starts with the four fixed field names, so a filterable field can never redeclare one of them.
  // Among filterable fields, the first with a given name wins.
  std::vector<std::string> names = {"id", "content", "metadata", "vector"};
  for (std::string& f : fixed) c.push_back(std::move(f));
  for (const FieldDescription& d : fields) {
    std::vector<std::string> args = schema_field_arguments(d);
    // A field whose name is empty gives no arguments and is skipped.
    if (args.empty() || std::find(names.begin(), names.end(), args.front()) != names.end()) continue;
    names.push_back(args.front());
    for (std::string& a : args) c.push_back(std::move(a));
  }
  return c;
}

// Rethrows the stored exception to inspect its type. Only a RedisResponseError whose text contains
// "already exists" in any letter case counts. Every other failure, a lost connection included,
// gives false, so the caller raises it.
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

namespace {

// FT.CREATE, then the wait for the documents already under the prefix. Gives false
// when the index was made meanwhile by another capability or process.
Task<bool> create_index(ClientPtr client, std::string index_name, net::RedisCommand create) {
  // The failure is examined after the try block rather than inside the handler.
  std::exception_ptr failure;
  try {
    co_await client->command(std::move(create));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Any failure other than "already exists" is raised. An index made by someone else gives
    // false, and no wait is made.
    if (!is_index_exists_error(failure)) std::rethrow_exception(failure);
    co_return false;
  }
  // The client's command time-out is the wait's limit.
  const std::chrono::milliseconds patience = client->options().command_timeout;
  co_await wait_until_indexed(std::move(client), std::move(index_name), patience);
  co_return true;
}

}  // namespace

Task<FieldDescriptions> ensure_search_index(std::shared_ptr<IndexState> state, ClientPtr client,
                                            std::string index_name, std::shared_ptr<tavlo_core::Logger> logger,
                                            std::function<Task<IndexPlan>()> plan,
                                            std::optional<FieldDescriptions> fields, std::vector<Chunk> chunks) {
  // Fast path without the lock: once the index is ensured, no request is made.
  if (std::optional<FieldDescriptions> known = state->ensured()) co_return std::move(*known);
  auto guard = co_await state->ensure_mutex.lock();
  // Checked again under the lock, because another run may have ensured the index while this one
  // waited.
  if (std::optional<FieldDescriptions> known = state->ensured()) co_return std::move(*known);
  std::optional<net::RedisReply> existing = co_await read_index_info(client, index_name);
  // The server lost an index the store knew: made again as it was, then taken as found
  // (so that the capability checks it serves, as for any index it finds).
  std::optional<KnownIndex::Record> recreated;
  // The store's record is only used when the server has no index. If create_index gives false,
  // another party made the index meanwhile, recreated stays empty and the definition is later
  // rebuilt from FT.INFO.
  if (std::optional<KnownIndex::Record> record = state->known(); record && !existing) {
    logger->warn("Redis index '{}' is gone from the server; creating it again with its {} filterable fields.",
                 index_name, record->fields.size());
    if (co_await create_index(client, index_name, record->definition)) recreated = std::move(record);
    // Read again so that the recreated index goes through the same found path as any existing one.
    existing = co_await read_index_info(client, index_name);
  }
  IndexPlan how = co_await plan();
  if (!existing) {
    // Explicit fields win, then an empty schema when there are no chunks, otherwise fields
    // inferred from the chunks.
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
    // The command is copied before being moved into create_index, so it can be stored as the
    // index's definition.
    net::RedisCommand definition = create;
    if (co_await create_index(client, index_name, std::move(create))) {
      state->set_ensured(declared, std::move(definition));
      co_return declared;
    }
    // Made meanwhile by another capability or process: it is found after all.
    existing = co_await read_index_info(client, index_name);
    if (!existing) {
      throw DatastoreRuntimeError("Redis index '" + index_name +
                                  "' was reported to exist and then to be unknown. Check the datastore connection "
                                  "and configuration, then retry.");
    }
  }
  const std::vector<IndexField> described = parse_index_info(*existing);
  // check_existing may throw to refuse an index the capability cannot use; with none set, every
  // index serves.
  if (how.check_existing) how.check_existing(described);
  // The fixed fields are left out, so only metadata-derived fields are reported.
  FieldDescriptions found = filterable_fields_from_index(described, fixed_fields());
  if (!found.empty()) {
    logger->info("Auto-detected {} filterable fields from existing index '{}'.", found.size(), index_name);
  }
  // A recreated index keeps the definition it was made from; any other found index gets one
  // rebuilt from its FT.INFO reply.
  state->set_ensured(found, recreated ? std::move(recreated->definition)
                                     : index_definition_command(index_name, *existing));
  co_return found;
}

Task<void> with_index(std::shared_ptr<IndexState> state, std::function<Task<FieldDescriptions>()> ensure,
                      std::function<Task<void>(FieldDescriptions)> call, std::shared_ptr<tavlo_core::Logger> logger,
                      std::string index_name) {
  FieldDescriptions fields = co_await ensure();
  // The failure is kept and handled after the try block, because the retry below awaits and a
  // co_await may not appear inside a catch handler.
  std::exception_ptr failure;
  try {
    co_await call(std::move(fields));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Only an unknown-index failure triggers the retry; everything else is raised unchanged.
  if (!is_unknown_index_error(failure)) std::rethrow_exception(failure);
  logger->info("Redis index '{}' is unknown to the server: ensuring it again, then retrying once.", index_name);
  // Without forget, ensure would return the cached fields at once and never recreate the index.
  state->forget();
  fields = co_await ensure();
  // One retry only: a second failure of any kind propagates.
  co_await call(std::move(fields));
}

Task<std::vector<std::string>> indexed_matching_keys(std::shared_ptr<IndexState> state,
                                                     std::function<Task<FieldDescriptions>()> ensure,
                                                     std::shared_ptr<tavlo_core::Logger> logger, ClientPtr client,
                                                     std::string index_name, std::function<QueryWalk()> walk,
                                                     std::optional<QueryOptions> options, std::int64_t page_size) {
  std::vector<std::string> keys;
  // The lambda refers to this frame's locals by reference, which holds because with_index is
  // awaited here. walk() runs on each attempt, so a retry gets a fresh walk.
  std::function<Task<void>(FieldDescriptions)> find = [&](FieldDescriptions fields) -> Task<void> {
    keys = co_await matching_keys(client, index_name, walk(), options, std::move(fields), page_size);
  };
  // index_name is copied rather than moved, because the lambda still refers to it.
  co_await with_index(std::move(state), std::move(ensure), std::move(find), std::move(logger), index_name);
  co_return keys;
}

Task<void> write_indexed_chunks(std::shared_ptr<IndexState> state, std::function<Task<FieldDescriptions>()> ensure,
                                ClientPtr client, KeyForm form, std::vector<Chunk> chunks,
                                std::vector<std::optional<tavlo_inference::Vector>> vectors, FieldDescriptions fields,
                                std::shared_ptr<tavlo_core::Logger> logger) {
  // Copied before form is moved into write_chunks, for the log line below.
  const std::string index_name = form.index_name;
  std::exception_ptr failure;
  try {
    co_await write_chunks(std::move(client), std::move(form), std::move(chunks), std::move(vectors),
                          std::move(fields), true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!is_unknown_index_error(failure)) std::rethrow_exception(failure);
  // The chunks are written; the index made again indexes them with the rest.
  logger->info("Redis index '{}' is unknown to the server after a write: ensuring it again.", index_name);
  state->forget();
  // The fields ensure gives are not needed; the call runs only to make the index again.
  co_await ensure();
}

namespace {

// True when every text of the value (keys and strings, at any depth) is valid UTF-8.
bool utf8_throughout(const boost::json::value& value) {
  // Numbers, booleans and null hold no text and pass.
  switch (value.kind()) {
    case boost::json::kind::string: return internal::is_valid_utf8(value.get_string());
    case boost::json::kind::array:
      for (const boost::json::value& v : value.get_array()) {
        if (!utf8_throughout(v)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& e : value.get_object()) {
        if (!internal::is_valid_utf8(e.key()) || !utf8_throughout(e.value())) return false;
      }
      return true;
    default: return true;
  }
}

[[noreturn]] void refuse_non_utf8(std::string_view what, const std::string* id) {
  // The chunk id is shown through py_repr. A null id means the failure concerns update values.
  std::string subject = id != nullptr ? "Chunk " + internal::py_repr(boost::json::value(boost::json::string(*id)))
                                      : std::string("The update");
  throw DatastoreValueError(subject + " has " + std::string(what) +
                            " that is not valid UTF-8 text, which Redis could store but never give back. Correct the "
                            "value and retry.");
}

}  // namespace

void validate_utf8_chunks(const std::vector<Chunk>& chunks) {
  // Content is checked before metadata, and the first bad chunk raises.
  for (const Chunk& chunk : chunks) {
    if (!internal::is_valid_utf8(chunk.content)) refuse_non_utf8("content", &chunk.id);
    for (const auto& e : chunk.metadata) {
      if (!internal::is_valid_utf8(e.key()) || !utf8_throughout(e.value())) refuse_non_utf8("metadata", &chunk.id);
    }
  }
}

void validate_utf8_update(const boost::json::object& update_values) {
  for (const auto& e : update_values) {
    // The vector entry is skipped; only the other entries' keys and values are checked.
    if (e.key() == constants::CHUNK_KEYS::VECTOR) continue;
    // The content key is reported as "content"; every other key is reported as "metadata".
    const bool content = e.key() == constants::CHUNK_KEYS::CONTENT;
    if (!internal::is_valid_utf8(e.key()) || !utf8_throughout(e.value())) {
      refuse_non_utf8(content ? "content" : "metadata", nullptr);
    }
  }
}

boost::json::object encrypt_direct_entries(boost::json::object update_values,
                                           const std::function<boost::json::object(boost::json::object)>& encrypt) {
  using keys = constants::CHUNK_KEYS;
  boost::json::object direct;
  // Collects the top-level entries other than content, metadata and vector. For example,
  // {"content": "x", "tag": "a"} sends {"metadata": {"tag": "a"}} to encrypt, and the encrypted
  // "tag" then replaces the plain one at the top level.
  for (const auto& e : update_values) {
    if (e.key() != keys::CONTENT && e.key() != keys::METADATA && e.key() != keys::VECTOR) {
      direct.insert_or_assign(e.key(), e.value());
    }
  }
  // With no such entries, encrypt is never called.
  if (direct.empty()) return update_values;
  boost::json::object wrapped{{std::string(keys::METADATA), std::move(direct)}};
  wrapped = encrypt(std::move(wrapped));
  // at throws if encrypt returned a map without the metadata key.
  const boost::json::value& encrypted = wrapped.at(keys::METADATA);
  // When the encrypted value is not an object, the entries stay as they were given.
  if (encrypted.is_object()) {
    for (const auto& e : encrypted.get_object()) update_values.insert_or_assign(e.key(), e.value());
  }
  return update_values;
}

Task<std::vector<std::string>> matching_keys(ClientPtr client, std::string index_name, QueryWalk walk,
                                             std::optional<QueryOptions> options, FieldDescriptions fields,
                                             std::int64_t page_size) {
  // A walk that matches nothing needs no search.
  if (walk.matches_nothing()) co_return std::vector<std::string>{};
  // The selection carries the filter text (only when the walk constrains), the sort keys, the
  // limit and the offset.
  Selection selection = selection_of(walk, options);
  co_return co_await collect_keys(std::move(client), std::move(index_name), std::move(selection), std::move(fields),
                                  page_size);
}

utils::AsyncBatchFn<std::string> update_batches(ClientPtr client, std::string index_name,
                                                boost::json::object update_values, FieldDescriptions fields,
                                                std::shared_ptr<tavlo_core::Logger> logger, UpdateVectors vectors) {
  // The lambda owns copies of every argument, so it stays valid after this call returns, and each
  // batch reuses the same copies.
  return [client = std::move(client), index_name = std::move(index_name), update_values = std::move(update_values),
          fields = std::move(fields), logger = std::move(logger),
          vectors = std::move(vectors)](std::vector<std::string> batch) {
    return update_batch(client, index_name, std::move(batch), update_values, fields, logger, vectors);
  };
}

Task<std::int64_t> delete_in_slices(ClientPtr client, std::vector<std::string> keys,
                                    core::capabilities::BatchSize size) {
  std::int64_t total = 0;
  // With no size, each DEL takes one key. For example, 5 keys with size 2 become 3 DELs of 2, 2
  // and 1 keys.
  for (std::vector<std::string>& slice : slices(keys, static_cast<std::size_t>(size.value_or(1)))) {
    // The total sums what delete_keys_batched reports for each slice.
    total += co_await delete_keys_batched(client, std::move(slice));
  }
  co_return total;
}

}  // namespace tavlo_datastore::data_store::redis
