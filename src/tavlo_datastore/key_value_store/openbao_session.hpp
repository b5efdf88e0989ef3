#pragma once
// Pieces shared by the OpenBao clients (key-value store and transit KMS).

#include <chrono>
#include <optional>
#include <string>

#include "tavlo_datastore/key_value_store/http_client.hpp"

namespace tavlo_datastore::key_value_store::openbao {

// Characters of a token shown by the clients' text forms.
inline constexpr std::size_t TOKEN_PREVIEW_LENGTH = 4;

// `base_url` with every trailing "/" removed.
std::string strip_trailing_slashes(std::string base_url);

// The first TOKEN_PREVIEW_LENGTH characters followed by "..." when the token is
// longer, "****" otherwise; never the whole token.
std::string token_preview(const std::string& token);

// Sets the default headers "X-Vault-Token" and, for a non-empty namespace,
// "X-Vault-Namespace".
void set_default_headers(HttpSession& session, const std::string& token,
                         const std::optional<std::string>& namespace_);

// GET {base_url}/v1/auth/token/lookup-self and the status test; the body is not
// read. Any HttpRequestError becomes OpenBaoAuthenticationError "Failed to
// authenticate with OpenBao. Check the datastore connection and configuration,
// then retry." with debug information (class_name, error_type, original_message)
// and the request error as its cause. Other errors pass unchanged.
void verify_authentication(HttpSession& session, const std::string& base_url,
                           std::chrono::milliseconds timeout);

}  // namespace tavlo_datastore::key_value_store::openbao
