#pragma once
// A client of the key-value secrets engine, version 2, of an OpenBao server.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tavlo_datastore/key_value_store/http_client.hpp"
#include "tavlo_datastore/key_value_store/key_value_store.hpp"
#include "tavlo_datastore/key_value_store/openbao_session.hpp"

namespace tavlo_datastore::key_value_store {

class OpenBaoKeyValueStore : public BaseKeyValueStore {
 public:
  static constexpr std::size_t TOKEN_PREVIEW_LENGTH = openbao::TOKEN_PREVIEW_LENGTH;

  // Stores `base_url` without its trailing "/"s, opens the session (default
  // header "X-Vault-Token", and "X-Vault-Namespace" for a non-empty namespace)
  // and checks the token with GET {base_url}/v1/auth/token/lookup-self. Any
  // request failure of that check raises OpenBaoAuthenticationError "Failed to
  // authenticate with OpenBao. Check the datastore connection and configuration,
  // then retry." with the failure as its cause. Every request is bounded by
  // `timeout` seconds.
  //
  // `mount_point` and every `path` go into request paths one percent-encoded
  // segment at a time; empty, "." and ".." segments are refused with
  // DatastoreValueError before any request (list also takes the empty path, the
  // engine's root, and a path ending in "/").
  OpenBaoKeyValueStore(std::string base_url, std::string token, std::string mount_point,
                       std::optional<std::string> namespace_ = std::nullopt, int timeout = 30);

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& token() const noexcept { return token_; }
  const std::string& mount_point() const noexcept { return mount_point_; }
  const std::optional<std::string>& namespace_() const noexcept { return namespace__; }
  int timeout() const noexcept { return timeout_; }
  HttpSession& session() noexcept { return session_; }

  // GET {base_url}/v1/{mount_point}/data/{path}[?version=N].
  Secret read(const std::string& path, std::optional<ReadOption> options = std::nullopt) override;
  // POST .../data/{path} with {"data": data[, "options": {"cas": N}]}.
  void write(const std::string& path, const SecretData& data,
             std::optional<WriteOption> options = std::nullopt) override;
  // POST .../delete/{path} with {"versions": [...]}, in the order given.
  void delete_(const std::string& path, const std::vector<std::int64_t>& versions) override;
  // POST .../undelete/{path} with {"versions": [...]}.
  void undelete(const std::string& path, const std::vector<std::int64_t>& versions) override;
  // POST .../destroy/{path} with {"versions": [...]}.
  void destroy(const std::string& path, const std::vector<std::int64_t>& versions) override;
  // LIST .../metadata/{path}: "data"."keys", or empty when the body lacks them.
  std::vector<std::string> list(const std::string& path) override;
  // One merge request: PATCH .../data/{path} with "Content-Type:
  // application/merge-patch+json" and the body of write. No read, no retry.
  void patch(const std::string& path, const SecretData& data, std::optional<WriteOption> options = std::nullopt);
  // Through the contract: the merge request above when `cas` is not given; this
  // store's patch takes no cas argument, so a given `cas` raises
  // tavlo_core::TypeError.
  void patch(const std::string& path, const SecretData& data, std::optional<std::int64_t> cas) override;

  // "OpenBaoKeyValueStore(base_url=..., token=abcd..., mount_point=...)".
  std::string to_string() const;

 protected:
  // The token check of the constructor.
  void _verify_authentication();

 private:
  HttpResponse send(HttpRequest request);
  std::string url(std::string_view operation, const std::string& path) const;
  void versions_request(std::string_view operation, const std::string& path,
                        const std::vector<std::int64_t>& versions);
  void data_request(const char* method, const std::string& path, const SecretData& data,
                    const std::optional<WriteOption>& options, bool merge_patch);

  std::string base_url_;
  std::string token_;
  std::string mount_point_;
  std::optional<std::string> namespace__;
  int timeout_;
  std::string mount_path_;  // encoded segments of mount_point
  HttpSession session_;
};

std::ostream& operator<<(std::ostream& out, const OpenBaoKeyValueStore& store);

}  // namespace tavlo_datastore::key_value_store
