/*
 * Binds the Chroma store's named options into ChromaDataStoreArgs and ChromaRegistrationOptions.
 * Each known key is read through the binder (ConstructorOptions for the store, KeywordArguments
 * for a registration), and finish closes the binding once every read is done. The shapes of
 * "headers" and "client_settings" are checked here by hand, since they are maps rather than
 * scalars. A client type text is kept as given, so a bad kind surfaces only when the client is
 * made.
 */
#include "tavlo_datastore/data_store/chroma/options.hpp"

#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;

namespace {

// Builds a Python-style message from the binder's function name, the argument name and the
// expected kind, ending with "not " and the Python type name of the offending value.
[[noreturn]] void refuse_kind(const KeywordArguments& in, std::string_view name, std::string_view kind,
                              const json::value& value) {
  throw tavlo_core::TypeError(in.function() + "() argument '" + std::string(name) + "' must be " + std::string(kind) +
                              ", not " + std::string(internal::py_type_name(value)));
}

}  // namespace

std::optional<ChromaClientType> ChromaClientKind::type() const {
  return internal::try_parse_enum<ChromaClientType>(text_);
}

ChromaDataStoreArgs ChromaDataStoreArgs::from_kwargs(json::object kwargs) {
  ChromaDataStoreArgs args;
  ConstructorOptions in("ChromaDataStore", std::move(kwargs));
  // Marked required before the read, so the binder knows collection_name may not be left at its
  // empty default.
  in.required("collection_name");
  in.read("collection_name", args.collection_name);
  std::optional<std::string> type;
  in.read("client_type", type);
  // The text is wrapped unparsed; ChromaClientKind::type() parses it later, so "MEMORY" or an
  // unknown text is only refused when the client is built.
  if (type) args.client_type = ChromaClientKind(*type);
  in.read("persist_directory", args.persist_directory);
  in.read("host", args.host);
  in.read("port", args.port);
  // Absent and null both leave headers unset; only a present non-null value is checked.
  if (const json::value* headers = in.optional("headers"); headers != nullptr && !headers->is_null()) {
    if (!headers->is_object()) refuse_kind(in, "headers", "dict or None", *headers);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, value] : headers->get_object()) {
      // Every value must be a text; the first non-text value refuses the whole dict, and the
      // message names that value's type rather than the dict's.
      if (!value.is_string()) refuse_kind(in, "headers", "a dict of str", value);
      pairs.emplace_back(std::string(key), std::string(value.get_string()));
    }
    args.headers = std::move(pairs);
  }
  if (const json::value* settings = in.optional("client_settings"); settings != nullptr && !settings->is_null()) {
    if (!settings->is_object()) refuse_kind(in, "client_settings", "dict or None", *settings);
    // The settings object is copied whole, with no check of its keys here.
    args.client_settings = settings->get_object();
  }
  in.finish();
  return args;
}

ChromaRegistrationOptions ChromaRegistrationOptions::from_kwargs(std::string_view registration, json::object kwargs) {
  ChromaRegistrationOptions options;
  // Errors name the call, for example "ChromaDataStore.with_fulltext".
  KeywordArguments in("ChromaDataStore." + std::string(registration), std::move(kwargs));
  in.read("collection_name", options.collection_name);
  in.read("num_candidates", options.num_candidates);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::chroma
