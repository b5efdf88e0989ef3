#include "tavlo_datastore/data_store/chroma/options.hpp"

#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;

namespace {

[[noreturn]] void refuse_kind(const KeywordArguments& in, std::string_view name, std::string_view kind,
                              const json::value& value) {
  throw tavlo_core::TypeError(in.function() + "() argument '" + std::string(name) + "' must be " + std::string(kind) +
                              ", not " + std::string(internal::py_type_name(value)));
}

// A text, or nullopt for None.
std::optional<std::string> optional_text(KeywordArguments& in, std::string_view name) {
  const json::value* v = in.optional(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) refuse_kind(in, name, "str or None", *v);
  return std::string(v->get_string());
}

std::optional<std::int64_t> optional_int(KeywordArguments& in, std::string_view name) {
  const json::value* v = in.optional(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_int64()) refuse_kind(in, name, "int or None", *v);
  return v->get_int64();
}

}  // namespace

std::optional<ChromaClientType> ChromaClientKind::type() const {
  return internal::try_parse_enum<ChromaClientType>(text_);
}

ChromaDataStoreArgs ChromaDataStoreArgs::from_kwargs(json::object kwargs) {
  ChromaDataStoreArgs args;
  ConstructorOptions in("ChromaDataStore", std::move(kwargs));
  const json::value& name = in.required("collection_name");
  if (!name.is_string()) refuse_kind(in, "collection_name", "str", name);
  args.collection_name = std::string(name.get_string());
  if (std::optional<std::string> type = optional_text(in, "client_type")) args.client_type = ChromaClientKind(*type);
  args.persist_directory = optional_text(in, "persist_directory");
  args.host = optional_text(in, "host");
  args.port = optional_int(in, "port");
  if (const json::value* headers = in.optional("headers"); headers != nullptr && !headers->is_null()) {
    if (!headers->is_object()) refuse_kind(in, "headers", "dict or None", *headers);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, value] : headers->get_object()) {
      if (!value.is_string()) refuse_kind(in, "headers", "a dict of str", value);
      pairs.emplace_back(std::string(key), std::string(value.get_string()));
    }
    args.headers = std::move(pairs);
  }
  if (const json::value* settings = in.optional("client_settings"); settings != nullptr && !settings->is_null()) {
    if (!settings->is_object()) refuse_kind(in, "client_settings", "dict or None", *settings);
    args.client_settings = settings->get_object();
  }
  in.finish();
  return args;
}

ChromaRegistrationOptions ChromaRegistrationOptions::from_kwargs(std::string_view registration, json::object kwargs) {
  ChromaRegistrationOptions options;
  KeywordArguments in("ChromaDataStore." + std::string(registration), std::move(kwargs));
  options.collection_name = optional_text(in, "collection_name");
  if (const json::value* n = in.optional("num_candidates")) {
    if (!n->is_int64()) refuse_kind(in, "num_candidates", "int", *n);
    options.num_candidates = n->get_int64();
  }
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::chroma
