// The key service's store: registered applications and issued content keys,
// in one SQLite file.
//
//   apps(id TEXT PRIMARY KEY, key_digest BLOB)
//   content_keys(app TEXT, content_id TEXT, key BLOB, PRIMARY KEY(app, content_id))
//
// An application's API key is kept only as its SHA-256 digest: a copy of the
// file does not let anyone ask for keys. Content keys are kept as they are;
// they are what the service exists to hand out, and the file is created
// readable by its owner alone (mode 0600).
//
// A KeyStore owns one SQLite connection and is used by one thread at a time.
// Several connections, in this process or others (the command line next to
// a running service), may share one file: the file is in WAL mode, writers
// wait for each other (busy timeout), and a content key's first issue is an
// insert-if-absent and a read back in one transaction, so concurrent first
// requests all get the same key. Several first issues may share that
// transaction (issue_content_keys): one durable commit for all of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drm/crypto.hpp"

struct sqlite3;

namespace zorv::keyd {

inline constexpr std::size_t kContentKeySize = 16;

// What a file of mode `mode` is, for refusals that name a path: "a symbolic
// link", "a FIFO", "a directory", ... or "not a regular file".
const char* kind_of(mode_t mode);

struct StoreError {
  enum class Kind {
    AlreadyExists,  // add_app: the application is registered already
    NotFound,       // remove_app, content_key: no such application
    Failed,         // the file cannot be opened or SQLite failed
  };
  Kind kind = Kind::Failed;
  std::string message;
};

// One first issue asked of issue_content_keys. The views must outlive the
// call.
struct ContentKeyRequest {
  std::string_view app;
  std::string_view content_id;
};

using ContentKeyResult = std::expected<drm::SecretBytes, StoreError>;

// What a copy of the store holds.
struct StoreCounts {
  std::size_t apps = 0;
  std::size_t content_keys = 0;
};

enum class OpenMode {
  CreateIfMissing,  // a missing file becomes a new, empty store
  MustExist,        // a missing file is an error
};

class KeyStore {
 public:
  // Opens (or creates, mode 0600) the store at `path`. Fails with a message
  // naming the file when it cannot be opened or is not a key store of ours.
  // An existing store, or its -wal or -shm file, that others may read or
  // write is first narrowed to mode 0600 (notices() says so), or refused
  // when that fails.
  static std::expected<KeyStore, StoreError> open(const std::filesystem::path& path,
                                                  OpenMode mode);

  // Makes a new store at `path` from the backup file `backup`: the
  // backup must be a key store of ours (it is only read), and nothing may
  // be at `path` yet, nor its -wal, -shm or -journal file: restoring over
  // a store would drop every key issued since the backup, and a stale -wal
  // beside the new file would be read as part of it. Written like a backup
  // (temporary file, rename, mode 0600). Returns what the new store holds.
  static std::expected<StoreCounts, StoreError> restore(const std::filesystem::path& backup,
                                                        const std::filesystem::path& path);

  KeyStore(KeyStore&&) noexcept;
  KeyStore& operator=(KeyStore&&) noexcept;
  ~KeyStore();

  // Registers `app`, remembering only the digest of `api_key`.
  // AlreadyExists when `app` is registered.
  std::expected<void, StoreError> add_app(std::string_view app, std::string_view api_key);

  // Removes `app` and every content key issued to it; returns how many
  // content keys went with it. NotFound when `app` is not registered.
  std::expected<std::size_t, StoreError> remove_app(std::string_view app);

  // Replaces the API key of `app`; its content keys stay. NotFound when
  // `app` is not registered.
  std::expected<void, StoreError> set_api_key(std::string_view app, std::string_view api_key);

  // How many content keys were issued to `app` (0 for an unknown one).
  std::expected<std::size_t, StoreError> count_content_keys(std::string_view app);

  // The content key already issued for (app, content_id), or nothing; never
  // makes one. NotFound when `app` is not registered.
  std::expected<std::optional<drm::SecretBytes>, StoreError> find_content_key(
      std::string_view app, std::string_view content_id);

  // Writes a copy of the store to `target` and returns what it holds. The
  // copy is one snapshot, taken while other connections (a running
  // service) go on reading and writing, and holds every content key whose
  // issue had committed, and so could have been handed out, when the call
  // began. It goes into a hidden temporary file in target's folder that is
  // renamed into place once complete and on disk: mode 0600, one file
  // without -wal or -shm. Refused, with nothing changed, when `target` is
  // the store or one of its -wal, -shm or -journal files under any name (a
  // hard link, a symbolic link to it, another spelling of the path), is a
  // symbolic link itself, or exists and is not a regular file.
  std::expected<StoreCounts, StoreError> backup(const std::filesystem::path& target);

  // What open() changed on the way, one sentence each (mode narrowed).
  const std::vector<std::string>& notices() const { return notices_; }

  // Registered applications, sorted by id (byte order).
  std::expected<std::vector<std::string>, StoreError> list_apps();

  // True when `app` is registered and `api_key` is its key. The digests are
  // compared in constant time, and an unknown application costs the same
  // work as a known one.
  std::expected<bool, StoreError> check_api_key(std::string_view app, std::string_view api_key);

  // The content key of (app, content_id): made from random bytes on the
  // first request and the same bytes on every later one. NotFound when
  // `app` is not registered (any more).
  std::expected<drm::SecretBytes, StoreError> content_key(std::string_view app,
                                                          std::string_view content_id);

  // The content key stored for (app, content_id), or nothing when none is
  // yet; never makes one. One cached read that does not look at the
  // application (the request path has just checked its API key): the
  // request path for a key issued before.
  std::expected<std::optional<drm::SecretBytes>, StoreError> stored_content_key(
      std::string_view app, std::string_view content_id);

  // The first issue of many content keys in one write transaction, that is
  // one durable commit (synchronous FULL): each pair that has no key yet
  // gets random bytes, and every request is answered with the key stored
  // when the transaction commits, whoever stored it (an earlier request of
  // the same group, another connection). One result per request, in order:
  // NotFound for an application not registered (any more), Failed for a
  // request whose insert failed alone; when the transaction as a whole
  // cannot begin or commit, every result is that failure and no key of the
  // group may be handed out.
  std::vector<ContentKeyResult> issue_content_keys(std::span<const ContentKeyRequest> requests);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  using Handle = std::unique_ptr<sqlite3, Closer>;

  struct Cached;  // prepared statements of the request path

  KeyStore(Handle db, std::string name);

  StoreError failure(std::string_view what) const;
  // open(): on a new connection, checks that the file is a store of ours
  // (or, CreateIfMissing, an empty file that becomes one), before writing
  // anything; then WAL mode, synchronous FULL, the tables of a new store.
  std::expected<void, StoreError> prepare(OpenMode mode);
  // open(): the store file behind `fd`, then its -wal and -shm files,
  // narrowed to 0600 when others may use them (notices_ says so).
  std::expected<void, StoreError> narrow_modes(int fd);
  std::expected<std::optional<drm::SecretBytes>, StoreError> read_content_key(
      std::string_view app, std::string_view content_id);

  Handle db_;
  std::string name_;  // the file, for messages
  std::vector<std::string> notices_;
  // Declared after db_: its statements are finalized before the connection
  // closes.
  std::unique_ptr<Cached> cached_;
};

}  // namespace zorv::keyd
