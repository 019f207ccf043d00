// The key endpoint's decisions. HTTP itself is server.cpp's.
#include "zorv/keyd/service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "drm/base64.hpp"
#include "drm/crypto.hpp"
#include "drm/header.hpp"
#include "zorv/utf8.hpp"

namespace zorv::keyd {
namespace {

// The identifier text of a 32-byte identifier is 44 characters at most;
// longer texts are refused before the big-number decoding sees them.
constexpr std::size_t kMaxIdTextSize = 64;

// One text for a missing key, a wrong key and an unknown application, so a
// caller learns nothing about which applications exist.
constexpr std::string_view kUnauthorizedMessage = "invalid application id or API key";

Reply error_reply(int status, std::string_view name, std::string_view message) {
  Reply reply;
  reply.status = status;
  reply.body = error_body(name, message);
  return reply;
}

Reply unauthorized() { return error_reply(401, "Unauthorized", kUnauthorizedMessage); }

Reply internal_error(std::string diagnostic) {
  Reply reply = error_reply(500, "InternalError", "the key store failed");
  reply.diagnostic = std::move(diagnostic);
  return reply;
}

}  // namespace

Reply::~Reply() { drm::cleanse(body.data(), body.size()); }

class KeyService::Lease {
 public:
  explicit Lease(KeyService& service) : service_(service) {
    std::unique_lock lock(service_.mutex_);
    service_.returned_.wait(lock, [&] { return !service_.idle_.empty(); });
    store_ = service_.idle_.back();
    service_.idle_.pop_back();
  }
  ~Lease() {
    {
      const std::lock_guard lock(service_.mutex_);
      service_.idle_.push_back(store_);
    }
    service_.returned_.notify_one();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  KeyStore& operator*() const { return *store_; }
  KeyStore* operator->() const { return store_; }

 private:
  KeyService& service_;
  KeyStore* store_;
};

KeyService::KeyService(KeyStore store) {
  stores_.push_back(std::move(store));
  idle_.push_back(&stores_.back());
}

KeyService::KeyService(std::vector<KeyStore> stores) : stores_(std::move(stores)) {
  if (stores_.empty()) throw std::invalid_argument("a key service needs a store connection");
  for (auto& store : stores_) idle_.push_back(&store);
}

struct KeyService::PendingIssue {
  ContentKeyRequest request;
  std::optional<ContentKeyResult> result;  // set by the group's leader
};

ContentKeyResult KeyService::issue(std::string_view app, std::string_view content_id) {
  PendingIssue mine{{app, content_id}, std::nullopt};
  std::unique_lock lock(issue_mutex_);
  pending_.push_back(&mine);
  while (!mine.result) {
    if (committing_) {
      issued_.wait(lock);
      continue;
    }
    // Lead: commit every request waiting now, this one among them.
    committing_ = true;
    std::vector<PendingIssue*> group;
    group.swap(pending_);
    lock.unlock();
    std::vector<ContentKeyResult> results;
    try {
      std::vector<ContentKeyRequest> requests;
      requests.reserve(group.size());
      for (const PendingIssue* pending : group) requests.push_back(pending->request);
      const Lease store(*this);
      results = store->issue_content_keys(requests);
    } catch (...) {
      results.clear();  // out of memory: the group fails below
    }
    // The waiters must hear, whatever happened, or they would wait for ever.
    if (results.size() != group.size()) {
      results.clear();
      for (std::size_t i = 0; i < group.size(); ++i) {
        results.emplace_back(std::unexpected(
            StoreError{StoreError::Kind::Failed, "cannot store content key: out of memory"}));
      }
    }
    const auto keys = static_cast<std::uint64_t>(
        std::ranges::count_if(results, [](const ContentKeyResult& r) { return r.has_value(); }));
    lock.lock();
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->result = std::move(results[i]);
    if (keys != 0) {
      issue_commits_.fetch_add(1, std::memory_order_relaxed);
      issue_keys_.fetch_add(keys, std::memory_order_relaxed);
    }
    committing_ = false;
    issued_.notify_all();
  }
  return std::move(*mine.result);
}

KeyService::IssueCounts KeyService::issue_counts() const {
  return {issue_commits_.load(std::memory_order_relaxed),
          issue_keys_.load(std::memory_order_relaxed)};
}

std::string error_body(std::string_view name, std::string_view message) {
  const nlohmann::ordered_json doc = {{"error", {{"name", name}, {"message", message}}}};
  // Replace rather than throw should a text ever hold invalid UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> app_id_problem(std::string_view id) {
  if (id.empty()) return "the application id is empty";
  for (const char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "the application id contains a control character";
    switch (c) {
      case '?':
      case '#':
        return std::string("the application id contains '") + c +
               "', which would end the request path";
      case '%':
        return "the application id contains '%', which the service would decode";
      case '\\':
        return "the application id contains '\\', which a URL turns into '/'";
      default:
        break;
    }
  }
  if (!zorv::is_valid_utf8(id)) return "the application id is not valid UTF-8";
  std::size_t start = 0;
  while (start <= id.size()) {
    const std::size_t end = std::min(id.find('/', start), id.size());
    const std::string_view segment = id.substr(start, end - start);
    if (segment == "." || segment == "..") {
      return "the application id contains a '.' or '..' segment, which a URL resolves away";
    }
    start = end + 1;
  }
  return std::nullopt;
}

Reply KeyService::handle(std::string_view method, std::string_view path,
                         std::optional<std::string_view> api_key) {
  // /local/cp/<app>/drm/<id>: the app is everything up to the last "/drm/",
  // since an app id may hold "/" (even "/drm/") and an identifier never does.
  constexpr std::string_view kDrm = "/drm/";
  if (!path.starts_with(kKeyPathPrefix)) return error_reply(404, "NotFound", "no such endpoint");
  const std::string_view rest = path.substr(kKeyPathPrefix.size());
  const std::size_t split = rest.rfind(kDrm);
  if (split == std::string_view::npos || split == 0) {
    return error_reply(404, "NotFound", "no such endpoint");
  }
  if (method != "GET") {
    Reply reply = error_reply(405, "MethodNotAllowed", "only GET is allowed here");
    reply.allow_get = true;
    return reply;
  }
  return key_request(rest.substr(0, split), rest.substr(split + kDrm.size()), api_key);
}

Reply KeyService::key_request(std::string_view app, std::string_view id_text,
                              std::optional<std::string_view> api_key) {
  std::optional<drm::SecretBytes> stored;
  {
    // Authenticate first: a caller without a valid key learns nothing, not
    // even whether its identifier was well formed.
    const Lease store(*this);
    const auto allowed = store->check_api_key(app, api_key.value_or(std::string_view{}));
    if (!allowed) return internal_error(allowed.error().message);
    if (!api_key || !*allowed) return unauthorized();

    const bool well_formed = [&] {
      if (id_text.size() > kMaxIdTextSize) return false;
      const auto bytes = drm::decode_base62(id_text);
      return bytes && bytes->size() == drm::kContentIdSize;
    }();
    if (!well_formed) {
      return error_reply(400, "BadRequest",
                         "the identifier is not the base 62 text of a 32-byte content identifier");
    }

    // Almost every request is for a key issued before: a read, no waiting.
    auto found = store->stored_content_key(app, id_text);
    if (!found) return internal_error(found.error().message);
    stored = std::move(*found);
  }
  // The connection is back in the pool while this request waits for its
  // group: the group's leader borrows one for the commit.
  ContentKeyResult key = stored ? ContentKeyResult(std::move(*stored)) : issue(app, id_text);
  if (!key) {
    // Removed between the check and now: as if it had never been there.
    if (key.error().kind == StoreError::Kind::NotFound) return unauthorized();
    return internal_error(key.error().message);
  }
  // Base64 needs no JSON escaping, and appending into one reserved buffer
  // leaves no unwiped temporary copy of the key behind.
  std::string encoded = drm::encode_base64(key->bytes());
  constexpr std::string_view kOpen = R"({"data":{"key":")";
  constexpr std::string_view kClose = R"("}})";
  Reply reply;
  reply.status = 200;
  reply.body.reserve(kOpen.size() + encoded.size() + kClose.size());
  reply.body.append(kOpen).append(encoded).append(kClose);
  drm::cleanse(encoded.data(), encoded.size());
  return reply;
}

}  // namespace zorv::keyd
