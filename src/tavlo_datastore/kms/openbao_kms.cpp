/*
 * Implements the transit client for one key-encryption key. Construction mirrors the key-value
 * store: trim the URL, encode the mount and key names, set headers, check the token. Every
 * operation goes through post(), which sends to {mount}/{operation}/{key} and throws on an error
 * status. get_dek and decrypt_dek read the returned key through take_plaintext, which wipes the
 * raw response text and the parsed "plaintext" string on every exit path.
 */
#include "tavlo_datastore/kms/openbao_kms.hpp"

#include <openssl/crypto.h>

#include <boost/json/object.hpp>

#include "tavlo_datastore/encryptor/codec.hpp"

namespace tavlo_datastore::kms {
namespace {

using net::HttpRequest;
using net::HttpResponse;
using key_value_store::json_member;
namespace codec = encryptor::codec;
namespace openbao = key_value_store::openbao;

std::string string_member(const boost::json::value& data, std::string_view name) {
  const boost::json::value& v = json_member(data, name);
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  throw tavlo_core::TypeError("'" + std::string(name) + "' of the response is not a string");
}

// Wipes the Base64 plain key from a response and its parsed body.
void wipe_plaintext(HttpResponse& response, boost::json::value& body) {
  // Only the raw text and the parsed "plaintext" bytes are overwritten. The rest of the body, such
  // as "ciphertext", stays readable.
  OPENSSL_cleanse(response.text.data(), response.text.size());
  if (auto* top = body.if_object()) {
    if (auto* data = top->if_contains("data"); data && data->is_object()) {
      if (auto* p = data->get_object().if_contains("plaintext"); p && p->is_string()) {
        OPENSSL_cleanse(p->get_string().data(), p->get_string().size());
      }
    }
  }
}

// Base64-decoded "data"."plaintext" of a parsed response body.
Bytes take_plaintext(HttpResponse& response, boost::json::value& body) {
  // The destructor runs whether decoding succeeds or throws, so the Base64 key never outlives this
  // call in the response. The local copies are wiped separately, and only the returned bytes keep
  // the key.
  struct Wipe {
    HttpResponse& response;
    boost::json::value& body;
    ~Wipe() { wipe_plaintext(response, body); }
  } wipe{response, body};
  std::string text = string_member(json_member(body, "data"), "plaintext");
  std::string raw = codec::base64_decode(text);
  Bytes out(raw.begin(), raw.end());
  codec::secure_wipe(raw);
  codec::secure_wipe(text);
  return out;
}

}  // namespace

// mount_path_ and key_path_ are computed from mount_point_ and kek_name_, so those two must stay
// declared before them. An invalid name throws before any request.
OpenBaoKeyManagementService::OpenBaoKeyManagementService(std::string base_url, std::string token,
                                                         std::string kek_name, std::string mount_point,
                                                         std::optional<std::string> namespace_,
                                                         std::chrono::milliseconds timeout)
    : base_url_(openbao::strip_trailing_slashes(std::move(base_url))),
      token_(std::move(token)),
      mount_point_(std::move(mount_point)),
      kek_name_(std::move(kek_name)),
      namespace__(std::move(namespace_)),
      timeout_(timeout),
      mount_path_(key_value_store::url_path_segments(mount_point_, "mount point")),
      key_path_(key_value_store::url_path_segments(kek_name_, "key name")) {
  openbao::set_default_headers(session_, token_, namespace__);
  _verify_authentication();
}

void OpenBaoKeyManagementService::_verify_authentication() {
  openbao::verify_authentication(session_, base_url_, timeout_);
}

HttpResponse OpenBaoKeyManagementService::post(const std::string& operation,
                                                std::optional<boost::json::value> body) {
  HttpRequest request{.method = "POST",
                      .url = base_url_ + "/v1/" + mount_path_ + "/" + operation + "/" + key_path_,
                      .json = std::move(body),
                      .empty_body = true,
                      .timeout = timeout_};
  HttpResponse response = session_.request(request);
  response.raise_for_status();
  return response;
}

std::pair<Bytes, std::string> OpenBaoKeyManagementService::get_dek() {
  HttpResponse response = post("datakey/plaintext", std::nullopt);
  boost::json::value body = response.json();
  Bytes dek = take_plaintext(response, body);
  // The body's "ciphertext" is still intact after take_plaintext. If it is missing or not a
  // string, the key already taken is cleansed before the error goes on.
  try {
    std::string wrapped = string_member(json_member(body, "data"), "ciphertext");
    return {std::move(dek), std::move(wrapped)};
  } catch (...) {
    OPENSSL_cleanse(dek.data(), dek.size());
    throw;
  }
}

Bytes OpenBaoKeyManagementService::decrypt_dek(const Bytes& encrypted_dek) {
  // The bytes are viewed as text without a copy, and emplace copies them into the JSON body.
  const std::string_view text(reinterpret_cast<const char*>(encrypted_dek.data()), encrypted_dek.size());
  codec::check_utf8(text);
  boost::json::object body;
  body.emplace("ciphertext", text);
  HttpResponse response = post("decrypt", boost::json::value(std::move(body)));
  boost::json::value parsed = response.json();
  return take_plaintext(response, parsed);
}

Bytes OpenBaoKeyManagementService::encrypt(const Bytes& plaintext) {
  boost::json::object body;
  body.emplace("plaintext", codec::base64_encode(std::span<const std::uint8_t>(plaintext)));
  const HttpResponse response = post("encrypt", boost::json::value(std::move(body)));
  const boost::json::value parsed = response.json();
  const std::string ciphertext = string_member(json_member(parsed, "data"), "ciphertext");
  // The ciphertext text is returned as its bytes, which is the form decrypt_dek accepts.
  return Bytes(ciphertext.begin(), ciphertext.end());
}

// decrypt and decrypt_dek send the same request, so encrypt's output and a wrapped data key are
// both unwrapped here.
Bytes OpenBaoKeyManagementService::decrypt(const Bytes& ciphertext) { return decrypt_dek(ciphertext); }

std::string OpenBaoKeyManagementService::to_string() const {
  return "OpenBao(base_url=" + base_url_ + ", token=" + openbao::token_preview(token_) + ", ...)";
}

std::ostream& operator<<(std::ostream& out, const OpenBaoKeyManagementService& service) {
  return out << service.to_string();
}

}  // namespace tavlo_datastore::kms
