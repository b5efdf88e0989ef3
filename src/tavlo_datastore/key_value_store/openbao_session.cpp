/*
 * Helpers shared by the key-value and transit clients. They trim the base URL, shorten a token for
 * text forms, set the session's default headers and check the token with one lookup request.
 */
#include "tavlo_datastore/key_value_store/openbao_session.hpp"

#include <exception>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::key_value_store::openbao {

std::string strip_trailing_slashes(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url;
}

std::string token_preview(const std::string& token) {
  // Count code points, not bytes: the preview is a number of characters.
  std::size_t chars = 0;
  std::size_t cut = token.size();
  for (std::size_t i = 0; i < token.size(); ++i) {
    // UTF-8 continuation bytes are skipped, so cut lands on the byte where the fifth character
    // starts. For "abcdéf", cut is 4 and the result is "abcd..."; "abcd", "abc" and "" all give
    // "****".
    if ((static_cast<unsigned char>(token[i]) & 0xc0) == 0x80) continue;
    if (chars == TOKEN_PREVIEW_LENGTH) cut = i;
    ++chars;
  }
  if (chars <= TOKEN_PREVIEW_LENGTH) return "****";
  return token.substr(0, cut) + "...";
}

void set_default_headers(HttpSession& session, const std::string& token,
                         const std::optional<std::string>& namespace_) {
  session.set_default_header("X-Vault-Token", token);
  if (namespace_ && !namespace_->empty()) session.set_default_header("X-Vault-Namespace", *namespace_);
}

void verify_authentication(HttpSession& session, const std::string& base_url,
                           std::chrono::milliseconds timeout) {
  std::exception_ptr failure;
  std::string error_type;
  std::string original_message;
  // Only HttpRequestError is turned into OpenBaoAuthenticationError. The replacement is thrown
  // after the handler has been left, and it carries the captured exception_ptr as its cause.
  try {
    HttpRequest request{.method = "GET", .url = base_url + "/v1/auth/token/lookup-self", .timeout = timeout};
    session.request(request).raise_for_status();
    return;
  } catch (const HttpRequestError& e) {
    failure = std::current_exception();
    error_type = std::string(e.type_name());
    original_message = e.what();
  }
  DatastoreDebugInfo info;
  info.class_name = std::string(OpenBaoAuthenticationError::CLASS_NAME);
  info.error_type = std::move(error_type);
  info.original_message = std::move(original_message);
  throw OpenBaoAuthenticationError(ErrorInit{
      .message = "Failed to authenticate with OpenBao. Check the datastore connection and configuration, then retry.",
      .debug_info = info.to_object(),
      .cause = failure});
}

}  // namespace tavlo_datastore::key_value_store::openbao
