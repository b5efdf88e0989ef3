// The synchronous half of the query engine: keys, the hash layout, validation, reading
// hashes and search replies back, the index description. The searches and batched
// writes are in query_search.cpp.

#include "tavlo_datastore/data_store/redis/query.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::redis {

namespace json = boost::json;

std::shared_ptr<tavlo_core::Logger> query_logger() {
  // A function-local static: the logger is fetched once, and C++ makes its initialisation
  // thread-safe.
  static const std::shared_ptr<tavlo_core::Logger> logger = tavlo_core::LoggerManager().get_logger("redis_query");
  return logger;
}

// ---- keys ----

std::string KeyForm::key(std::string_view id) const { return index_name + separator + std::string(id); }

std::string KeyForm::other_key(std::string_view id) const {
  // Uses the separator this form does not use. For index "idx", separator "::" gives "idx:" + id,
  // and any other separator gives "idx::" + id.
  return index_name + (separator == "::" ? ":" : "::") + std::string(id);
}

std::string strip_index_prefix(std::string_view doc_id, std::string_view index_name) {
  // "::" is tried before ":", because "idx::a" also begins with "idx:" and would otherwise leave
  // ":a". For example, "idx::a" and "idx:a" give "a", "::a" gives "a", and "other:a" is returned
  // unchanged.
  for (std::string_view sep : {std::string_view("::"), std::string_view(":")}) {
    if (doc_id.size() > index_name.size() && doc_id.starts_with(index_name) &&
        doc_id.substr(index_name.size()).starts_with(sep)) {
      return std::string(doc_id.substr(index_name.size() + sep.size()));
    }
    if (doc_id.starts_with(sep)) return std::string(doc_id.substr(sep.size()));
  }
  return std::string(doc_id);
}

std::string glob_escape(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    // Puts a backslash before each glob metacharacter, so the prefix is matched literally in a
    // Redis glob pattern. For example, "a*b" becomes "a\*b".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// ---- the hash of a chunk ----

std::string normalize_field_name_for_schema(std::string_view field_name) {
  std::string out(field_name);
  // Dots become underscores, so "metadata.a.b" becomes "metadata_a_b". The same form names schema
  // fields and sort keys.
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

HashFields metadata_field_mapping(const json::object& metadata, const FieldDescriptions& /*fields*/) {
  // A number is written in its text form whether or not its field is numeric: the
  // server stores text either way.
  HashFields out;
  out.reserve(metadata.size());
  for (const auto& entry : metadata) {
    // Each key becomes METADATA_PREFIX plus its normalised name, giving one hash field per
    // metadata entry.
    std::string name = std::string(constants::METADATA_PREFIX) + normalize_field_name_for_schema(entry.key());
    const json::value& v = entry.value();
    std::string text;
    if (v.is_bool()) {
      text = v.get_bool() ? constants::BOOL_TRUE_STR : constants::BOOL_FALSE_STR;
    } else if (const json::array* list = v.if_array()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        // The separator goes before every element except the first, so a one-element list holds no
        // separator.
        if (i) text += constants::LIST_SEPARATOR;
        text += text_form((*list)[i]);
      }
    } else {
      text = text_form(v);
    }
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

std::string pack_vector(const tavlo_inference::Vector& vector) {
  // Each element narrows to a float and takes 4 bytes, so 3 values give 12 bytes.
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float f = static_cast<float>(vector[i]);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Bytes are written least significant first, so the layout is little-endian whatever the
    // host's byte order.
    for (int b = 0; b < 4; ++b) out[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::optional<tavlo_inference::Vector> unpack_vector(std::string_view bytes) {
  // A length that is not a multiple of 4 cannot be a packed vector. An empty text gives an empty
  // vector.
  if (bytes.size() % 4 != 0) return std::nullopt;
  tavlo_inference::Vector out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)])) << (8 * b);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    // Widened back to double. Precision lost by pack_vector's narrowing does not return, so a
    // round trip gives float precision only.
    out[i] = static_cast<double>(f);
  }
  return out;
}

HashFields prepare_chunk_document(const Chunk& chunk, const FieldDescriptions& fields, bool include_vector,
                                  const std::optional<tavlo_inference::Vector>& vector, std::string_view index_name) {
  HashFields out;
  out.reserve(chunk.metadata.size() + 4);
  out.emplace_back(std::string(constants::CHUNK_KEYS::ID),
                   index_name.empty() ? chunk.id : strip_index_prefix(chunk.id, index_name));
  out.emplace_back(std::string(constants::CHUNK_KEYS::CONTENT), chunk.content);
  // The whole metadata map is also stored as JSON text, which is what reading back parses; the
  // flattened fields below exist for the index.
  out.emplace_back(std::string(constants::CHUNK_KEYS::METADATA),
                   chunk.metadata.empty() ? std::string("{}") : internal::py_json_dumps(chunk.metadata));
  // The vector is written only when requested and actually present.
  if (include_vector && vector) out.emplace_back(std::string(constants::CHUNK_KEYS::VECTOR), pack_vector(*vector));
  for (auto& f : metadata_field_mapping(chunk.metadata, fields)) out.push_back(std::move(f));
  return out;
}

FieldDescriptions infer_filterable_fields_from_chunks(const std::vector<Chunk>& chunks) {
  query_logger()->info("Inferring fields schema from chunks metadata.");
  FieldDescriptions out;
  for (const Chunk& chunk : chunks) {
    for (const auto& entry : chunk.metadata) {
      const std::string name = "metadata." + std::string(entry.key());
      const json::value& v = entry.value();
      // Booleans become tag, numbers numeric, and anything else (strings, arrays, objects, null)
      // text.
      const std::string type = v.is_bool() ? "tag" : (v.is_number() ? "numeric" : "text");
      auto found = std::find_if(out.begin(), out.end(), [&](const FieldDescription& f) { return f.name == name; });
      if (found == out.end()) {
        out.push_back(FieldDescription{name, type});
      } else {
        // A later chunk's type replaces an earlier one. For example, {a: 1} then {a: "x"} leaves
        // metadata.a as text. Fields keep the order of first appearance.
        found->type = type;
      }
    }
  }
  return out;
}

void validate_metadata_dict(const json::object& metadata, const FieldDescriptions& fields) {
  // With no filterable fields, nothing is checked.
  if (fields.empty()) return;
  for (const auto& entry : metadata) {
    const std::optional<std::string> type = get_filterable_field_type(entry.key(), fields);
    // Keys without a filterable field, or whose field is not numeric, are not checked.
    if (type != "numeric") continue;
    const json::value& v = entry.value();
    // Booleans pass a numeric field as well as numbers; any other kind raises with its type name
    // and text.
    if (v.is_number() || v.is_bool()) continue;
    throw DatastoreValueError("Metadata field '" + std::string(entry.key()) +
                              "' is configured as numeric but got value of type " +
                              std::string(internal::py_type_name(v)) + ": " + text_form(v) +
                              ". Correct the value and retry.");
  }
}

void validate_metadata_fields(const std::vector<Chunk>& chunks, const FieldDescriptions& fields) {
  if (fields.empty()) return;
  for (const Chunk& chunk : chunks) validate_metadata_dict(chunk.metadata, fields);
}

namespace {

// True when the text holds more than white space: at once when it begins with a
// character that is plainly none (ASCII, not str.isspace()).
bool has_text(const std::string& text) {
  if (text.empty()) return false;
  const auto first = static_cast<unsigned char>(text.front());
  // Printable ASCII other than space ends the check at once. For example, "x  " is accepted
  // without stripping, while "  " is stripped to nothing and refused.
  if (first < 0x80 && first > ' ' && first != 0x7f) return true;
  return !internal::py_strip(text).empty();
}

}  // namespace

void validate_chunk_content(const std::vector<Chunk>& chunks) {
  for (const Chunk& chunk : chunks) {
    // The first chunk whose content is empty or only white space raises, and the message does not
    // name the chunk.
    if (!has_text(chunk.content)) {
      throw DatastoreValueError("Chunk content cannot be empty. Check the input and retry.");
    }
  }
}

// ---- reading back ----

Chunk create_chunk_from_data(std::string chunk_id, std::string content, std::string_view metadata_str,
                             const std::shared_ptr<tavlo_core::Logger>& logger) {
  Chunk chunk{.id = std::move(chunk_id), .content = std::move(content)};
  // Empty and "{}" skip parsing and leave the metadata empty.
  if (metadata_str.empty() || metadata_str == "{}") return chunk;
  try {
    json::value parsed = internal::py_json_loads(metadata_str);
    // JSON that parses but is not an object, or that fails to parse, is logged, and the chunk is
    // still returned with empty metadata. A cancellation is passed on.
    if (json::object* map = parsed.if_object()) {
      chunk.metadata = std::move(*map);
    } else if (logger) {
      logger->warn("Failed to parse metadata for doc {}: the metadata is not a JSON object", chunk.id);
    }
  } catch (const std::exception& e) {
    tavlo_core::rethrow_if_cancelled();
    if (logger) logger->warn("Failed to parse metadata for doc {}: {}", chunk.id, e.what());
  }
  return chunk;
}

namespace {

const std::string* find_field(const HashFields& fields, std::string_view name) {
  // A linear scan that returns the first field with the name.
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The chunk of a hash's fields; with `take`, the id and content are moved out of them.
template <class Fields>
Chunk chunk_of_fields(const std::string& key, Fields& fields, std::string_view index_name,
                      const std::shared_ptr<tavlo_core::Logger>& logger) {
  // A non-const field list (search documents) has its id and content moved out. A const one
  // (stored hashes) is copied, so the const_cast only ever feeds a read in that case.
  constexpr bool take = !std::is_const_v<Fields>;
  auto* id = const_cast<std::string*>(find_field(fields, constants::CHUNK_KEYS::ID));
  auto* content = const_cast<std::string*>(find_field(fields, constants::CHUNK_KEYS::CONTENT));
  const std::string* metadata = find_field(fields, constants::CHUNK_KEYS::METADATA);
  auto value = [](std::string* field) -> std::string {
    if (field == nullptr) return {};
    if constexpr (take) {
      return std::move(*field);
    } else {
      return *field;
    }
  };
  // A hash without an id field takes its id from the key, with the index prefix stripped.
  std::string chunk_id = id != nullptr ? value(id) : strip_index_prefix(key, index_name);
  std::string text = value(content);
  // The throw is caught by read_hash_chunk and read_document_chunk, which log the document and
  // drop it.
  if (!internal::is_valid_utf8(text)) throw DatastoreValueError("the content is not valid UTF-8");
  return create_chunk_from_data(std::move(chunk_id), std::move(text),
                                metadata != nullptr ? std::string_view(*metadata) : std::string_view("{}"), logger);
}

}  // namespace

const std::string* StoredHash::field(std::string_view name) const { return find_field(fields, name); }
const std::string* SearchDocument::field(std::string_view name) const { return find_field(fields, name); }

std::vector<Chunk> parse_hash_data_to_chunks(const std::vector<StoredHash>& hashes, std::string_view index_name,
                                             const std::shared_ptr<tavlo_core::Logger>& logger) {
  // Falls back to the module logger when none is given.
  const auto& log = logger ? logger : query_logger();
  std::vector<Chunk> out;
  out.reserve(hashes.size());
  for (const StoredHash& hash : hashes) {
    // Documents that fail to parse are dropped, so the result may be shorter than the input.
    if (std::optional<Chunk> chunk = read_hash_chunk(hash, index_name, log)) out.push_back(std::move(*chunk));
  }
  return out;
}

std::optional<Chunk> read_hash_chunk(const StoredHash& hash, std::string_view index_name,
                                     const std::shared_ptr<tavlo_core::Logger>& logger) {
  // An empty field list (a key with no hash) gives no chunk and no log line.
  if (hash.fields.empty()) return std::nullopt;
  try {
    if (logger) return chunk_of_fields(hash.key, hash.fields, index_name, logger);
    return chunk_of_fields(hash.key, hash.fields, index_name, query_logger());
  } catch (const std::exception& e) {
    // A cancellation is passed on before any parse failure is logged.
    tavlo_core::rethrow_if_cancelled();
    const auto log = logger ? logger : query_logger();
    log->error("Failed to parse document {}: {}", hash.key, e.what());
  }
  return std::nullopt;
}

std::optional<Chunk> read_document_chunk(SearchDocument& doc, std::string_view index_name,
                                         const std::shared_ptr<tavlo_core::Logger>& logger) {
  try {
    // The document is non-const, so its id and content are moved out and left empty.
    if (logger) return chunk_of_fields(doc.key, doc.fields, index_name, logger);
    return chunk_of_fields(doc.key, doc.fields, index_name, query_logger());
  } catch (const std::exception& e) {
    tavlo_core::rethrow_if_cancelled();
    const auto log = logger ? logger : query_logger();
    // A document without a key is logged as "unknown".
    log->error("Failed to parse document {}: {}", doc.key.empty() ? std::string("unknown") : doc.key, e.what());
  }
  return std::nullopt;
}

std::vector<Chunk> parse_redis_documents(std::vector<SearchDocument> docs, std::string_view index_name,
                                         const std::shared_ptr<tavlo_core::Logger>& logger) {
  std::vector<Chunk> out;
  out.reserve(docs.size());
  for (SearchDocument& doc : docs) {
    if (std::optional<Chunk> chunk = read_document_chunk(doc, index_name, logger)) out.push_back(std::move(*chunk));
  }
  return out;
}

// ---- searches ----

net::RedisCommand SearchQuery::command(std::string_view index_name) const {
  // Options follow a fixed order: NOCONTENT, VERBATIM, RETURN, SORTBY, LIMIT, PARAMS, DIALECT,
  // TIMEOUT.
  net::RedisCommand c{"FT.SEARCH", std::string(index_name), text};
  if (no_content) c.push_back("NOCONTENT");
  if (verbatim) c.push_back("VERBATIM");
  if (!return_fields.empty()) {
    c.push_back("RETURN");
    // RETURN counts field names, so 2 fields give "2".
    c.push_back(std::to_string(return_fields.size()));
    for (const std::string& f : return_fields) c.push_back(f);
  }
  if (sort_by) {
    c.push_back("SORTBY");
    c.push_back(sort_by->first);
    // A true second member of sort_by means descending.
    c.push_back(sort_by->second ? "DESC" : "ASC");
  }
  if (limit) {
    c.push_back("LIMIT");
    // The first member is the offset and the second the count, the order LIMIT takes.
    c.push_back(std::to_string(limit->first));
    c.push_back(std::to_string(limit->second));
  }
  if (!params.empty()) {
    c.push_back("PARAMS");
    // PARAMS counts names and values together, so 2 parameters give "4".
    c.push_back(std::to_string(params.size() * 2));
    for (const auto& [name, value] : params) {
      c.push_back(name);
      c.push_back(value);
    }
  }
  c.push_back("DIALECT");
  c.push_back("2");
  // No server-side time limit: past its own (500 ms by default) the search module
  // answers what it found so far as if it were the whole result, silently. The call's
  // wait is bounded by the client's command time-out instead.
  c.push_back("TIMEOUT");
  c.push_back("0");
  return c;
}

SearchResult parse_search_reply(net::RedisReply reply, bool no_content) {
  // An error reply raises before anything is read.
  net::raise_if_error(reply);
  SearchResult out;
  // A reply that is not an array, or is empty, gives a result with no documents.
  if (!reply.is_array() || reply.elements.empty()) return out;
  std::vector<net::RedisReply>& e = reply.elements;
  out.total = e[0].integer;
  // The reply is laid out as [total, key, fields, key, fields, ...], or with NOCONTENT as [total,
  // key, key, ...]. For example, 2 documents with content make 5 elements, step 2.
  const std::size_t step = no_content ? 1 : 2;
  out.docs.reserve((e.size() - 1) / step);
  for (std::size_t i = 1; i < e.size(); i += step) {
    SearchDocument doc;
    doc.key = std::move(e[i].str);
    // A final key with no field list after it gives a document without fields.
    if (!no_content && i + 1 < e.size()) {
      std::vector<net::RedisReply>& fields = e[i + 1].elements;
      doc.fields.reserve(fields.size() / 2);
      // Fields come in name/value pairs; an odd trailing element is ignored. The strings are moved
      // out of the reply, which is owned here.
      for (std::size_t f = 0; f + 1 < fields.size(); f += 2) {
        doc.fields.emplace_back(std::move(fields[f].str), std::move(fields[f + 1].str));
      }
    }
    out.docs.push_back(std::move(doc));
  }
  return out;
}

std::vector<std::pair<std::string, bool>> sort_keys_of(const std::optional<QueryOptions>& options) {
  std::vector<std::pair<std::string, bool>> out;
  // No options, or options without an order, give no sort keys.
  if (!options || !options->order()) return out;
  for (const auto& spec : *options->order()) {
    // Any direction other than "asc" sorts descending. Field names get the schema form, so
    // "metadata.a" sorts by "metadata_a".
    out.emplace_back(normalize_field_name_for_schema(spec.field()), spec.direction() != "asc");
  }
  return out;
}

Selection selection_of(const QueryWalk& walk, const std::optional<QueryOptions>& options) {
  Selection s;
  // A walk that does not constrain leaves the text empty.
  if (walk.constrains()) s.text = *walk.translation();
  s.sort = sort_keys_of(options);
  if (options) {
    s.limit = options->limit();
    s.offset = options->offset();
  }
  return s;
}

// ---- the index ----

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const net::RedisReply* info_value(const net::RedisReply& reply, std::string_view key) {
  // FT.INFO answers a flat name/value list. The first matching name wins, and an unpaired last
  // element is ignored.
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    if (reply.elements[i].str == key) return &reply.elements[i + 1];
  }
  return nullptr;
}

}  // namespace

std::vector<IndexField> parse_index_info(const net::RedisReply& reply) {
  std::vector<IndexField> out;
  const net::RedisReply* attributes = info_value(reply, "attributes");
  // A reply without attributes gives no fields.
  if (attributes == nullptr) return out;
  for (const net::RedisReply& attribute : attributes->elements) {
    IndexField field;
    const auto& e = attribute.elements;
    for (std::size_t i = 0; i < e.size(); ++i) {
      // Names are compared in upper case, so "type" and "TYPE" match alike. DATA_TYPE and DATATYPE
      // are both accepted.
      const std::string key = upper(e[i].str);
      const bool has_value = i + 1 < e.size();
      if (key == "ATTRIBUTE" && has_value) {
        field.name = e[i + 1].str;
      } else if (key == "TYPE" && has_value) {
        field.type = e[i + 1].str;
      } else if ((key == "DATA_TYPE" || key == "DATATYPE") && has_value) {
        field.data_type = upper(e[i + 1].str);
      } else if (key == "DIM" && has_value) {
        const net::RedisReply& v = e[i + 1];
        // DIM may come as an integer or as text; text that is not a number gives 0 through atoll.
        field.dim = v.is_integer() ? v.integer : std::atoll(v.str.c_str());
      } else if (key == "DISTANCE_METRIC" && has_value) {
        field.distance_metric = upper(e[i + 1].str);
      }
    }
    // An attribute with no ATTRIBUTE entry is kept with an empty name;
    // filterable_fields_from_index drops it.
    out.push_back(std::move(field));
  }
  return out;
}

FieldDescriptions filterable_fields_from_index(const std::vector<IndexField>& fields,
                                               const std::vector<std::string>& excluded) {
  FieldDescriptions out;
  for (const IndexField& f : fields) {
    // Nameless and excluded fields are skipped.
    if (f.name.empty() || std::find(excluded.begin(), excluded.end(), f.name) != excluded.end()) continue;
    std::string dotted = f.name;
    if (dotted.starts_with(constants::METADATA_PREFIX)) {
      // Only the last character of METADATA_PREFIX becomes a dot, so underscores inside a metadata
      // key stay as they are.
      dotted[constants::METADATA_PREFIX.size() - 1] = '.';
    } else {
      // For any other name, every underscore becomes a dot, so "a_b" becomes "a.b".
      std::replace(dotted.begin(), dotted.end(), '_', '.');
    }
    out.push_back(FieldDescription{std::move(dotted), f.type});
  }
  return out;
}

std::vector<std::string> schema_field_arguments(const FieldDescription& field) {
  // An empty name gives no arguments, which create_index_command skips.
  if (field.name.empty()) return {};
  std::string type = field.type;
  // Types compare case-insensitively, and any type other than numeric or tag is declared TEXT.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string name = normalize_field_name_for_schema(field.name);
  if (type == "numeric") return {std::move(name), "NUMERIC"};
  // Exact values keep their case: "Alpha" is not "alpha".
  if (type == "tag") return {std::move(name), "TAG", "SEPARATOR", ",", "CASESENSITIVE"};
  return {std::move(name), "TEXT"};
}

}  // namespace tavlo_datastore::data_store::redis
