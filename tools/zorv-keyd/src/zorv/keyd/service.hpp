// The key endpoint, apart from HTTP: given a request's method, path and API
// key header, the reply to send.
//
//   GET /local/cp/<application id>/drm/<identifier text>   header X-API-KEY
//
//   200 {"data":{"key":"<base64 of the 16-byte content key>"}}
//   400 {"error":{"name":"BadRequest",...}}    identifier text is not the
//                                              base 62 text of 32 bytes
//   401 {"error":{"name":"Unauthorized",...}}  missing or wrong API key, or
//                                              unknown application (one
//                                              reply for all three)
//   404 {"error":{"name":"NotFound",...}}      any other path
//   405 {"error":{"name":"MethodNotAllowed",...}} another method on the key
//                                              path (with "Allow: GET")
//   500 {"error":{"name":"InternalError",...}} the store failed
//
// The path is the percent-decoded one, so the application id is matched
// byte for byte against the registered id after decoding; it may contain
// "/" (the identifier text is what follows the last "/drm/").
//
// handle() may be called from many threads at once. Each call borrows one
// of the service's store connections while it reads, so requests on
// different threads read the store side by side; with fewer connections
// than threads, a call waits for one to come free.
//
// A content key's first issue is a durable commit, and commits are one at
// a time. So first issues are committed in groups: a request that finds no
// key queues its (app, identifier) and waits; the first of the waiting
// requests to find no commit in progress leads: it takes every queued
// request, its own among them, commits them all in one transaction on a
// connection it borrows, and hands each its key. Requests that arrive
// during a commit form the next group. Nobody is answered before the
// commit holding its key is durable, and a failed commit fails its whole
// group. A request for a key issued before never waits for a group.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/keyd/store.hpp"

namespace zorv::keyd {

// The path prefix of the key endpoint: the "local" environment's path.
inline constexpr std::string_view kKeyPathPrefix = "/local/cp/";

struct Reply {
  int status = 200;
  std::string body;  // a JSON document
  bool allow_get = false;  // 405: the reply lists GET as the allowed method
  // For the access log: why the store failed (never a key).
  std::string diagnostic;

  Reply() = default;
  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;
  // The body of a 200 carries a content key.
  ~Reply();
};

// An ErrorResponse document: {"error":{"name":name,"message":message}}.
std::string error_body(std::string_view name, std::string_view message);

// Why `id` cannot be registered as an application id, or nothing when it
// can. Refused are ids the key request's address cannot carry intact: the
// empty id, control characters, invalid UTF-8, "?" and "#" (they end the
// path), "%" (it would be decoded), "\" (it becomes "/"), and "." or ".."
// between slashes (dot segments are resolved away).
std::optional<std::string> app_id_problem(std::string_view id);

class KeyService {
 public:
  explicit KeyService(KeyStore store);
  // Connections to the same file, one per serving thread; at least one.
  explicit KeyService(std::vector<KeyStore> stores);

  // `api_key` is the X-API-KEY header's value, nothing when the request had
  // none (or more than one).
  Reply handle(std::string_view method, std::string_view path,
               std::optional<std::string_view> api_key);

  // First issues since the service started, for tests and diagnostics:
  // the transactions committed that issued keys, and the keys they issued
  // (fewer commits than keys: grouping at work).
  struct IssueCounts {
    std::uint64_t commits = 0;
    std::uint64_t keys = 0;
  };
  IssueCounts issue_counts() const;

 private:
  Reply key_request(std::string_view app, std::string_view id_text,
                    std::optional<std::string_view> api_key);

  class Lease;  // one connection, borrowed for one request
  struct PendingIssue;  // a first issue waiting for its group's commit

  // The key of a first issue, committed with whatever others wait now.
  ContentKeyResult issue(std::string_view app, std::string_view content_id);

  std::vector<KeyStore> stores_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<KeyStore*> idle_;  // connections no request holds now

  std::mutex issue_mutex_;
  std::condition_variable issued_;
  std::vector<PendingIssue*> pending_;  // under issue_mutex_: the next group
  bool committing_ = false;             // under issue_mutex_: a leader is at work
  std::atomic<std::uint64_t> issue_commits_{0};
  std::atomic<std::uint64_t> issue_keys_{0};
};

}  // namespace zorv::keyd
