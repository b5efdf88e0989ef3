#pragma once
// The errors of the search engines of the Elasticsearch family (Elasticsearch and
// OpenSearch), as callers of those stores receive them:
// - the server refused a request (status 400..599): ElasticApiError, carrying the
//   status, the server's error type and reason; a version conflict (409) is
//   ElasticConflictError;
// - a bulk request was accepted but some of its items failed: ElasticBulkIndexError
//   with the failed items (the stores turn one whose first item names a reason into
//   DatastoreRuntimeError "Bulk indexing failed. ...", caused by it);
// - the connection failed or a request timed out: the HTTP family of net/http.hpp
//   (HttpConnectionError, HttpTimeoutError; tavlo_core::ConnectionError / TimeoutError).
// The client itself is internal (net/elastic_client_internal.hpp).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/net/http.hpp"

namespace tavlo_datastore::net {

// The server refused the request (status 400..599).
class ElasticApiError : public tavlo_core::RuntimeError {
 public:
  ElasticApiError(long status, std::string error_type, std::string reason, boost::json::value body,
                  bool resent = false);
  long status() const noexcept { return status_; }
  // The request was sent again after an attempt the server may have carried out (one
  // answered with a retried status other than 429, or timed out): this answer can be
  // that earlier attempt's effect (a 409 of a conditional write, say).
  bool resent() const noexcept { return resent_; }
  // The server's error type ("index_not_found_exception") or the status text.
  const std::string& error_type() const noexcept { return error_type_; }
  const std::string& reason() const noexcept { return reason_; }
  // The whole parsed body (null when it was not JSON).
  const boost::json::value& body() const noexcept { return *body_; }

 private:
  long status_;
  bool resent_;
  std::string error_type_;
  std::string reason_;
  std::shared_ptr<const boost::json::value> body_;
};

// A version conflict (status 409).
class ElasticConflictError : public ElasticApiError {
 public:
  ElasticConflictError(long status, std::string error_type, std::string reason, boost::json::value body,
                       bool resent = false);
};

// A bulk request was accepted but some of its items failed. `errors` holds one entry
// per failed item: {"<action>": <item result>}, as the server lists them.
class ElasticBulkIndexError : public tavlo_core::RuntimeError {
 public:
  // `resent[k]`: errors[k]'s action was sent again after an attempt the server may have
  // carried out (see ElasticApiError::resent); absent entries are false.
  ElasticBulkIndexError(std::string message, boost::json::array errors, std::vector<bool> resent = {});
  const boost::json::array& errors() const noexcept { return *errors_; }
  bool resent(std::size_t k) const noexcept { return k < resent_->size() && (*resent_)[k]; }

 private:
  std::shared_ptr<const boost::json::array> errors_;
  std::shared_ptr<const std::vector<bool>> resent_;
};

}  // namespace tavlo_datastore::net
