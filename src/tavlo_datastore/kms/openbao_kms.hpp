#pragma once
// A blocking client of the transit secrets engine of an OpenBao server, working
// with one named key-encryption key.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "tavlo_datastore/key_value_store/openbao_session.hpp"
#include "tavlo_datastore/kms/kms.hpp"
#include "tavlo_datastore/net/http.hpp"

namespace tavlo_datastore::kms {

class OpenBaoKeyManagementService : public BaseKeyManagementService {
 public:
  // Characters of the token shown by the text form.
  static constexpr std::size_t TOKEN_PREVIEW_LENGTH = key_value_store::openbao::TOKEN_PREVIEW_LENGTH;

  // Stores `base_url` without its trailing "/"s, opens the session (default
  // header "X-Vault-Token", and "X-Vault-Namespace" for a non-empty namespace)
  // and checks the token with GET {base_url}/v1/auth/token/lookup-self. Any
  // request failure of that check raises OpenBaoAuthenticationError "Failed to
  // authenticate with OpenBao. Check the datastore connection and configuration,
  // then retry." with the failure as its cause.
  //
  // `mount_point` and `kek_name` go into request paths one percent-encoded
  // segment at a time; empty, "." and ".." segments are refused with
  // DatastoreValueError before any request. Every request is bounded by
  // `timeout` (30 seconds by default).
  OpenBaoKeyManagementService(std::string base_url, std::string token, std::string kek_name,
                              std::string mount_point, std::optional<std::string> namespace_ = std::nullopt,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& token() const noexcept { return token_; }
  const std::string& mount_point() const noexcept { return mount_point_; }
  const std::string& kek_name() const noexcept { return kek_name_; }
  const std::optional<std::string>& namespace_() const noexcept { return namespace__; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  net::HttpSession& session() noexcept { return session_; }

  // POST {base_url}/v1/{mount_point}/datakey/plaintext/{kek_name}, no body: the
  // Base64-decoded "data"."plaintext" and the "data"."ciphertext" text.
  std::pair<Bytes, std::string> get_dek() override;
  // POST {base_url}/v1/{mount_point}/decrypt/{kek_name} with {"ciphertext": the
  // input as UTF-8 text}: the Base64-decoded "data"."plaintext". Input that is not
  // UTF-8 fails before any request.
  Bytes decrypt_dek(const Bytes& encrypted_dek) override;
  // POST {base_url}/v1/{mount_point}/encrypt/{kek_name} with {"plaintext": Base64
  // of the input}: the UTF-8 bytes of "data"."ciphertext".
  Bytes encrypt(const Bytes& plaintext) override;
  // The request of decrypt_dek.
  Bytes decrypt(const Bytes& ciphertext) override;

  // "OpenBao(base_url={base_url}, token={preview}, ...)": the first 4 characters of
  // the token and "..." when it is longer, "****" otherwise.
  std::string to_string() const;

 protected:
  // The token check of the constructor.
  void _verify_authentication();

 private:
  net::HttpResponse post(const std::string& operation, std::optional<boost::json::value> body);

  std::string base_url_;
  std::string token_;
  std::string mount_point_;
  std::string kek_name_;
  std::optional<std::string> namespace__;
  std::chrono::milliseconds timeout_;
  std::string mount_path_;  // encoded segments of mount_point
  std::string key_path_;    // encoded segments of kek_name
  net::HttpSession session_;
};

std::ostream& operator<<(std::ostream& out, const OpenBaoKeyManagementService& service);

}  // namespace tavlo_datastore::kms
