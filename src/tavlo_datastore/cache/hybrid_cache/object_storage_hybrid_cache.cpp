/*
 * Implements the S3 hybrid cache. Construction checks the arguments and fixes the prefixes of the
 * object names. The first operation makes the client and checks or creates the bucket. Each hook
 * then validates its keys and maps each one to a payload object and a metadata object. Stores
 * write the payload before the metadata and remove both if either write fails. Reads check the
 * metadata's expiry before fetching the payload, and the key listing walks the metadata objects,
 * collecting live keys and queueing expired or damaged entries for removal once the walk is done.
 */
#include "tavlo_datastore/cache/hybrid_cache/object_storage_hybrid_cache.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/cache/hybrid_cache/payload_internal.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/object_storage/endpoint_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

namespace json = boost::json;
namespace fsys = data_store::file_system;
namespace ostore = data_store::object_storage;
using tavlo_datastore::internal::py_repr;
using tavlo_datastore::internal::py_type_name;

namespace {

// Registers the component "s3" during static initialisation; the comma operator turns the call
// into a bool so it can initialise a constant.
[[maybe_unused]] const bool s3_registered = (tavlo_core::register_component("s3"), true);

constexpr std::string_view JSON_EXT = ".json";
// The longest object name S3 takes, in bytes of UTF-8.
constexpr std::size_t MAX_OBJECT_NAME_BYTES = 1024;
// The longest segment of an object name that servers keeping objects as files take.
constexpr std::size_t MAX_NAME_SEGMENT_BYTES = 255;

// A "." or ".." segment could leave the cache's prefix on a server that cleans paths.
bool has_dot_segment(std::string_view text) {
  // Walks the text one segment at a time between slashes, with the last segment running to the
  // end. Example: "a/../b" meets "..", so it is true; "a..b" is a single segment and passes.
  std::size_t start = 0;
  while (true) {
    auto end = text.find('/', start);
    auto segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

void refuse_dot_segments(std::string_view what, const std::string& value) {
  // A NUL anywhere in the value is refused under the same message as a dot segment.
  if (!has_dot_segment(value) && value.find('\0') == std::string::npos) return;
  throw DatastoreValueError("Invalid " + std::string(what) + ": " + py_repr(value) +
                            ". Path segments '.' and '..' are not allowed. Correct the value and retry.");
}

// An empty segment of a key with several: the server folds "//" into "/", so "/" would
// name the object of "", and "a//b" that of "a/b".
bool has_empty_segment(std::string_view key) {
  // A key without a slash is a single segment, so "" is allowed. Once a slash is found the key is
  // non-empty, so front and back are valid, and a leading, trailing or doubled slash marks an
  // empty segment.
  if (key.find('/') == std::string_view::npos) return false;
  return key.front() == '/' || key.back() == '/' || key.find("//") != std::string_view::npos;
}

// The key as Python shows it: text, or bytes when it is not UTF-8 (b'\xff\xfe').
std::string shown_key(const std::string& key) {
  // Valid UTF-8 is shown as a text repr. Otherwise each byte is escaped as in a Python bytes repr:
  // backslash and quote get a backslash, tab, newline and return get their names, and other
  // controls and bytes from 0x7f up become lowercase \xNN, so byte 0xff shows as \xff.
  if (tavlo_datastore::internal::is_valid_utf8(key)) return py_repr(key);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "b'";
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out + "'";
}

[[noreturn]] void refuse_key(const std::string& key, std::string_view reason) {
  throw DatastoreValueError("Invalid cache key: " + shown_key(key) + ". " + std::string(reason) +
                            " Correct the value and retry.");
}

// The longest path segment of the key once the payload's extension ends its last.
std::size_t longest_segment(std::string_view key, std::size_t extension_length) {
  // Each segment before the last counts only its own length. The last also gets extension_length,
  // because the payload name appends it there. Example: "ab/cdef" with an extension length of 8
  // gives max(2, 4 + 8) = 12.
  std::size_t longest = 0;
  std::size_t start = 0;
  while (true) {
    const auto end = key.find('/', start);
    if (end == std::string_view::npos) return std::max(longest, key.size() - start + extension_length);
    longest = std::max(longest, end - start);
    start = end + 1;
  }
}

}  // namespace

std::shared_ptr<ObjectStorageHybridCache> ObjectStorageHybridCache::create(Args args) {
  // The constructor is protected; create wraps it in a shared_ptr, which the shared_from_this
  // calls in the hooks need.
  return std::shared_ptr<ObjectStorageHybridCache>(new ObjectStorageHybridCache(std::move(args)));
}

ObjectStorageHybridCache::ObjectStorageHybridCache(Args args)
    : BaseHybridCache(std::move(args.key_matcher)),
      logger_(tavlo_core::LoggerManager().get_logger("ObjectStorageHybridCache")),
      create_bucket_(args.create_bucket),
      max_retries_(args.max_retries) {
  // The format is checked first because its extension is needed below; the later checks run in the
  // order the header's error list gives.
  auto extension = internal::compression_extension_of(args.serialization_format);
  if (!extension) {
    throw DatastoreValueError("Invalid serialization format: " + args.serialization_format +
                              ". Correct the value and retry.");
  }
  ostore::check_endpoint_url(args.endpoint_url);
  refuse_dot_segments("cache version", args.cache_version);
  refuse_dot_segments("object prefix", args.object_prefix);
  ostore::check_max_retries(args.max_retries);
  endpoint_url_ = std::move(args.endpoint_url);
  bucket_name_ = std::move(args.bucket_name);
  region_ = std::move(args.region);
  cache_version_ = std::move(args.cache_version);
  serialization_format_ = std::move(args.serialization_format);
  compression_extension_ = std::string(*extension);
  object_prefix_ = ostore::strip_slashes(args.object_prefix);
  // With an empty prefix the version alone is the payload prefix. Example: prefix "cache" and
  // version "1.0.0" give "cache/1.0.0" and, below it, "cache/1.0.0/_metadata".
  payload_prefix_ = object_prefix_.empty() ? cache_version_ : object_prefix_ + "/" + cache_version_;
  metadata_prefix_ = payload_prefix_ + "/_metadata";
  access_key_ = std::move(args.access_key);
  secret_key_ = std::move(args.secret_key);
}

ObjectStorageHybridCache::~ObjectStorageHybridCache() = default;

std::string ObjectStorageHybridCache::payload_object_name(const std::string& key) const {
  return payload_prefix_ + "/" + key + "." + compression_extension_;
}

std::string ObjectStorageHybridCache::metadata_object_name(const std::string& key) const {
  // Example: payload prefix "cache/1.0.0", key "a/b" and extension "json.gz" give the payload
  // "cache/1.0.0/a/b.json.gz" and the metadata "cache/1.0.0/_metadata/a/b.json".
  return metadata_prefix_ + "/" + key + std::string(JSON_EXT);
}

void ObjectStorageHybridCache::validate_key(const std::string& key) const {
  // The checks run from the most basic to the length limits. Each one raises before any request is
  // sent.
  if (key.find('\0') != std::string::npos) refuse_key(key, "Keys may not hold a NUL character.");
  // Object names travel as UTF-8 in the request path and its signature.
  if (!tavlo_datastore::internal::is_valid_utf8(key)) refuse_key(key, "Keys must be valid UTF-8 text.");
  if (has_dot_segment(key) || has_empty_segment(key)) {
    refuse_key(key, "Empty path segments and the segments '.' and '..' are not allowed.");
  }
  // Servers that keep objects as files read it as "/": "a\\b" would name the objects of "a/b".
  if (key.find('\\') != std::string::npos) refuse_key(key, "Keys may not hold a backslash.");
  // The metadata name is measured against the 1,024-byte limit, while the message reports the byte
  // count of the key itself.
  if (metadata_object_name(key).size() > MAX_OBJECT_NAME_BYTES) {
    throw DatastoreValueError("Invalid cache key: a key of " + std::to_string(key.size()) +
                              " bytes makes object names longer than the " + std::to_string(MAX_OBJECT_NAME_BYTES) +
                              " bytes object storage takes. Correct the value and retry.");
  }
  // The key's last segment becomes the payload name's last segment with "." and the extension
  // appended, hence the 1 + extension length; the segments of the prefixes are not measured.
  const std::size_t longest = longest_segment(key, 1 + compression_extension_.size());
  if (longest > MAX_NAME_SEGMENT_BYTES) {
    throw DatastoreValueError("Invalid cache key: a path segment of the key makes an object name segment of " +
                              std::to_string(longest) + " bytes, longer than the " +
                              std::to_string(MAX_NAME_SEGMENT_BYTES) +
                              " bytes object storage takes. Correct the value and retry.");
  }
}

// ---- the client and the bucket -------------------------------------------------------

std::shared_ptr<net::s3::Client> ObjectStorageHybridCache::create_storage_client() {
  // The s3 component of the object-storage extra is checked before a client is made.
  tavlo_core::check_optional_packages({"s3"}, "object-storage");
  auto [endpoint, tls] = ostore::client_endpoint(endpoint_url_);
  net::s3::ClientOptions options;
  // The scheme is rebuilt from the tls flag that client_endpoint returns alongside the endpoint.
  options.endpoint = (tls ? "https://" : "http://") + endpoint;
  options.access_key = access_key_;
  options.secret_key = secret_key_;
  // An absent region is passed to the client as an empty string.
  options.region = region_.value_or("");
  options.max_retries = max_retries_;
  return std::make_shared<net::s3::Client>(std::move(options));
}

Task<void> ObjectStorageHybridCache::initialize_bucket() {
  // The client is made once and is kept even when the bucket check below fails, so a later attempt
  // reuses it.
  if (!client_) client_ = create_storage_client();
  bool exists = co_await client_->bucket_exists(bucket_name_);
  if (exists) co_return;
  // Without create_bucket a missing bucket is an error; ensure_initialized then wraps it, with the
  // same message, as the cause of its own error.
  if (!create_bucket_) {
    throw DatastoreRuntimeError("Failed to initialize object storage cache bucket '" + bucket_name_ +
                                "'. Check the datastore connection and configuration, then retry.");
  }
  co_await ostore::create_bucket_or_use_made(*client_, bucket_name_, region_);
}

Task<void> ObjectStorageHybridCache::ensure_initialized() {
  // The lock-free read skips the lock once the bucket is ready. The second read, under the lock,
  // stops a waiter from repeating the work another caller has just finished.
  if (initialized_.load()) co_return;
  auto guard = co_await init_lock_.lock();
  if (initialized_.load()) co_return;
  std::exception_ptr error;
  try {
    co_await initialize_bucket();
    // The flag is set only after success, so a failed attempt leaves the next operation to try
    // again.
    initialized_.store(true);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // A cancellation is rethrown as it is; any other failure is wrapped, keeping the original as its
  // cause.
  tavlo_core::rethrow_if_cancelled(error);
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{
      .message = "Failed to initialize object storage cache bucket '" + bucket_name_ +
                 "'. Check the datastore connection and configuration, then retry.",
      .cause = error});
}

// Every failure except a cancellation is caught and logged at debug, so a removal never fails its
// caller.
Task<void> ObjectStorageHybridCache::safe_remove_object(std::string name) {
  std::exception_ptr error;
  try {
    co_await client_->delete_object(bucket_name_, name);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  tavlo_core::rethrow_if_cancelled(error);
  logger_->debug("Failed to remove object {}: {}", py_repr(name), tavlo_core::exception_message(error));
}

// ---- hooks ---------------------------------------------------------------------------

Task<KeySet> ObjectStorageHybridCache::retrieve_all_keys() {
  auto self = shared_from_this();
  co_await ensure_initialized();
  KeySet keys;
  // (metadata object, payload object or empty) to remove once the listing has ended.
  std::vector<std::pair<std::string, std::string>> cleanup;
  // The trailing slash limits the listing to objects below the metadata directory itself.
  const std::string prefix = metadata_prefix_ + "/";
  std::exception_ptr error;
  try {
    auto names = co_await client_->list_objects(bucket_name_, prefix);
    for (auto& name : names) {
      if (!name.ends_with(JSON_EXT)) continue;
      // The key is the text between the prefix and ".json". Example:
      // "cache/1.0.0/_metadata/a/b.json" gives "a/b".
      std::string key = name.substr(prefix.size(), name.size() - prefix.size() - JSON_EXT.size());
      std::optional<json::value> document;
      std::exception_ptr load_error;
      try {
        // A failed read or parse leaves the document empty and counts as damage to this entry, not
        // as a failure of the listing; only a cancellation escapes.
        document = tavlo_datastore::internal::py_json_loads(co_await client_->get_object(bucket_name_, name));
      } catch (...) {
        load_error = std::current_exception();
      }
      tavlo_core::rethrow_if_cancelled(load_error);
      const json::object* object = document ? document->if_object() : nullptr;
      if (object == nullptr) {
        // For a damaged entry only the metadata object is queued; its payload name is left empty.
        cleanup.emplace_back(name, "");
        continue;
      }
      const auto* expire_time = object->if_contains("expire_time");
      // A missing or null expire_time means the entry never expires.
      if (expire_time == nullptr || expire_time->is_null()) {
        keys.insert(std::move(key));
      } else if (!expire_time->is_number() || expire_time->is_bool()) {
        // Not a time: a damaged entry like an unreadable one, not the end of the listing.
        cleanup.emplace_back(name, "");
      } else if (expire_time->to_number<double>() <= now()) {
        // An expired entry queues both of its objects.
        cleanup.emplace_back(name, payload_object_name(key));
      } else {
        keys.insert(std::move(key));
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  // When the listing fails, the error is logged and the keys gathered before it are still
  // returned, after the queued cleanup has run.
  if (error) {
    tavlo_core::rethrow_if_cancelled(error);
    logger_->error("Failed to list metadata objects: {}", tavlo_core::exception_message(error));
  }
  // Each removal is awaited in turn, and failures are only logged, so the key set is returned
  // whatever the removals do.
  for (auto& [metadata_name, payload_name] : cleanup) {
    co_await safe_remove_object(metadata_name);
    if (!payload_name.empty()) co_await safe_remove_object(payload_name);
  }
  co_return keys;
}

Task<void> ObjectStorageHybridCache::_store(std::string key, json::value value, std::optional<std::int64_t> ttl) {
  auto self = shared_from_this();
  // The key is checked before initialisation, so a refused key sends no request, not even the
  // bucket check.
  validate_key(key);
  co_await ensure_initialized();
  json::value expire_time = nullptr;
  // A ttl that is absent or 0 stores null, meaning no expiry. Example: with now() at 1000.0 and a
  // ttl of 60, expire_time is 1060.0.
  if (ttl && *ttl != 0) expire_time = now() + static_cast<double>(*ttl);
  const std::string payload_name = payload_object_name(key);
  const std::string metadata_name = metadata_object_name(key);
  // Encoding happens before any put, so a serialisation error raises with nothing written.
  std::string payload = internal::encode_payload(value, serialization_format_);
  std::string document = tavlo_datastore::internal::py_json_dumps(
      json::object{{"expire_time", expire_time}, {"serialization_format", serialization_format_}});
  std::exception_ptr error;
  try {
    // The payload is written before the metadata. Reads and the listing start from the metadata,
    // so a key shows up only once its payload is there.
    co_await client_->put_object(bucket_name_, payload_name, std::move(payload), "application/octet-stream");
    co_await client_->put_object(bucket_name_, metadata_name, std::move(document), "application/json");
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Neither object of the key stays behind, a cancelled write included.
    co_await boost::asio::this_coro::reset_cancellation_state();
    // Because the cancellation state was reset, these removals still run after a cancelled put;
    // the original error is rethrown once both are done.
    co_await safe_remove_object(payload_name);
    co_await safe_remove_object(metadata_name);
    std::rethrow_exception(error);
  }
  logger_->debug("Successfully stored cache data for key '{}'", key);
}

Task<StoredValue> ObjectStorageHybridCache::read_object(std::string key, std::string metadata_name,
                                                        std::string payload_name) {
  std::exception_ptr error;
  try {
    const json::value document =
        tavlo_datastore::internal::py_json_loads(co_await client_->get_object(bucket_name_, metadata_name));
    const auto* object = document.if_object();
    // A document that is not an object raises a TypeError worded like Python's attribute error;
    // the catch below turns it into a logged miss.
    if (object == nullptr) {
      std::string message = "'";
      message += py_type_name(document);
      message += "' object has no attribute 'get'";
      throw tavlo_core::TypeError(message);
    }
    const auto* expire_time = object->if_contains("expire_time");
    if (expire_time != nullptr && !expire_time->is_null()) {
      // A non-numeric expire_time, a bool included, raises a TypeError and is therefore a miss;
      // unlike the listing, this path does not remove the entry.
      if (!expire_time->is_number() || expire_time->is_bool()) {
        std::string message = "'<=' not supported between instances of '";
        message += py_type_name(*expire_time);
        message += "' and 'float'";
        throw tavlo_core::TypeError(message);
      }
      // An expired entry has both objects removed and reads as a miss.
      if (expire_time->to_number<double>() <= now()) {
        co_await safe_remove_object(metadata_name);
        co_await safe_remove_object(payload_name);
        co_return nullptr;
      }
    }
    std::string format = serialization_format_;
    // The document's own format wins when it is a non-empty string; otherwise the cache's format
    // is used.
    if (const auto* hint = object->if_contains("serialization_format"); hint && hint->is_string()) {
      if (!hint->get_string().empty()) format = std::string(hint->get_string());
    }
    std::string payload = fsys::gzip_decompress(co_await client_->get_object(bucket_name_, payload_name));
    // An unsupported format gives a miss with a warning rather than an exception.
    if (!internal::compression_extension_of(format)) {
      logger_->warn("Unsupported serialization format: {}", format);
      co_return nullptr;
    }
    co_return std::make_shared<const json::value>(internal::decode_uncompressed(payload, format));
  } catch (...) {
    error = std::current_exception();
  }
  // Apart from a cancellation, every failure in the read, including one fetching the payload, is
  // logged at debug and answered with a miss.
  tavlo_core::rethrow_if_cancelled(error);
  logger_->debug("Failed to retrieve cache data for key '{}': {}", key, tavlo_core::exception_message(error));
  co_return nullptr;
}

Task<StoredValue> ObjectStorageHybridCache::_retrieve(std::string key) {
  auto self = shared_from_this();
  // Unlike a failed read, a refused key raises instead of answering a miss.
  validate_key(key);
  co_await ensure_initialized();
  std::string metadata_name = metadata_object_name(key);
  std::string payload_name = payload_object_name(key);
  co_return co_await read_object(std::move(key), std::move(metadata_name), std::move(payload_name));
}

Task<void> ObjectStorageHybridCache::_delete(KeyOrKeys key) {
  auto self = shared_from_this();
  const auto keys = key_matcher::key_list(key);
  // Every key is validated before anything is removed, so one refused key in a list removes
  // nothing.
  for (const auto& one : keys) validate_key(one);
  co_await ensure_initialized();
  for (const auto& one : keys) {
    // Each object is removed on its own, and a failure is only logged, so a delete does not raise
    // for an object that is missing.
    co_await safe_remove_object(payload_object_name(one));
    co_await safe_remove_object(metadata_object_name(one));
  }
  json::array shown;
  for (const auto& one : keys) shown.push_back(json::string(one));
  // The keys are logged as one JSON array in repr form.
  logger_->debug("Successfully deleted cache data for keys {}", py_repr(json::value(shown)));
}

Task<void> ObjectStorageHybridCache::_clear() {
  auto self = shared_from_this();
  co_await ensure_initialized();
  // The prefix covers the payloads and the _metadata objects below them, so one listing clears
  // both; other versions under the same object prefix are untouched.
  const std::string prefix = payload_prefix_ + "/";
  std::vector<std::string> names;
  std::exception_ptr error;
  try {
    names = co_await client_->list_objects(bucket_name_, prefix);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    tavlo_core::rethrow_if_cancelled(error);
    // A failed listing is logged as a warning and clears nothing.
    logger_->warn("Failed to list objects for clearing: {}", tavlo_core::exception_message(error));
    co_return;
  }
  // Objects are removed one at a time, and each failure is only logged.
  for (auto& name : names) co_await safe_remove_object(std::move(name));
  logger_->debug("Successfully cleared cache objects under '{}'", prefix);
}

}  // namespace tavlo_datastore::cache::hybrid_cache
