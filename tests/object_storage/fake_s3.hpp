/*
 * An in-memory S3 server that a test plugs in as the client's transport. Every request is served
 * under one mutex. The URL path is split into a bucket (first segment) and an object name (the
 * rest), both percent-decoded, and the request is recorded before the test's fault hook may answer
 * it or throw. Otherwise it is routed by shape: with no name and no query it is a bucket HEAD or
 * PUT, with no name it is a paged listing, and with a name it is an object PUT, GET or DELETE.
 * Tests read the state back with objects() and seen().
 */
#pragma once
// An in-memory stand-in for the S3 requests the object-storage store sends (HeadBucket,
// CreateBucket, Put/Get/DeleteObject, ListObjectsV2 with continuation), plugged in as
// the client's transport. A put with "If-None-Match: *" of an object that exists is
// refused with 412 PreconditionFailed, as AWS S3 and SeaweedFS do. A test can fail any
// request it chooses, with an S3 error reply or a transport failure, and sees every
// request sent.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_test {

namespace s3 = tavlo_datastore::net::s3;

class FakeS3 {
 public:
  // One recorded request: bucket and name are percent-decoded, while query is kept exactly as
  // sent.
  struct Seen {
    std::string method;
    std::string bucket;
    std::string name;
    std::string query;
    std::string if_none_match{};  // the header's value, empty without one
  };
  // Returns a reply to send instead of serving the request, or nullopt; may throw to
  // fail the transport.
  using Fault = std::function<std::optional<s3::Reply>(const Seen&)>;

  // The returned transport captures this, so the FakeS3 must outlive every client that uses it.
  s3::Transport transport() {
    return [this](s3::Request request) -> tavlo_core::Task<s3::Reply> { co_return serve(request); };
  }

  void set_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }
  // Returns a copy of the bucket's objects; asking for an absent bucket creates it empty, since
  // operator[] inserts.
  std::map<std::string, std::string> objects(const std::string& bucket = "bucket") {
    std::lock_guard lock(mutex_);
    return buckets_[bucket];
  }
  void put(const std::string& name, std::string data, const std::string& bucket = "bucket") {
    std::lock_guard lock(mutex_);
    buckets_[bucket][name] = std::move(data);
  }
  void add_bucket(const std::string& bucket) {
    std::lock_guard lock(mutex_);
    // operator[] inserts an empty bucket and leaves an existing one as it is.
    buckets_[bucket];
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The most keys one listing page returns; serve reads it for each listing.
  std::size_t page_size = 1000;

  // Builds an S3-style XML error body with the given status and no headers.
  static s3::Reply error(long status, const std::string& code, const std::string& message = "fake") {
    return {status, {}, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + message +
                            "</Message></Error>"};
  }

 private:
  // Turns each %XX into one byte; a '%' with fewer than two characters after it is copied
  // unchanged, and '+' stays '+'.
  static std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }
  // Escapes the three characters that would break the listing's XML; quotes are left as they are.
  static std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out.push_back(c);
    }
    return out;
  }

  s3::Reply serve(const s3::Request& request) {
    std::string url = request.url;
    auto after_scheme = url.find("://");
    auto path_start = url.find('/', after_scheme + 3);
    std::string path_and_query = url.substr(path_start);
    auto q = path_and_query.find('?');
    std::string path = path_and_query.substr(0, q);
    std::string query = q == std::string::npos ? "" : path_and_query.substr(q + 1);
    auto slash = path.find('/', 1);
    Seen seen{request.method, decode(path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1)),
              slash == std::string::npos ? "" : decode(path.substr(slash + 1)), query};
    // If the header appears more than once, the last value wins.
    for (const auto& [header, value] : request.headers) {
      if (header == "If-None-Match") seen.if_none_match = value;
    }
    std::lock_guard lock(mutex_);
    // The request is recorded before the fault hook runs, so faulted requests also appear in
    // seen().
    seen_.push_back(seen);
    if (fault_) {
      // A reply from the fault hook is sent instead of serving; if the hook throws, lock_guard
      // unlocks and the exception leaves the transport's task.
      if (auto reply = fault_(seen)) return *reply;
    }
    auto bucket = buckets_.find(seen.bucket);
    // Bucket-level requests: HEAD answers 200 or 404, and PUT creates the bucket, or keeps it if
    // it already exists.
    if (seen.name.empty() && seen.query.empty()) {
      if (request.method == "HEAD") return {bucket == buckets_.end() ? 404L : 200L, {}, ""};
      if (request.method == "PUT") {
        buckets_[seen.bucket];
        return {200, {}, ""};
      }
    }
    if (bucket == buckets_.end()) return error(404, "NoSuchBucket");
    auto& objects = bucket->second;
    if (seen.name.empty()) {  // ListObjectsV2
      std::map<std::string, std::string> params;
      std::size_t pos = 0;
      // Splits the query on '&' and '='; a part with no '=' maps to an empty value.
      while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        auto part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = part.find('=');
        params[decode(part.substr(0, eq))] = eq == std::string::npos ? "" : decode(part.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
      }
      std::string prefix = params["prefix"];
      std::string after = params["continuation-token"];
      std::string body = "<ListBucketResult>";
      std::size_t count = 0;
      std::string last;
      bool truncated = false;
      // The continuation token is the last key of the previous page, and upper_bound resumes
      // strictly after it: with page_size 2 and keys a, b, c, page one holds a and b with token
      // "b", and page two holds c.
      for (auto it = objects.upper_bound(after); it != objects.end(); ++it) {
        // Keys outside the prefix are skipped rather than ending the scan, since the map is
        // ordered over all keys.
        if (!it->first.starts_with(prefix)) continue;
        // Truncation is reported only when another matching key exists, so exactly page_size
        // matches give one untruncated page.
        if (count == page_size) {
          truncated = true;
          break;
        }
        body += "<Contents><Key>" + xml_escape(it->first) + "</Key></Contents>";
        last = it->first;
        ++count;
      }
      body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
      if (truncated) body += "<NextContinuationToken>" + xml_escape(last) + "</NextContinuationToken>";
      body += "</ListBucketResult>";
      return {200, {}, body};
    }
    if (request.method == "PUT") {
      // A conditional put of an existing name is refused and leaves the stored object unchanged.
      if (seen.if_none_match == "*" && objects.contains(seen.name)) {
        return error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
      }
      // A put with no body stores an empty object.
      objects[seen.name] = request.body.value_or("");
      return {200, {}, ""};
    }
    if (request.method == "GET") {
      auto it = objects.find(seen.name);
      if (it == objects.end()) return error(404, "NoSuchKey", "The specified key does not exist.");
      return {200, {}, it->second};
    }
    if (request.method == "DELETE") {
      // Deleting an absent name still answers 204.
      objects.erase(seen.name);
      return {204, {}, ""};
    }
    // Any other method on an object answers 405.
    return error(405, "MethodNotAllowed");
  }

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> buckets_;
  std::vector<Seen> seen_;
  Fault fault_;
};

}  // namespace tavlo_test
