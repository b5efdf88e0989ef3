#include "tavlo_datastore/data_store/object_storage/file.hpp"

#include <charconv>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/object_storage/endpoint_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::object_storage {

namespace json = boost::json;
namespace codec = file_system;

namespace {

constexpr std::string_view EMPTY_KEY_MESSAGE = "File key cannot be empty. Check the input and retry.";

// How many times create puts its document when the name is taken by one that holds no
// live entry (removed each time before the next put).
constexpr int MAX_DOCUMENT_PUTS = 3;
// How many times an update puts, or a delete removes, the document when another
// program changed it since it was read (read again each time).
constexpr int MAX_CONDITIONAL_TRIES = 5;

void validate_key(std::string_view key) {
  if (key.empty()) throw DatastoreValueError(std::string(EMPTY_KEY_MESSAGE));
}

DatastoreValueError already_exists(const std::string& key) {
  return DatastoreValueError("File key '" + key +
                             "' already exists in object storage datastore. Use update() to modify existing files.");
}

std::string extension_for(const std::string& format) {
  if (format == "json") return "json.gz";
  if (format == "pickle") return "pkl.gz";
  return "json.gz";
}

// The document in `bytes` (UTF-8 JSON object); throws with the decoder's text otherwise.
caps::FileMetadata decode_document(const std::string& bytes) {
  if (!internal::is_valid_utf8(bytes)) throw tavlo_core::ValueError("'utf-8' codec can't decode the document");
  auto document = codec::parse_document(bytes);
  if (!document) throw tavlo_core::ValueError("the document is not a JSON object");
  return std::move(*document);
}

// The server answered the request with an error: it was not carried out. Not so after
// retries: an earlier attempt, answered with a "try again", may have been.
bool is_refusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::s3::S3Error& e) {
    return !e.may_have_acted_earlier();
  } catch (...) {
    return false;
  }
}

// An S3 answer after retries whose earlier attempt may have been carried out: a 412 of
// a conditional request may then follow this call's own change that another program
// changed again.
bool may_have_acted_earlier(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::s3::S3Error& e) {
    return e.may_have_acted_earlier();
  } catch (...) {
    return false;
  }
}

// The failure of `operation` (null when it succeeded); a cancellation passes through.
template <class T>
Task<std::exception_ptr> failure_of(Task<T> operation) {
  std::exception_ptr failure;
  try {
    co_await std::move(operation);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  co_return failure;
}

// A put's failure, or whether it succeeded after an earlier attempt the server may have
// carried out (see net::s3::Client::put_object).
struct PutOutcome {
  std::exception_ptr failure;
  bool resent = false;
};
Task<PutOutcome> outcome_of(Task<bool> put) {
  PutOutcome out;
  try {
    out.resent = co_await std::move(put);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    out.failure = std::current_exception();
  }
  co_return out;
}

// An object's bytes, or the failure of reading it (a cancellation passes through).
struct Fetched {
  std::string bytes;
  std::exception_ptr failure;
};

Task<Fetched> fetch(Task<std::string> get) {
  Fetched out;
  try {
    out.bytes = co_await std::move(get);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    out.failure = std::current_exception();
  }
  co_return out;
}

std::optional<std::string> text_member(const caps::FileMetadata& document, std::string_view name) {
  const auto* v = document.if_contains(name);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

// Where the ending "_<digits>_<8 lower-case hexadecimal digits>" of a generation starts in
// `key` (0 when the key has no such ending, or nothing before it).
std::size_t generation_suffix_at(std::string_view key) {
  constexpr std::size_t HEX_DIGITS = 8;
  if (key.size() < HEX_DIGITS + 4) return 0;
  const std::size_t hex = key.size() - HEX_DIGITS;
  for (std::size_t i = hex; i < key.size(); ++i) {
    const char c = key[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  if (key[hex - 1] != '_') return 0;
  std::size_t digits = hex - 1;
  while (digits > 0 && key[digits - 1] >= '0' && key[digits - 1] <= '9') --digits;
  if (digits == hex - 1 || digits < 2 || key[digits - 1] != '_') return 0;
  return digits - 1;
}

DatastoreRuntimeError kept_changing(std::string_view operation, const std::string& key, std::exception_ptr cause) {
  tavlo_core::ErrorInit init{.message = "Failed to " + std::string(operation) + " file key '" + key + "': another " +
                                        "program changed it at each of " + std::to_string(MAX_CONDITIONAL_TRIES) +
                                        " tries. Retry.",
                             .cause = std::move(cause)};
  return DatastoreRuntimeError(std::move(init));
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<ObjectStorageFileCapability> ObjectStorageFileCapability::create(Args args) {
  struct Made : ObjectStorageFileCapability {
    explicit Made(Args a) : ObjectStorageFileCapability(std::move(a), nullptr) {}
  };
  return std::make_shared<Made>(std::move(args));
}

ObjectStorageFileCapability::ObjectStorageFileCapability(Args args, net::s3::Transport transport)
    : logger_(tavlo_core::LoggerManager().get_logger("ObjectStorageFileCapability")),
      transport_(std::move(transport)) {
  if (args.serialization_format != "json" && args.serialization_format != "pickle") {
    throw DatastoreValueError("Invalid serialization format: " + args.serialization_format +
                              ". Correct the value and retry.");
  }
  check_endpoint_url(args.endpoint_url);
  check_max_retries(args.max_retries);
  if (args.serialization_format == "pickle") {
    logger_->warn("Pickle serialization format enabled. Ensure object storage bucket is trusted and securely isolated.");
  }
  endpoint_url_ = std::move(args.endpoint_url);
  bucket_name_ = std::move(args.bucket_name);
  region_ = std::move(args.region);
  namespace_name_ = std::move(args.namespace_);
  serialization_format_ = std::move(args.serialization_format);
  create_bucket_ = args.create_bucket;
  max_retries_ = args.max_retries;
  object_prefix_ = strip_slashes(std::move(args.object_prefix));
  payload_prefix_ = object_prefix_.empty() ? namespace_name_ : object_prefix_ + "/" + namespace_name_;
  metadata_prefix_ = payload_prefix_ + "/_metadata";
  access_key_ = std::move(args.access_key);
  secret_key_ = std::move(args.secret_key);
}

std::pair<std::string, bool> ObjectStorageFileCapability::client_endpoint() const {
  return object_storage::client_endpoint(endpoint_url_);
}

std::string ObjectStorageFileCapability::payload_object_name(std::string_view key, std::string_view generation) const {
  std::string name = payload_prefix_ + "/" + std::string(key);
  if (!generation.empty()) {
    name += '_';  // appended: "_" + temporary makes g++ 12 warn falsely at -O2
    name += generation;
  }
  return name + "." + extension_for(serialization_format_);
}

std::string ObjectStorageFileCapability::metadata_object_name(std::string_view key) const {
  return metadata_prefix_ + "/" + std::string(key) + ".json";
}

std::string ObjectStorageFileCapability::key_of_listed(const std::string& name) const {
  std::string key = name.size() > metadata_prefix_.size() ? name.substr(metadata_prefix_.size() + 1) : "";
  if (key.ends_with(".json")) key.resize(key.size() - 5);
  return key;
}

// ---- the bucket ---------------------------------------------------------------------

Task<void> ObjectStorageFileCapability::ensure_initialized() {
  if (initialized_.load()) co_return;
  auto guard = co_await init_lock_.lock();
  if (initialized_.load()) co_return;
  if (!client_) {
    auto [endpoint, tls] = client_endpoint();
    net::s3::ClientOptions options{.endpoint = (tls ? "https://" : "http://") + endpoint,
                                   .access_key = access_key_,
                                   .secret_key = secret_key_,
                                   .region = region_.value_or(""),
                                   .max_retries = max_retries_};
    client_ = std::make_shared<net::s3::Client>(std::move(options), transport_);
  }
  bool exists = co_await client_->bucket_exists(bucket_name_);
  if (!exists) {
    if (!create_bucket_) {
      throw DatastoreRuntimeError("Failed to initialize object storage file bucket '" + bucket_name_ +
                                  "'. Check the datastore connection and configuration, then retry.");
    }
    co_await create_bucket_or_use_made(*client_, bucket_name_, region_);
  }
  initialized_.store(true);
}

Task<void> ObjectStorageFileCapability::remove_raw_object(std::string name) {
  Task<void> removal = client_->delete_object(bucket_name_, name);
  std::exception_ptr failure = co_await failure_of(std::move(removal));
  if (failure) {
    logger_->debug("Failed to remove raw object '{}' from bucket '{}': {}", name, bucket_name_,
                   tavlo_core::exception_message(failure));
  }
}

// ---- reading --------------------------------------------------------------------------

Task<std::optional<caps::FileMetadata>> ObjectStorageFileCapability::retrieve_metadata(std::string key, json::object) {
  validate_key(key);
  co_return co_await lookup(std::move(key), false);
}

Task<std::optional<ObjectStorageFileCapability::Stored>> ObjectStorageFileCapability::read_stored(std::string key) {
  std::string name = metadata_object_name(key);
  Stored stored;
  std::exception_ptr failure;
  try {
    auto object = co_await client_->get_tagged_object(bucket_name_, name);
    stored.etag = std::move(object.etag);
    stored.bytes = std::move(object.body);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) {
    if (net::s3::is_missing_object(failure)) co_return std::nullopt;
    logger_->error("Failed to retrieve metadata object '{}' for key '{}': {}", name, key,
                   tavlo_core::exception_message(failure));
    tavlo_core::ErrorInit init{.message = "Failed to retrieve metadata for key '" + key +
                                          "'. Check the datastore connection and configuration, then retry.",
                               .cause = failure};
    throw DatastoreRuntimeError(std::move(init));
  }
  try {
    stored.document = decode_document(stored.bytes);
  } catch (const std::exception& e) {
    logger_->warn("Corrupt metadata object '{}' for key '{}': {}", name, key, e.what());
  }
  co_return stored;
}

std::string ObjectStorageFileCapability::payload_named_by(std::string_view key, const caps::FileMetadata& document) const {
  return text_member(document, "payload_object_name").value_or(payload_object_name(key));
}

Task<bool> ObjectStorageFileCapability::remove_document(std::string key, std::string etag, std::string payload) {
  Task<void> removal = client_->delete_object(bucket_name_, metadata_object_name(key), std::move(etag));
  std::exception_ptr failure = co_await failure_of(std::move(removal));
  if (!failure) co_return true;
  if (net::s3::is_precondition_failed(failure)) {
    // Refused after retries, the removal may have been made before another program put
    // a new document: the payload the removed one named is then no document's, and
    // goes unless the document there now names it.
    if (!payload.empty() && may_have_acted_earlier(failure)) {
      std::optional<Stored> now;
      std::exception_ptr read_failure;
      try {
        now = co_await read_stored(key);
      } catch (...) {
        tavlo_core::rethrow_if_cancelled();
        read_failure = std::current_exception();
      }
      if (!read_failure && (!now || (now->document && payload_named_by(key, *now->document) != payload))) {
        co_await remove_raw_object(std::move(payload));
      }
    }
    co_return false;
  }
  // Any other failure is logged and the removal goes on, as every removal's.
  logger_->debug("Failed to remove raw object '{}' from bucket '{}': {}", metadata_object_name(key), bucket_name_,
                 tavlo_core::exception_message(failure));
  co_return true;
}

Task<std::optional<caps::FileMetadata>> ObjectStorageFileCapability::lookup(std::string key, bool remove_unreadable) {
  co_await ensure_initialized();
  auto stored = co_await read_stored(key);
  if (!stored) co_return std::nullopt;
  // A removal is conditional on the document read (its ETag): a document another program
  // put since then stays, and so does the payload it names.
  if (!stored->document) {
    if (remove_unreadable) co_await remove_document(key, stored->etag);
    co_return std::nullopt;
  }
  if (!co_await live_or_removed(key, *stored)) co_return std::nullopt;
  co_return std::move(stored->document);
}

Task<bool> ObjectStorageFileCapability::live_or_removed(std::string key, Stored stored) {
  if (!stored.document) co_return false;
  if (!codec::is_expired(*stored.document, codec::now_seconds())) co_return true;
  // The document first: a key is never left with a document whose payload is gone.
  const std::optional<std::string> payload = text_member(*stored.document, "payload_object_name");
  if (co_await remove_document(key, stored.etag, payload.value_or(""))) {
    if (payload) co_await remove_raw_object(*payload);
  }
  co_return false;
}

Task<std::optional<caps::FileMetadata>> ObjectStorageFileCapability::read_metadata_raw(std::string key) {
  std::optional<caps::FileMetadata> out;
  try {
    auto bytes = co_await client_->get_object(bucket_name_, metadata_object_name(key));
    out = decode_document(bytes);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
  }
  co_return out;
}

Task<bool> ObjectStorageFileCapability::exists(std::string key, json::object) {
  validate_key(key);
  auto document = co_await retrieve_metadata(std::move(key));
  co_return document.has_value();
}

Task<std::optional<caps::FileValue>> ObjectStorageFileCapability::retrieve(std::string key, json::object) {
  validate_key(key);
  co_await ensure_initialized();
  auto document = co_await retrieve_metadata(key);
  if (!document) co_return std::nullopt;
  std::string name = text_member(*document, "payload_object_name").value_or(payload_object_name(key));
  Task<std::string> get = client_->get_object(bucket_name_, name);
  Fetched fetched = co_await fetch(std::move(get));
  if (const std::exception_ptr& failure = fetched.failure) {
    std::string text = tavlo_core::exception_message(failure);
    if (net::s3::is_missing_object(failure)) {
      logger_->warn("Payload object '{}' for key '{}' not found: {}", name, key, text);
      co_return std::nullopt;
    }
    logger_->error("Failed to retrieve payload object '{}' for key '{}': {}", name, key, text);
    tavlo_core::ErrorInit init{.message = "Failed to retrieve file content for key '" + key +
                                          "'. Check the datastore connection and configuration, then retry.",
                               .cause = failure};
    throw DatastoreRuntimeError(std::move(init));
  }
  std::optional<std::string> marker;
  if (const auto* m = document->if_contains("serialization_format"); m != nullptr && m->is_string()) {
    marker = std::string(m->get_string());
  }
  try {
    co_return codec::decode_payload(fetched.bytes, marker, serialization_format_);
  } catch (const codec::CorruptPayloadError& e) {
    logger_->warn("Corrupt payload object '{}' for key '{}': {}", name, key, e.what());
  }
  co_return std::nullopt;
}

// ---- writing --------------------------------------------------------------------------

Task<void> ObjectStorageFileCapability::create(std::string key, caps::FileValue value, caps::CreateFileArgs args) {
  validate_key(key);
  co_await ensure_initialized();
  if (co_await exists(key)) throw already_exists(key);
  std::string generation = codec::payload_generation();
  std::string payload_name = payload_object_name(key, generation);
  std::string metadata_name = metadata_object_name(key);
  json::value expire_time = codec::expire_time_for(args.ttl);
  auto serialized = codec::serialize_value(value, serialization_format_);
  // The document is complete before anything is written.
  auto document = codec::create_document(args.metadata, std::move(expire_time), serialized.marker, args.content_type);
  document.insert_or_assign("payload_object_name", payload_name);
  std::string document_bytes = codec::dump_document(document);

  Task<bool> payload_put = client_->put_object(bucket_name_, payload_name, serialized.payload, "application/gzip");
  std::exception_ptr failure = co_await failure_of(std::move(payload_put));
  if (failure) {
    logger_->error("Failed to put payload object '{}' in bucket '{}': {}", payload_name, bucket_name_,
                   tavlo_core::exception_message(failure));
    std::rethrow_exception(failure);
  }
  // The document is put only where none is: of two programs creating the key at once,
  // one puts it and the other is refused, removes its own payload and reports the key
  // as existing. A document in the way that holds no live entry (expired, or
  // unreadable) is removed and the put made again, as a create replaces such a one.
  bool taken = false;
  bool taken_by_another = false;  // a live document that names another payload was read
  for (int attempt = 1; attempt <= MAX_DOCUMENT_PUTS; ++attempt) {
    Task<bool> document_put = client_->put_object(bucket_name_, metadata_name, document_bytes, "application/json",
                                                  /*only_if_absent=*/true);
    PutOutcome put = co_await outcome_of(std::move(document_put));
    failure = put.failure;
    if (!failure) {
      // Put after an attempt whose answer was lost: another program may have deleted
      // the key between the two, and with it the payload that the document in place
      // now names. It is put again (the same bytes; a payload is never conditional).
      if (put.resent) {
        Task<bool> payload_again =
            client_->put_object(bucket_name_, payload_name, std::move(serialized.payload), "application/gzip");
        co_await std::move(payload_again);
      }
      co_return;
    }
    if (!net::s3::is_precondition_failed(failure)) break;
    taken = true;
    if (attempt == MAX_DOCUMENT_PUTS) break;
    Task<std::optional<caps::FileMetadata>> look = lookup(key, /*remove_unreadable=*/true);
    std::exception_ptr look_failure;
    std::optional<caps::FileMetadata> found;
    try {
      found = co_await std::move(look);
    } catch (...) {
      tavlo_core::rethrow_if_cancelled();
      look_failure = std::current_exception();
    }
    if (look_failure) {
      // After retries the document in the way may be this create's own: its payload stays.
      if (!may_have_acted_earlier(failure)) co_await remove_raw_object(payload_name);
      std::rethrow_exception(look_failure);
    }
    // A document naming this create's payload is this create's, put by an attempt whose
    // answer was lost and changed since by another program: the key was created.
    if (found && text_member(*found, "payload_object_name") == payload_name) co_return;
    taken = taken_by_another = found.has_value();
    if (taken) break;
  }
  // Only a refused put is known not to have stored the document, and a key that holds
  // another program's document names no payload of this create's.
  if (is_refusal(failure) || taken_by_another) co_await remove_raw_object(payload_name);
  if (taken) throw already_exists(key);
  logger_->error("Failed to put metadata object '{}' in bucket '{}': {}", metadata_name, bucket_name_,
                 tavlo_core::exception_message(failure));
  std::rethrow_exception(failure);
}

Task<void> ObjectStorageFileCapability::update(std::string key, caps::UpdateFileArgs args) {
  validate_key(key);
  co_await ensure_initialized();
  auto not_there = [&key] {
    return DatastoreValueError("Cannot update non-existent file key '" + key + "'. Use create() to store new files.");
  };
  // The document this update changes, with its ETag (an expired entry is absent, and
  // removed), read again after each lost race.
  std::optional<Stored> stored = co_await read_stored(key);
  if (!stored || !co_await live_or_removed(key, *stored)) throw not_there();

  // Everything that can fail on the caller's input happens before the first put.
  std::optional<codec::SerializedValue> serialized;
  std::string new_payload;
  if (args.value) {
    new_payload = payload_object_name(key, codec::payload_generation());
    serialized = codec::serialize_value(*args.value, serialization_format_);
  }
  std::optional<json::value> expire_time;
  if (args.ttl) expire_time = codec::expire_time_for(args.ttl);
  auto changed = [&](caps::FileMetadata document) {
    json::value encoding(serialization_format_);
    if (const auto* f = document.if_contains("serialization_format")) encoding = *f;
    json::value payload_name = nullptr;
    if (const auto* p = document.if_contains("payload_object_name"); p != nullptr && p->is_string()) payload_name = *p;
    if (serialized) {
      encoding = serialized->marker;
      payload_name = new_payload;
    }
    if (args.metadata) {
      for (const auto& field : *args.metadata) document.insert_or_assign(field.key(), field.value());
    }
    if (expire_time) document.insert_or_assign("expire_time", *expire_time);
    if (args.content_type) document.insert_or_assign("content_type", *args.content_type);
    document.insert_or_assign("serialization_format", encoding);
    document.insert_or_assign("payload_object_name", payload_name);
    return codec::dump_document(document);
  };
  std::string document_bytes = changed(*stored->document);
  std::string metadata_name = metadata_object_name(key);

  if (serialized) {
    // Kept: put again should a lost race follow a put of this update's document.
    co_await client_->put_object(bucket_name_, new_payload, serialized->payload, "application/gzip");
  }
  // The document is put only over the one read (If-Match: its ETag): when another
  // program changed or deleted it meanwhile, the put is refused (412), the document is
  // read again and the update made on it; a key deleted meanwhile is not there to update.
  std::exception_ptr failure;
  for (int attempt = 1;; ++attempt) {
    Task<bool> document_put = client_->put_object(bucket_name_, metadata_name, document_bytes, "application/json",
                                                  /*only_if_absent=*/false, stored->etag);
    failure = co_await failure_of(std::move(document_put));
    if (!failure) break;
    if (!net::s3::is_precondition_failed(failure)) {
      // Only a refused put is known not to have stored the document.
      if (serialized && is_refusal(failure)) co_await remove_raw_object(new_payload);
      logger_->error("Failed to put updated metadata object '{}': {}", metadata_name,
                     tavlo_core::exception_message(failure));
      std::rethrow_exception(failure);
    }
    // Refused after retries, the put may have stored this update's document before
    // another program changed or removed it (the client tells its own document, still
    // in place, from another's): what was read before and what is read now decide.
    const bool maybe_put = may_have_acted_earlier(failure);
    if (attempt == MAX_CONDITIONAL_TRIES && !maybe_put) {
      if (serialized) co_await remove_raw_object(new_payload);
      throw kept_changing("update", key, failure);
    }
    const std::string replaced = payload_named_by(key, *stored->document);
    std::exception_ptr read_failure;
    try {
      stored = co_await read_stored(key);
    } catch (...) {
      tavlo_core::rethrow_if_cancelled();
      read_failure = std::current_exception();
    }
    bool live = false;
    if (!read_failure && stored) live = co_await live_or_removed(key, *stored);
    if (maybe_put && !read_failure) {
      const std::optional<std::string> named =
          live ? std::optional<std::string>(payload_named_by(key, *stored->document)) : std::nullopt;
      // The payload of the document this put meant to replace, when no document names it
      // now: the program that replaced this update's document removed the payload that
      // one named, not this.
      if (named != replaced && replaced != new_payload) co_await remove_raw_object(replaced);
      // The document now names this update's payload: this update's document was put,
      // and another program changed its metadata since. The update is made.
      if (serialized && named == new_payload) co_return;
    }
    if (read_failure || !live) {
      // This update's payload is no document's: it goes (unless a put that may have
      // landed left a document naming it that could not be read).
      if (serialized && !(read_failure && maybe_put)) co_await remove_raw_object(new_payload);
      if (read_failure) std::rethrow_exception(read_failure);
      throw not_there();
    }
    if (attempt >= MAX_CONDITIONAL_TRIES) {
      if (serialized) co_await remove_raw_object(new_payload);
      throw kept_changing("update", key, failure);
    }
    // The program that replaced this update's document may have removed its payload.
    if (serialized && maybe_put) {
      co_await client_->put_object(bucket_name_, new_payload, serialized->payload, "application/gzip");
    }
    document_bytes = changed(*stored->document);
  }
  // The document replaced is the one read: the payload it named is no document's now.
  if (serialized) {
    std::string previous = payload_named_by(key, *stored->document);
    if (previous != new_payload) co_await remove_raw_object(std::move(previous));
  }
}

Task<void> ObjectStorageFileCapability::delete_(std::vector<std::string> keys, json::object) {
  co_await ensure_initialized();
  for (const auto& key : keys) {
    validate_key(key);
    // The document is removed only as it was read (If-Match: its ETag), then the payload
    // it named: a document another program put meanwhile is read again and removed in
    // its turn, so no payload is left that no document names.
    for (int attempt = 1;; ++attempt) {
      auto stored = co_await read_stored(key);
      if (!stored) {
        // No document: a payload under the name without a generation (older trees) goes,
        // unless it is another key's payload of a generation.
        co_await remove_generationless_payload(key);
        break;
      }
      std::string payload = stored->document ? payload_named_by(key, *stored->document) : std::string();
      if (co_await remove_document(key, stored->etag, payload)) {
        // The document first: without it the key is absent, whatever happens next.
        if (stored->document) {
          co_await remove_raw_object(std::move(payload));
        } else {
          co_await remove_generationless_payload(key);
        }
        break;
      }
      if (attempt == MAX_CONDITIONAL_TRIES) throw kept_changing("delete", key, nullptr);
    }
  }
}

Task<void> ObjectStorageFileCapability::remove_generationless_payload(std::string key) {
  std::string payload = payload_object_name(key);
  // "<other>_<milliseconds>_<8 hexadecimal digits>" is also the name of a payload of key
  // <other> at one of its generations: it stays while <other>'s document names it.
  if (const std::size_t other = generation_suffix_at(key); other > 0) {
    std::optional<Stored> owner = co_await read_stored(key.substr(0, other));
    if (owner && owner->document && text_member(*owner->document, "payload_object_name") == payload) co_return;
  }
  co_await remove_raw_object(std::move(payload));
}

Task<void> ObjectStorageFileCapability::clear(std::optional<std::string> prefix, json::object) {
  co_await ensure_initialized();
  std::string listing_prefix = metadata_prefix_ + "/" + (prefix ? *prefix : std::string());
  auto names = co_await client_->list_objects(bucket_name_, listing_prefix);
  for (const auto& name : names) {
    std::vector<std::string> one{key_of_listed(name)};
    co_await delete_(std::move(one));
  }
}

Task<std::vector<std::pair<std::string, caps::FileMetadata>>> ObjectStorageFileCapability::list(caps::ListFilesArgs args) {
  co_await ensure_initialized();
  std::string listing_prefix = metadata_prefix_ + "/" + args.prefix.value_or("");
  auto names = co_await client_->list_objects(bucket_name_, listing_prefix);
  std::vector<std::pair<std::string, caps::FileMetadata>> result;
  for (const auto& name : names) {
    std::string key = key_of_listed(name);
    std::optional<caps::FileMetadata> document;
    if (args.include_expired) {
      document = co_await read_metadata_raw(key);
    } else {
      document = co_await retrieve_metadata(key);
    }
    if (document) result.emplace_back(std::move(key), std::move(*document));
  }
  co_return result;
}

}  // namespace tavlo_datastore::data_store::object_storage
