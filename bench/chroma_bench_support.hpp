#pragma once
// What the Chroma benchmarks share: the test server's address, the peer (one reused
// libcurl handle posting JSON bodies), collection names and URLs, and embeddings in the
// form the library sends them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_bench {

// The test server of TAVLO_TEST_CHROMA_URL as (host, port), or nullopt when it is unset.
inline std::optional<std::pair<std::string, std::int64_t>> server() {
  const char* url = std::getenv("TAVLO_TEST_CHROMA_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  std::string text(url);
  if (auto s = text.find("://"); s != std::string::npos) text = text.substr(s + 3);
  const auto colon = text.rfind(':');
  return std::pair{text.substr(0, colon), std::stoll(text.substr(colon + 1))};
}

inline std::string base_url() { return std::getenv("TAVLO_TEST_CHROMA_URL"); }

// One reused libcurl handle posting JSON bodies: the peer.
class RawClient {
 public:
  RawClient() : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &RawClient::write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
  }
  ~RawClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  const std::string& post(const std::string& url, const std::string& body) {
    answer_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK || (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status), status >= 300)) {
      throw std::runtime_error("raw request failed: " + answer_);
    }
    return answer_;
  }

 private:
  static std::size_t write(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

// A collection name of its own.
inline std::string unique_name(const std::string& stem) {
  static std::mt19937_64 rng(std::random_device{}());
  return stem + "-" + std::to_string(rng() % 1000000000000ULL);
}

// The URL of the named collection (got or created on the test server).
inline std::string collection_url(const std::string& name) {
  RawClient raw;
  const std::string answer =
      raw.post(base_url() + "/api/v2/tenants/default_tenant/databases/default_database/collections",
               R"({"name": ")" + name + R"(", "get_or_create": true})");
  const std::string id(tavlo_datastore::internal::py_json_loads(answer).as_object().at("id").as_string());
  return base_url() + "/api/v2/tenants/default_tenant/databases/default_database/collections/" + id;
}

// Deletes the named collection from the test server (benchmarks clean up after
// themselves).
inline void drop_collection(const std::string& name) {
  CURL* curl = curl_easy_init();
  const std::string url =
      base_url() + "/api/v2/tenants/default_tenant/databases/default_database/collections/" + name;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

// A random vector of unit length.
inline tavlo_inference::Vector random_unit_vector(std::mt19937_64& rng, std::size_t dimension) {
  std::normal_distribution<double> normal;
  tavlo_inference::Vector v(dimension);
  double norm = 0;
  for (double& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (double& x : v) x /= std::sqrt(norm);
  return v;
}

// An embedding as the library sends it: little-endian 32-bit floats in base64.
inline std::string base64_floats(const tavlo_inference::Vector& vector) {
  std::string bytes;
  for (double x : vector) {
    const float f = static_cast<float>(x);
    char raw[4];
    std::memcpy(raw, &f, 4);
    bytes.append(raw, 4);
  }
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 3; ++k) chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? ALPHABET[(chunk >> (18 - 6 * k)) & 0x3f] : '=');
  }
  return out;
}

}  // namespace tavlo_bench
