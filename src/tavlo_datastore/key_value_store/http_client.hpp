#pragma once
// The HTTP pieces of the OpenBao clients (the key-value store here and the transit
// key management service). The session, the request and response shapes and the
// error family are the library's one HTTP stack (net/http.hpp), named here as
// well so that `key_value_store::HttpStatusError` and the others keep working.

#include <string_view>

#include <boost/json/value.hpp>

#include "tavlo_datastore/net/http.hpp"

namespace tavlo_datastore::key_value_store {

using net::HttpConnectionError;
using net::HttpHeaders;
using net::HttpInvalidHeaderError;
using net::HttpInvalidUrlError;
using net::HttpRedirectError;
using net::HttpRequest;
using net::HttpRequestError;
using net::HttpResponse;
using net::HttpSession;
using net::HttpStatusError;
using net::HttpTimeoutError;
using net::url_path_segments;

// Member `name` of a JSON object: tavlo_core::KeyError ("'name'") when absent,
// tavlo_core::TypeError when `value` is not an object.
const boost::json::value& json_member(const boost::json::value& value, std::string_view name);

}  // namespace tavlo_datastore::key_value_store
