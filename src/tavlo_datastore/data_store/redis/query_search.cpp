// The asynchronous half of the query engine: searches with paging and ordering, key
// scans, batched reads, deletes and rewrites, the index lookup.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::redis {

namespace json = boost::json;

// Builds the FT.SEARCH command and hands `no_content` on to the parser, because with NOCONTENT the
// reply lists only keys, without the field list that otherwise follows each key.
Task<SearchResult> search(ClientPtr client, std::string index_name, SearchQuery query) {
  net::RedisCommand command = query.command(index_name);
  net::RedisReply reply = co_await client->command(std::move(command));
  co_return parse_search_reply(std::move(reply), query.no_content);
}

Task<std::int64_t> count_documents(ClientPtr client, std::string index_name, std::string text) {
  // LIMIT 0 0 makes the server return no documents at all, only the total number of matches, which
  // is the value returned here.
  SearchQuery query{.text = std::move(text), .no_content = true, .limit = std::pair<std::int64_t, std::int64_t>(0, 0)};
  SearchResult result = co_await search(std::move(client), std::move(index_name), std::move(query));
  co_return result.total;
}

namespace {

// The page size `execute_query` uses for unbounded searches. `collect_keys` takes its page size
// from the caller instead.
constexpr std::int64_t PAGE = constants::DEFAULT_REDIS_QUERY_BATCH_SIZE;

// The first description whose normalized name equals the index field decides the answer. For
// example, "metadata.score" matches "metadata_score". Its type is compared case-insensitively, so
// "NUMERIC" counts as numeric. A field with no description is compared as text.
bool is_numeric_field(const std::string& index_field, const FieldDescriptions& fields) {
  for (const FieldDescription& f : fields) {
    if (normalize_field_name_for_schema(f.name) != index_field) continue;
    std::string type = f.type;
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "numeric";
  }
  return false;
}

// `std::from_chars` must consume the whole string. So "12abc", an empty value, " 3" and "+3" all
// give no number.
std::optional<double> as_number(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Sorts documents by several keys, as SORTBY sorts by one: a NUMERIC field by number,
// any other by its stored text; documents without the field (or with a value that is
// not a number on a NUMERIC field) after the others, in either direction. Stable.
void sort_documents(std::vector<SearchDocument>& docs, const std::vector<std::pair<std::string, bool>>& keys,
                    const FieldDescriptions& fields) {
  // Numeric-ness is worked out once per sort key, not in every comparison.
  std::vector<bool> numeric;
  for (const auto& [field, desc] : keys) numeric.push_back(is_numeric_field(field, fields));
  // `std::stable_sort` keeps documents that tie on every key in the order the server returned
  // them.
  std::stable_sort(docs.begin(), docs.end(), [&](const SearchDocument& a, const SearchDocument& b) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& [field, desc] = keys[i];
      const std::string* x = a.field(field);
      const std::string* y = b.field(field);
      if (numeric[i]) {
        const std::optional<double> nx = as_number(x), ny = as_number(y);
        if (!nx || !ny) {
          // Exactly one side has a number, so the document with the number sorts first, whichever
          // direction is asked. When neither side has one, the two tie on this key and the next
          // key decides.
          if (nx.has_value() != ny.has_value()) return nx.has_value();
          continue;
        }
        if (*nx == *ny) continue;
        // Example: the values 3 and 10 put 3 first ascending and 10 first descending. A text field
        // would compare the bytes "10" < "3" instead.
        return desc ? *nx > *ny : *nx < *ny;
      }
      if (x == nullptr || y == nullptr) {
        // A document missing a text field goes after one that has it, in both directions.
        if ((x == nullptr) != (y == nullptr)) return x != nullptr;
        continue;
      }
      if (*x == *y) continue;
      return desc ? *x > *y : *x < *y;
    }
    return false;
  });
}

// Every match, in pages of `page` after a count (one request when they fit a page).
Task<SearchResult> fetch_all(ClientPtr client, std::string index_name, SearchQuery base, std::int64_t page) {
  // The count query drops SORTBY because ordering plays no part in a total. It keeps the text and
  // the parameters, so the total matches the fetched set.
  SearchQuery count = base;
  count.limit = std::pair<std::int64_t, std::int64_t>(0, 0);
  count.sort_by.reset();
  SearchResult result = co_await search(client, index_name, std::move(count));
  const std::int64_t total = result.total;
  if (total == 0) co_return result;
  // When every match fits one page, a single request with LIMIT 0 total fetches them all. The
  // count's total is kept on the result.
  if (total <= page) {
    SearchQuery one = base;
    one.limit = std::pair<std::int64_t, std::int64_t>(0, total);
    SearchResult all = co_await search(client, index_name, std::move(one));
    all.total = total;
    co_return all;
  }
  // Example: a total of 2500 with pages of 1000 sends offsets 0, 1000 and 2000. A short page ends
  // the loop early, in case matches disappeared after the count.
  for (std::int64_t offset = 0; offset < total; offset += page) {
    SearchQuery next = base;
    next.limit = std::pair<std::int64_t, std::int64_t>(offset, page);
    SearchResult part = co_await search(client, index_name, std::move(next));
    const std::size_t n = part.docs.size();
    for (auto& d : part.docs) result.docs.push_back(std::move(d));
    if (n < static_cast<std::size_t>(page)) break;
  }
  co_return result;
}

void apply_window(std::vector<SearchDocument>& docs, std::optional<std::int64_t> offset,
                  std::optional<std::int64_t> limit) {
  // A negative or absent offset starts at 0. An offset past the end leaves no documents.
  const auto start = static_cast<std::size_t>(std::max<std::int64_t>(offset.value_or(0), 0));
  if (start >= docs.size()) {
    docs.clear();
    return;
  }
  docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(start));
  // Example: 30 sorted documents with offset 10 and limit 5 keep documents 10 through 14. Without
  // a limit, everything after the offset is kept.
  if (limit && static_cast<std::size_t>(*limit) < docs.size()) docs.resize(static_cast<std::size_t>(*limit));
}

}  // namespace

Task<SearchResult> execute_query(ClientPtr client, std::string index_name, Selection selection,
                                 FieldDescriptions fields) {
  // Selection text that is absent searches "*", every document of the index.
  SearchQuery query{.text = selection.text.value_or("*")};
  // With at most one sort key the server does the ordering (SORTBY). A limit then becomes one
  // LIMIT request, and no limit means fetching every match.
  if (selection.sort.size() <= 1) {
    if (!selection.sort.empty()) query.sort_by = selection.sort.front();
    if (selection.limit) {
      query.limit = std::pair<std::int64_t, std::int64_t>(selection.offset.value_or(0), *selection.limit);
      co_return co_await search(std::move(client), std::move(index_name), std::move(query));
    }
    co_return co_await fetch_all(std::move(client), std::move(index_name), std::move(query), PAGE);
  }
  // FT.SEARCH sorts by one field: every match is sorted here, then paged.
  SearchResult all = co_await fetch_all(std::move(client), std::move(index_name), std::move(query), PAGE);
  // With several keys, no SORTBY was set, so all matches arrive in server order. The window is
  // applied only after this sort, so that it selects from the fully ordered set.
  sort_documents(all.docs, selection.sort, fields);
  apply_window(all.docs, selection.offset, selection.limit);
  co_return all;
}

Task<std::vector<std::string>> collect_keys(ClientPtr client, std::string index_name, Selection selection,
                                            FieldDescriptions fields, std::int64_t page_size) {
  std::vector<std::string> keys;
  // With several sort keys, only a full fetch with fields can give the order, because the sort
  // needs the field values.
  if (selection.sort.size() > 1) {
    SearchResult all = co_await execute_query(std::move(client), std::move(index_name), std::move(selection),
                                              std::move(fields));
    for (auto& d : all.docs) keys.push_back(std::move(d.key));
    co_return keys;
  }
  // NOCONTENT: only keys are needed, so no fields are transferred.
  SearchQuery query{.text = selection.text.value_or("*"), .no_content = true};
  if (!selection.sort.empty()) query.sort_by = selection.sort.front();
  if (selection.limit) {
    query.limit = std::pair<std::int64_t, std::int64_t>(selection.offset.value_or(0), *selection.limit);
    SearchResult result = co_await search(std::move(client), std::move(index_name), std::move(query));
    for (auto& d : result.docs) keys.push_back(std::move(d.key));
    co_return keys;
  }
  // Pages of `page_size` are fetched until one comes back short. No count is requested first.
  // Example: 2500 keys with pages of 1000 take three requests. Exactly 2000 keys take a third
  // request that returns nothing.
  for (std::int64_t offset = 0;; offset += page_size) {
    SearchQuery next = query;
    next.limit = std::pair<std::int64_t, std::int64_t>(offset, page_size);
    SearchResult page = co_await search(client, index_name, std::move(next));
    const std::size_t n = page.docs.size();
    for (auto& d : page.docs) keys.push_back(std::move(d.key));
    if (n < static_cast<std::size_t>(page_size)) break;
  }
  co_return keys;
}

// ---- batched writes ----

Task<std::vector<StoredHash>> fetch_hash_data_batch(ClientPtr client, std::vector<std::string> keys) {
  std::vector<StoredHash> out;
  // No keys means no round trip.
  if (keys.empty()) co_return out;
  std::vector<net::RedisCommand> commands;
  commands.reserve(keys.size());
  for (const std::string& key : keys) commands.push_back({"HGETALL", key});
  // One HGETALL per key in a single pipeline. Reply i belongs to key i.
  std::vector<net::RedisReply> replies = co_await client->pipeline(std::move(commands));
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    StoredHash hash{.key = std::move(keys[i])};
    auto& e = replies[i].elements;
    hash.fields.reserve(e.size() / 2);
    // HGETALL answers with a flat array of name and value pairs. A key holding no hash gives an
    // empty array, so its `fields` stay empty, which the readers treat as "no chunk".
    for (std::size_t f = 0; f + 1 < e.size(); f += 2) {
      hash.fields.emplace_back(std::move(e[f].str), std::move(e[f + 1].str));
    }
    out.push_back(std::move(hash));
  }
  co_return out;
}

Task<std::int64_t> delete_keys_batched(ClientPtr client, std::vector<std::string> keys) {
  if (keys.empty()) co_return 0;
  // The count is of keys given, so keys that did not exist are counted too.
  const auto count = static_cast<std::int64_t>(keys.size());
  net::RedisCommand del;
  del.reserve(keys.size() + 1);
  del.push_back("DEL");
  for (std::string& k : keys) del.push_back(std::move(k));
  co_await client->command(std::move(del));
  co_return count;
}

void apply_updates_to_chunks(std::vector<Chunk>& chunks, const json::object& update_values,
                             const FieldDescriptions& fields) {
  const json::value* content = update_values.if_contains(constants::CHUNK_KEYS::CONTENT);
  // A null content means "leave content unchanged". Only a present, non-null, non-string value is
  // refused.
  if (content != nullptr && !content->is_null() && !content->is_string()) {
    throw DatastoreValueError("Content must be a string. Pass a value of the supported type and retry.");
  }
  json::object updates;
  if (const json::value* metadata = update_values.if_contains(constants::CHUNK_KEYS::METADATA);
      metadata != nullptr && !metadata->is_null()) {
    const json::object* map = metadata->if_object();
    if (map == nullptr) {
      throw DatastoreTypeError("Update metadata must be a dict. Pass a value of the supported type and retry.");
    }
    // Entries of the "metadata" map go in first. Top-level entries added below overwrite them.
    // Example: {"metadata": {"a": 1}, "a": 2} sets a to 2.
    for (const auto& e : *map) updates.insert_or_assign(e.key(), e.value());
  }
  for (const auto& e : update_values) {
    if (e.key() == constants::CHUNK_KEYS::CONTENT || e.key() == constants::CHUNK_KEYS::METADATA ||
        e.key() == constants::CHUNK_KEYS::VECTOR) {
      continue;
    }
    updates.insert_or_assign(e.key(), e.value());
  }
  // Every chunk's merged metadata is validated before any chunk is modified. A refused value
  // therefore throws with all chunks still unchanged.
  if (!fields.empty() && !updates.empty()) {
    for (const Chunk& chunk : chunks) {
      json::object merged = chunk.metadata;
      for (const auto& e : updates) merged.insert_or_assign(e.key(), e.value());
      validate_metadata_dict(merged, fields);
    }
  }
  for (Chunk& chunk : chunks) {
    if (content != nullptr && content->is_string()) chunk.content = std::string(content->get_string());
    // Updates merge into the existing metadata. Keys that are not updated stay as they are.
    for (const auto& e : updates) chunk.metadata.insert_or_assign(e.key(), e.value());
  }
}

namespace {

// The key and the field pairs are moved into one HSET key name value ... command, appended to the
// batch.
void append_hset(std::vector<net::RedisCommand>& commands, std::string key, HashFields fields) {
  net::RedisCommand hset;
  hset.reserve(2 + fields.size() * 2);
  hset.push_back("HSET");
  hset.push_back(std::move(key));
  for (auto& [name, value] : fields) {
    hset.push_back(std::move(name));
    hset.push_back(std::move(value));
  }
  commands.push_back(std::move(hset));
}

}  // namespace

Task<std::int64_t> process_update_batch(ClientPtr client, std::string index_name, std::vector<std::string> keys,
                                        json::object update_values, FieldDescriptions fields,
                                        std::shared_ptr<tavlo_core::Logger> logger, UpdateVectors vectors) {
  // Without a logger from the caller, read errors go to the "redis_query" logger.
  if (!logger) logger = query_logger();
  std::vector<StoredHash> hashes = co_await fetch_hash_data_batch(client, std::move(keys));
  // `found[i]` and `chunks[i]` stay paired: only hashes that read back as a chunk are kept. The
  // pointers point into `hashes`, which does not change after this point.
  std::vector<const StoredHash*> found;
  std::vector<Chunk> chunks;
  for (const StoredHash& hash : hashes) {
    std::optional<Chunk> chunk = read_hash_chunk(hash, index_name, logger);
    if (!chunk) continue;
    found.push_back(&hash);
    chunks.push_back(std::move(*chunk));
  }
  // The updates are applied, and may throw, before anything is written. A validation failure
  // therefore leaves the store untouched.
  apply_updates_to_chunks(chunks, update_values, fields);
  if (chunks.empty()) co_return 0;
  std::vector<net::RedisCommand> commands;
  // Every DEL comes before the HSETs in the same transaction. Each hash is therefore replaced
  // whole, not merged field by field.
  for (const StoredHash* hash : found) commands.push_back({"DEL", hash->key});
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    HashFields document = prepare_chunk_document(chunks[i], fields, vectors.replacement.has_value(), vectors.replacement);
    if (!vectors.replacement && vectors.keep_stored) {
      if (const std::string* stored = found[i]->field(constants::CHUNK_KEYS::VECTOR); stored && !stored->empty()) {
        // Inserted at position 3, right after "id", "content" and "metadata". This is where
        // `prepare_chunk_document` would have put a vector, and the stored bytes are copied as
        // they are.
        document.emplace(document.begin() + 3, std::string(constants::CHUNK_KEYS::VECTOR), *stored);
      }
    }
    append_hset(commands, found[i]->key, std::move(document));
  }
  // The DELs and HSETs run together in one transaction.
  co_await client->transaction(std::move(commands));
  co_return static_cast<std::int64_t>(chunks.size());
}

Task<void> update_batch(ClientPtr client, std::string index_name, std::vector<std::string> keys,
                        json::object update_values, FieldDescriptions fields,
                        std::shared_ptr<tavlo_core::Logger> logger, UpdateVectors vectors) {
  // The count of rewritten hashes is discarded.
  co_await process_update_batch(std::move(client), std::move(index_name), std::move(keys), std::move(update_values),
                                std::move(fields), std::move(logger), std::move(vectors));
}

Task<void> write_chunks(ClientPtr client, KeyForm form, std::vector<Chunk> chunks,
                        std::vector<std::optional<tavlo_inference::Vector>> vectors, FieldDescriptions fields,
                        bool check_index) {
  // One DEL of every chunk's key in both forms, then one HSET per chunk.
  std::vector<net::RedisCommand> commands;
  // One slot for the DEL plus one HSET per chunk, and possibly one FT.EXPLAIN.
  commands.reserve(chunks.size() + 1);
  net::RedisCommand del;
  del.reserve(chunks.size() * 2 + 1);
  del.push_back("DEL");
  // This placeholder holds the first position for the DEL, which is only complete after the loop
  // has added every key.
  commands.push_back({});
  const std::optional<tavlo_inference::Vector> none;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Stripping the prefix first makes "<index>:abc" and "abc" address the same key, "abc" being
    // the suffix stored in the "id" field.
    chunks[i].id = strip_index_prefix(chunks[i].id, form.index_name);
    std::string key = form.key(chunks[i].id);
    del.push_back(key);
    // Deleting the other key form as well ensures an id names one hash across both capabilities.
    del.push_back(form.other_key(chunks[i].id));
    // Chunks beyond the end of `vectors` are written without a vector.
    const std::optional<tavlo_inference::Vector>& v = i < vectors.size() ? vectors[i] : none;
    // The id is stripped once, above: the stored "id" is the key's own suffix.
    append_hset(commands, std::move(key), prepare_chunk_document(chunks[i], fields, v.has_value(), v));
  }
  commands.front() = std::move(del);
  // FT.EXPLAIN comes last, so the writes have already run when its error reply reports a missing
  // index.
  if (check_index) commands.push_back({"FT.EXPLAIN", form.index_name, "*", "DIALECT", "2"});
  co_await client->transaction(std::move(commands));
}

// ---- the index ----

bool is_unknown_index_error(const std::exception_ptr& error) {
  // A null pointer is no failure, so the result is false.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const net::RedisResponseError& e) {
    std::string text = e.what();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The match ignores case. Any other exception type, and any other error text, gives false.
    return text.find("unknown index name") != std::string::npos || text.find("no such index") != std::string::npos;
  } catch (...) {
  }
  return false;
}

Task<std::optional<net::RedisReply>> read_index_info(ClientPtr client, std::string index_name) {
  std::optional<net::RedisReply> reply;
  std::exception_ptr failure;
  net::RedisCommand info{"FT.INFO", std::move(index_name)};
  try {
    // The failure is captured and classified only after the await. An unknown-index answer leaves
    // `reply` empty, which becomes the "no index" result.
    reply = co_await client->command(std::move(info));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !is_unknown_index_error(failure)) std::rethrow_exception(failure);
  co_return reply;
}

Task<std::optional<std::vector<IndexField>>> read_index_fields(ClientPtr client, std::string index_name) {
  std::optional<net::RedisReply> reply = co_await read_index_info(std::move(client), std::move(index_name));
  if (!reply) co_return std::nullopt;
  co_return parse_index_info(*reply);
}

namespace {

const net::RedisReply* entry_of(const net::RedisReply& map, std::string_view key) {
  // FT.INFO maps come as flat arrays of key and value pairs. The first matching key wins, and a
  // trailing key without a value is ignored.
  for (std::size_t i = 0; i + 1 < map.elements.size(); i += 2) {
    if (map.elements[i].str == key) return &map.elements[i + 1];
  }
  return nullptr;
}

// Some FT.INFO values come as integers, such as `dim` or `indexing`. This turns them into the same
// text form as string replies.
std::string text_of(const net::RedisReply& r) { return r.is_integer() ? std::to_string(r.integer) : r.str; }

std::string upper_text(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

net::RedisCommand index_definition_command(const std::string& index_name, const net::RedisReply& info) {
  net::RedisCommand c{"FT.CREATE", index_name, "ON"};
  const net::RedisReply* definition = entry_of(info, "index_definition");
  const net::RedisReply* key_type = definition != nullptr ? entry_of(*definition, "key_type") : nullptr;
  // The key type defaults to HASH when FT.INFO reports none.
  c.push_back(key_type != nullptr && !key_type->str.empty() ? key_type->str : std::string("HASH"));
  if (const net::RedisReply* prefixes = definition != nullptr ? entry_of(*definition, "prefixes") : nullptr;
      prefixes != nullptr && !prefixes->elements.empty()) {
    c.push_back("PREFIX");
    // PREFIX is followed by the number of prefixes. For example, one prefix "idx:" gives PREFIX 1
    // idx:.
    c.push_back(std::to_string(prefixes->elements.size()));
    for (const net::RedisReply& p : prefixes->elements) c.push_back(p.str);
  }
  c.push_back("SCHEMA");
  const net::RedisReply* attributes = entry_of(info, "attributes");
  if (attributes == nullptr) return c;
  for (const net::RedisReply& attribute : attributes->elements) {
    const auto& e = attribute.elements;
    std::string identifier, name, type;
    std::size_t rest = e.size();
    // Keys before TYPE name the field. `rest` marks where its options begin, right after TYPE's
    // value.
    for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
      const std::string key = upper_text(e[i].str);
      if (key == "IDENTIFIER") identifier = e[i + 1].str;
      if (key == "ATTRIBUTE") name = e[i + 1].str;
      if (key == "TYPE") {
        type = upper_text(e[i + 1].str);
        rest = i + 2;
        break;
      }
    }
    // An attribute without a name cannot be recreated, so it is left out.
    if (name.empty()) continue;
    if (identifier.empty()) identifier = name;
    c.push_back(identifier);
    // IDENTIFIER is the hash field and ATTRIBUTE the index name. "AS" is added only when the two
    // differ, for example "$.x AS x".
    if (identifier != name) {
      c.push_back("AS");
      c.push_back(name);
    }
    c.push_back(type);
    if (type != "VECTOR") {
      // The options follow as FT.CREATE takes them (SEPARATOR ",", CASESENSITIVE,
      // WEIGHT 1, SORTABLE, ...).
      for (std::size_t i = rest; i < e.size(); ++i) c.push_back(text_of(e[i]));
      continue;
    }
    // "algorithm FLAT data_type FLOAT32 dim 3 distance_metric COSINE ..." becomes
    // "FLAT 6 TYPE FLOAT32 DIM 3 DISTANCE_METRIC COSINE".
    std::string algorithm = "FLAT";
    // ALGORITHM is taken out of the pairs, because FT.CREATE puts it before the count of
    // parameters. DATA_TYPE is renamed TYPE.
    std::vector<std::string> parameters;
    for (std::size_t i = rest; i + 1 < e.size(); i += 2) {
      const std::string key = upper_text(e[i].str);
      if (key == "ALGORITHM") {
        algorithm = upper_text(e[i + 1].str);
        continue;
      }
      parameters.push_back(key == "DATA_TYPE" ? std::string("TYPE") : key);
      parameters.push_back(text_of(e[i + 1]));
    }
    c.push_back(algorithm);
    // The count is of words, not pairs: three pairs give 6.
    c.push_back(std::to_string(parameters.size()));
    for (std::string& p : parameters) c.push_back(std::move(p));
  }
  return c;
}

Task<void> wait_until_indexed(ClientPtr client, std::string index_name, std::chrono::milliseconds patience) {
  // The deadline is measured on the steady clock, so changes to the wall clock do not move it.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::chrono::milliseconds pause{5};
  for (;;) {
    std::optional<net::RedisReply> info = co_await read_index_info(client, index_name);
    // An index that no longer exists has nothing to wait for.
    if (!info) co_return;
    const net::RedisReply* indexing = entry_of(*info, "indexing");
    // A missing "indexing" entry also ends the wait. The entry may come back as an integer or a
    // string; both forms give "0" here.
    if (indexing == nullptr || text_of(*indexing) == "0") co_return;
    if (std::chrono::steady_clock::now() >= deadline) {
      query_logger()->warn("Redis index '{}' is still indexing its existing documents; going on.", index_name);
      co_return;
    }
    co_await tavlo_core::sleep_for(pause);
    // The pause doubles after each check: 5, 10, 20, 40, 80, 160, then a steady 200 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace tavlo_datastore::data_store::redis
