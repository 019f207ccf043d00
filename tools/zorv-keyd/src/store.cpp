// SQLite key store. See store.hpp for the tables and the threading rules.
#include "zorv/keyd/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "zorv/interrupt.hpp"

namespace zorv::keyd {

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

namespace {

// Marks a database file as one of our key stores ("zkey"), so that pointing
// --db at some other SQLite file fails instead of adding tables to it.
constexpr int kApplicationId = 0x7A6B6579;
constexpr int kSchemaVersion = 1;

// Writers (the service and the command line) wait this long for each other.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS apps("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  key_digest BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS content_keys("
    "  app TEXT NOT NULL,"
    "  content_id TEXT NOT NULL,"
    "  key BLOB NOT NULL,"
    "  PRIMARY KEY(app, content_id));";

// One prepared statement. Binding a text or blob makes SQLite copy it
// (SQLITE_TRANSIENT), so arguments need not outlive the call. A statement
// borrowed from a connection's cache (KeyStore::Cached) is reset and its
// bindings cleared when this goes, instead of finalized.
class Statement {
 public:
  static std::optional<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::nullopt;
    }
    return Statement(raw, true);
  }

  // The statement in `slot`, prepared on first use and kept there for the
  // connection's lifetime.
  static std::optional<Statement> cached(sqlite3* db, sqlite3_stmt*& slot, std::string_view sql) {
    if (slot == nullptr &&
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
      sqlite3_finalize(slot);
      slot = nullptr;
      return std::nullopt;
    }
    return Statement(slot, false);
  }

  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), owned_(other.owned_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (stmt_ == nullptr) return;
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  bool bind_text(int index, std::string_view text) {
    return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8) == SQLITE_OK;
  }
  bool bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob needs a non-null pointer, or SQLite stores NULL.
    static const std::uint8_t empty = 0;
    return sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(),
                               bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }

  int column_int(int index) { return sqlite3_column_int(stmt_, index); }
  std::string column_text(int index) {
    const auto* text = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }
  std::span<const std::uint8_t> column_blob(int index) {
    const void* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr) return {};
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
  }

 private:
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  sqlite3_stmt* stmt_;
  bool owned_;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A write transaction that rolls back unless committed. IMMEDIATE takes the
// write lock at once: a transaction that read first and wrote later could
// find its snapshot outdated by another writer and fail instead of waiting.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begin() { return open_ = exec(db_, "BEGIN IMMEDIATE"); }
  bool commit() {
    if (!exec(db_, "COMMIT")) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

drm::Digest api_key_digest(std::string_view api_key) {
  drm::Sha256 sha;
  sha.update({reinterpret_cast<const std::uint8_t*>(api_key.data()), api_key.size()});
  return sha.finish();
}


std::string refusal(const std::string& name, mode_t mode) {
  std::string message = "'" + name + "' is " + kind_of(mode) + ", not a key store file";
  if (S_ISLNK(mode)) message += " (give the store's own path)";
  return message + "; nothing was changed";
}

// A handle on a file of the store for looking at it and changing its mode,
// never for reading or writing (O_PATH): opening it does not follow a
// symbolic link, does not wait on a FIFO and does not reach a device's
// driver. And closing it leaves SQLite's locks alone, where closing any
// other descriptor of a file would drop every lock this process holds on
// it (POSIX record locks belong to the process). Refused unless a regular
// file; -1 when the file does not exist.
std::expected<int, std::string> path_handle(const std::string& name) {
  const int fd = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return -1;
    return std::unexpected("cannot open key store '" + name + "': " + std::strerror(code));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(refusal(name, st.st_mode));
  }
  return fd;
}

// A file of the store that exists is a regular file, not a link to one:
// SQLite writes its -wal and -shm files through links, and a device or a
// FIFO is no store. Looks only; a message when the file is refused.
std::optional<std::string> check_kind(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) return std::nullopt;
    return "cannot open key store '" + name + "': " + std::strerror(code);
  }
  if (S_ISDIR(st.st_mode)) {
    return "cannot open key store '" + name + "': " + std::strerror(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) return refusal(name, st.st_mode);
  return std::nullopt;
}

// Narrows the mode of the store file behind the handle `fd` to 0600 when others may
// read or write it. Returns a notice when it did, nothing when the file was
// private already, or a message when it cannot.
std::expected<std::optional<std::string>, std::string> narrow_mode(const std::string& name,
                                                                   int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    return std::unexpected("cannot check the mode of '" + name + "': " + std::strerror(code));
  }
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::optional<std::string>{};
  char old_mode[8];
  std::snprintf(old_mode, sizeof old_mode, "%04o", mode);
  // The mode of the very file behind the handle, whatever the path names
  // by now (fchmod does not take an O_PATH handle; its /proc entry does).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(self.c_str(), 0600) != 0) {
    const int code = errno;
    return std::unexpected("'" + name + "' has mode " + old_mode +
                           ", open to other users, and cannot be changed to 0600: " +
                           std::strerror(code));
  }
  return std::optional<std::string>("'" + name + "' had mode " + old_mode +
                                    ", open to other users; changed to 0600");
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<int> query_int(sqlite3* db, const char* sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt || stmt->step() != SQLITE_ROW) return std::nullopt;
  return stmt->column_int(0);
}

// ------------------------------------------------------ backup and restore

// The files SQLite may keep beside a database file, named by these
// suffixes.
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// The store file and its companions, store first.
std::vector<std::string> store_files(const std::string& store) {
  std::vector<std::string> files = {store};
  for (const char* suffix : kCompanionSuffixes) files.push_back(store + suffix);
  return files;
}

std::string errno_text(int code) { return std::strerror(code); }

// Why `target` may not take a copy of the store `store`, or nothing when
// it may: a copy renamed over the store, or over its -wal file, would
// destroy the very keys it was to keep. The store's files are recognised by
// device and inode (a hard link, a link to them, a folder reached another
// way) and, for those that do not exist yet, by their canonical names.
std::optional<std::string> backup_target_problem(const std::string& target,
                                                 const std::string& store) {
  const std::vector<std::string> files = store_files(store);
  const auto same_store = [&](const std::string& file) {
    const std::string what = file != store    ? "'" + file + "', a file of the key store"
                             : target == store ? std::string("the key store itself")
                                               : "the key store '" + store + "' itself";
    return "'" + target + "' is " + what + "; give the backup another name; nothing was changed";
  };
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    struct stat followed = st;
    if (S_ISLNK(st.st_mode) && ::stat(target.c_str(), &followed) != 0) followed = st;
    for (const std::string& file : files) {
      struct stat of_store {};
      if (::stat(file.c_str(), &of_store) == 0 && of_store.st_dev == followed.st_dev &&
          of_store.st_ino == followed.st_ino) {
        return same_store(file);
      }
    }
    if (S_ISLNK(st.st_mode)) {
      return "'" + target + "' is a symbolic link; give the backup's own path; nothing was changed";
    }
    if (!S_ISREG(st.st_mode)) {
      return "'" + target + "' is " + kind_of(st.st_mode) + ", not a file for a backup; nothing "
             "was changed";
    }
  } else if (errno != ENOENT) {
    const int code = errno;
    return "cannot write '" + target + "': " + errno_text(code);
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(target, ec);
  if (ec) return std::nullopt;
  for (const std::string& file : files) {
    std::error_code file_ec;
    if (std::filesystem::weakly_canonical(file, file_ec) == canonical && !file_ec) {
      return same_store(file);
    }
  }
  return std::nullopt;
}

// Why a new store may not be made at `path`, or nothing when it may.
std::optional<std::string> restore_target_problem(const std::string& path) {
  for (const std::string& file : store_files(path)) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
      if (file == path) {
        return "a key store exists at '" + path + "'; restoring over it would drop every key "
               "issued since the backup: stop the service, move it aside (with its -wal and "
               "-shm files) and restore again; nothing was changed";
      }
      return "'" + file + "' exists without its key store; SQLite would read it as part of the "
             "restored one: move it aside and restore again; nothing was changed";
    }
    if (errno != ENOENT) {
      const int code = errno;
      return "cannot write '" + file + "': " + errno_text(code);
    }
  }
  return std::nullopt;
}

// The copy being written: a hidden file beside the target and the files
// SQLite may make beside it, registered with the stop-signal register so
// that a stop removes them. Removed when this goes, unless kept().
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (names_.empty()) return;
    for (const std::string& name : names_) ::unlink(name.c_str());
    forget();
  }

  // Creates ".<name>.<random>.tmp" in target's folder, mode 0600, or
  // returns the OS's error code.
  std::expected<void, int> create(const std::filesystem::path& target) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Cut short so that the name and its suffixes fit in a folder entry.
    const std::string name = target.filename().string().substr(0, 200);
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<std::uint8_t, 6> random{};
      if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::unexpected(EIO);
      char hex[16] = {};
      for (std::size_t i = 0; i < random.size(); ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
      }
      const std::string path = (folder / ("." + name + "." + hex + ".tmp")).string();
      const SignalsHeld held;
      // Registered before the files exist: a stop that comes at any moment
      // removes whichever of them exist by then.
      std::vector<std::string> names = {path};
      for (const char* suffix : kCompanionSuffixes) names.push_back(path + suffix);
      for (const std::string& each : names) {
        TemporaryCreation creation{std::filesystem::path(each)};
        if (!creation.allowed()) return std::unexpected(EINTR);
        creation.created();
      }
      names_ = std::move(names);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        return {};
      }
      const int code = errno;
      forget();
      names_.clear();
      if (code != EEXIST) return std::unexpected(code);
    }
    return std::unexpected(EEXIST);
  }

  const std::string& path() const { return names_.front(); }

  // The copy has its final name: nothing is removed any more.
  void kept() {
    forget();
    names_.clear();
  }

 private:
  void forget() {
    const SignalsHeld held;
    for (const std::string& name : names_) unregister_temporary(name);
  }

  std::vector<std::string> names_;
};

std::optional<std::string> query_text(sqlite3* db, const char* sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt || stmt->step() != SQLITE_ROW) return std::nullopt;
  return stmt->column_text(0);
}

std::string sqlite_text(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// Flushes the file or folder at `path` to the disk.
bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Copies the database `source` into a new file renamed to `target` once it
// is complete and on disk; `problem` is asked once more right before the
// rename, which replaces an existing `target` only when `replace`.
// Returns what the copy holds, or why it failed.
std::expected<StoreCounts, std::string> copy_database(
    sqlite3* source, const std::filesystem::path& target, bool replace,
    const std::function<std::optional<std::string>()>& problem) {
  Scratch scratch;
  if (auto made = scratch.create(target); !made) {
    return std::unexpected("cannot create a file beside '" + target.string() +
                           "': " + errno_text(made.error()));
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(scratch.path().c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> copy(raw, &sqlite3_close_v2);
  if (opened != SQLITE_OK) return std::unexpected(sqlite_text(raw));
  sqlite3* db = copy.get();
  // No journal while the copy is written: a failed copy is thrown away
  // whole, and nothing else appears beside it.
  if (query_text(db, "PRAGMA journal_mode=OFF") != "off") return std::unexpected(sqlite_text(db));

  // All pages in one step, in one read transaction on the source: one
  // snapshot that holds every transaction committed before it began. In
  // WAL mode the service's readers and writers go on meanwhile. A source
  // busy for a moment (a checkpoint) is waited for, as writers wait.
  sqlite3_backup* backup = sqlite3_backup_init(db, "main", source, "main");
  if (backup == nullptr) return std::unexpected(sqlite_text(db));
  int rc = SQLITE_OK;
  for (int waited = 0;; waited += 10) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) break;
    sqlite3_sleep(10);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errstr(rc)));

  // The copy carries the store's WAL mode in its header; a backup is one
  // self-contained file that read-only readers can open, so it goes back
  // to a rollback journal (a restored store returns to WAL when opened).
  if (query_text(db, "PRAGMA journal_mode=DELETE") != "delete") {
    return std::unexpected(sqlite_text(db));
  }
  if (query_text(db, "PRAGMA quick_check") != "ok") {
    return std::unexpected("the copy does not read back whole");
  }
  const std::optional<int> apps = query_int(db, "SELECT count(*) FROM apps");
  const std::optional<int> keys = query_int(db, "SELECT count(*) FROM content_keys");
  if (!apps || !keys) return std::unexpected(sqlite_text(db));
  if (sqlite3_close(copy.release()) != SQLITE_OK) return std::unexpected("cannot close the copy");

  if (!sync_path(scratch.path(), O_RDONLY)) {
    const int code = errno;
    return std::unexpected("cannot write the copy: " + errno_text(code));
  }
  if (auto refused = problem()) return std::unexpected(*refused);
  if (::renameat2(AT_FDCWD, scratch.path().c_str(), AT_FDCWD, target.c_str(),
                  replace ? 0u : RENAME_NOREPLACE) != 0) {
    const int code = errno;
    return std::unexpected("cannot rename the copy to '" + target.string() +
                           "': " + errno_text(code));
  }
  scratch.kept();
  // The new name is on disk too; a failure here leaves a complete copy.
  sync_path(target.has_parent_path() ? target.parent_path().string() : ".",
            O_RDONLY | O_DIRECTORY);
  return StoreCounts{static_cast<std::size_t>(*apps), static_cast<std::size_t>(*keys)};
}

}  // namespace

void KeyStore::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// The statements every key request runs, prepared once per connection:
// preparing them anew took about as long as running them.
struct KeyStore::Cached {
  sqlite3_stmt* api_key = nullptr;
  sqlite3_stmt* content_key = nullptr;
  sqlite3_stmt* insert_key = nullptr;

  Cached() = default;
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
  ~Cached() {
    sqlite3_finalize(api_key);
    sqlite3_finalize(content_key);
    sqlite3_finalize(insert_key);
  }
};

KeyStore::KeyStore(Handle db, std::string name)
    : db_(std::move(db)), name_(std::move(name)), cached_(std::make_unique<Cached>()) {}

KeyStore::KeyStore(KeyStore&&) noexcept = default;
KeyStore& KeyStore::operator=(KeyStore&&) noexcept = default;
KeyStore::~KeyStore() = default;

StoreError KeyStore::failure(std::string_view what) const {
  std::string message = "key store '" + name_ + "': ";
  message += what;
  message += ": ";
  message += sqlite3_errmsg(db_.get());
  return {StoreError::Kind::Failed, std::move(message)};
}

namespace {

StoreError store_error(std::string message) {
  return StoreError{StoreError::Kind::Failed, std::move(message)};
}

// Makes a missing store file, mode 0600, so that it is born private:
// SQLite would create it with the process's umask, readable by others for
// a moment or for good. Its WAL and shared-memory files take the same
// mode. The descriptor is closed before SQLite opens the file (see
// path_handle).
std::expected<void, StoreError> create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    const int code = errno;
    return std::unexpected(
        store_error("cannot open key store '" + path.string() + "': " + std::strerror(code)));
  }
  return {};
}

}  // namespace

std::expected<KeyStore, StoreError> KeyStore::open(const std::filesystem::path& path,
                                                   OpenMode mode) {
  const std::string name = path.string();
  // Nothing is written, and no mode changed, before the files are known to
  // be what a store is made of: regular files, not links, not devices or
  // FIFOs (run as root, a chmod of "--db /dev/zero" would lock every other
  // user out of the device).
  for (const std::string& file : {name, name + "-wal", name + "-shm"}) {
    if (auto refused = check_kind(file)) return std::unexpected(store_error(std::move(*refused)));
  }
  if (mode == OpenMode::CreateIfMissing) {
    if (auto created = create_private(path); !created) return std::unexpected(created.error());
  }
  Fd file;
  auto main_handle = path_handle(name);
  if (!main_handle) return std::unexpected(store_error(main_handle.error()));
  file.fd = *main_handle;
  if (file.fd < 0) {
    return std::unexpected(
        store_error("cannot open key store '" + name + "': " + std::strerror(ENOENT)));
  }
  struct stat opened {};
  ::fstat(file.fd, &opened);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  Handle db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(store_error("cannot open key store '" + name + "': " +
                                       (raw ? sqlite3_errmsg(raw) : "out of memory")));
  }
  KeyStore store(std::move(db), name);
  sqlite3_busy_timeout(store.db_.get(), kBusyTimeoutMs);
  if (auto prepared = store.prepare(mode); !prepared) return std::unexpected(prepared.error());

  // Now that SQLite has read it as one of our stores: a store made by an
  // older version, copied, or touched by hand may be readable by others,
  // and with it every content key. It is narrowed to 0600 through the
  // handle taken above, which is still the file at `path`, and so are its
  // -wal and -shm files (SQLite gives them the store's mode), never through
  // a link.
  struct stat now {};
  if (::lstat(name.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    return std::unexpected(store_error("'" + name + "' was replaced while being opened"));
  }
  if (auto narrowed = store.narrow_modes(file.fd); !narrowed) {
    return std::unexpected(narrowed.error());
  }
  return store;
}

std::expected<void, StoreError> KeyStore::prepare(OpenMode mode) {
  sqlite3* handle = db_.get();
  // Look before writing anything: a foreign database stays untouched.
  const std::optional<int> app_id = query_int(handle, "PRAGMA application_id");
  const std::optional<int> tables = query_int(handle, "SELECT count(*) FROM sqlite_master");
  if (!app_id || !tables) return std::unexpected(failure("cannot read"));
  const bool ours = *app_id == kApplicationId;
  if (!ours && *tables != 0) {
    return std::unexpected(store_error("'" + name_ + "' is not a zorv-keyd key store"));
  }
  if (!ours && mode == OpenMode::MustExist) {
    return std::unexpected(store_error("'" + name_ + "' is an empty file, not a key store"));
  }

  // WAL lets the service read while the command line writes. synchronous
  // FULL: a key that was handed out must survive a power cut, or the next
  // request would mint a different key and files encrypted under the first
  // could never be opened again.
  {
    auto stmt = Statement::prepare(handle, "PRAGMA journal_mode=WAL");
    if (!stmt || stmt->step() != SQLITE_ROW) {
      return std::unexpected(failure("cannot switch to WAL mode"));
    }
    if (stmt->column_text(0) != "wal") {
      return std::unexpected(store_error("key store '" + name_ + "': cannot switch to WAL mode"));
    }
  }
  if (!exec(handle, "PRAGMA synchronous=FULL")) {
    return std::unexpected(failure("cannot set synchronous mode"));
  }

  if (!ours) {
    // A new store. Another process may be creating it at the same moment;
    // the schema statements are idempotent and run under the write lock.
    Transaction tx(handle);
    const std::string init = std::string(kSchema) +
                             "PRAGMA application_id=" + std::to_string(kApplicationId) + ";" +
                             "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (!tx.begin() || !exec(handle, init.c_str()) || !tx.commit()) {
      return std::unexpected(failure("cannot create tables"));
    }
    return {};
  }
  const std::optional<int> version = query_int(handle, "PRAGMA user_version");
  if (!version) return std::unexpected(failure("cannot read"));
  if (*version != kSchemaVersion) {
    return std::unexpected(store_error("key store '" + name_ + "' has schema version " +
                                       std::to_string(*version) + ", this program reads " +
                                       std::to_string(kSchemaVersion)));
  }
  return {};
}

std::expected<void, StoreError> KeyStore::narrow_modes(int fd) {
  auto narrowed = narrow_mode(name_, fd);
  if (!narrowed) return std::unexpected(store_error(narrowed.error()));
  if (*narrowed) notices_.push_back(std::move(**narrowed));
  for (const std::string& companion : {name_ + "-wal", name_ + "-shm"}) {
    auto handle = path_handle(companion);
    if (!handle) return std::unexpected(store_error(handle.error()));
    if (*handle < 0) continue;
    const Fd owned{*handle};
    auto done = narrow_mode(companion, owned.fd);
    if (!done) return std::unexpected(store_error(done.error()));
    if (*done) notices_.push_back(std::move(**done));
  }
  return {};
}

std::expected<StoreCounts, StoreError> KeyStore::backup(const std::filesystem::path& target) {
  const std::string shown = target.string();
  const auto failed = [&](const std::string& why) {
    return std::unexpected(StoreError{StoreError::Kind::Failed, "cannot back up key store '" +
                                                                    name_ + "' to '" + shown +
                                                                    "': " + why});
  };
  const auto problem = [&] { return backup_target_problem(shown, name_); };
  if (auto refused = problem()) return std::unexpected(StoreError{StoreError::Kind::Failed, *refused});
  auto copied = copy_database(db_.get(), target, true, problem);
  if (!copied) return failed(copied.error());
  return *copied;
}

std::expected<StoreCounts, StoreError> KeyStore::restore(const std::filesystem::path& backup,
                                                         const std::filesystem::path& path) {
  const std::string from = backup.string();
  const std::string to = path.string();
  const auto failed = [&](const std::string& why) {
    return std::unexpected(StoreError{StoreError::Kind::Failed,
                                      "cannot restore '" + from + "' to '" + to + "': " + why});
  };
  const auto problem = [&] { return restore_target_problem(to); };
  if (auto refused = problem()) return std::unexpected(StoreError{StoreError::Kind::Failed, *refused});
  if (auto refused = check_kind(from)) return std::unexpected(StoreError{StoreError::Kind::Failed, *refused});
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) {
    const int code = errno;
    return failed(errno_text(code));
  }
  // The backup is only read, never changed.
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> source(raw, &sqlite3_close_v2);
  if (opened != SQLITE_OK) return failed(sqlite_text(raw));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  const std::optional<int> app_id = query_int(raw, "PRAGMA application_id");
  const std::optional<int> version = query_int(raw, "PRAGMA user_version");
  if (!app_id || !version) return failed(sqlite_text(raw));
  if (*app_id != kApplicationId) return failed("'" + from + "' is not a zorv-keyd key store");
  if (*version != kSchemaVersion) {
    return failed("'" + from + "' has schema version " + std::to_string(*version) +
                  ", this program reads " + std::to_string(kSchemaVersion));
  }
  auto copied = copy_database(raw, path, false, problem);
  if (!copied) return failed(copied.error());
  return *copied;
}

std::expected<void, StoreError> KeyStore::add_app(std::string_view app,
                                                  std::string_view api_key) {
  sqlite3* db = db_.get();
  const drm::Digest digest = api_key_digest(api_key);
  auto stmt = Statement::prepare(db, "INSERT INTO apps(id, key_digest) VALUES(?1, ?2)");
  if (!stmt || !stmt->bind_text(1, app) || !stmt->bind_blob(2, digest)) {
    return std::unexpected(failure("cannot add application"));
  }
  const int rc = stmt->step();
  if (rc == SQLITE_CONSTRAINT) {
    return std::unexpected(StoreError{StoreError::Kind::AlreadyExists,
                                      "application '" + std::string(app) + "' already exists"});
  }
  if (rc != SQLITE_DONE) return std::unexpected(failure("cannot add application"));
  return {};
}

std::expected<std::size_t, StoreError> KeyStore::remove_app(std::string_view app) {
  sqlite3* db = db_.get();
  Transaction tx(db);
  if (!tx.begin()) return std::unexpected(failure("cannot remove application"));

  auto keys = Statement::prepare(db, "DELETE FROM content_keys WHERE app = ?1");
  if (!keys || !keys->bind_text(1, app) || keys->step() != SQLITE_DONE) {
    return std::unexpected(failure("cannot remove application"));
  }
  const auto removed_keys = static_cast<std::size_t>(sqlite3_changes(db));

  auto apps = Statement::prepare(db, "DELETE FROM apps WHERE id = ?1");
  if (!apps || !apps->bind_text(1, app) || apps->step() != SQLITE_DONE) {
    return std::unexpected(failure("cannot remove application"));
  }
  if (sqlite3_changes(db) == 0) {
    return std::unexpected(StoreError{StoreError::Kind::NotFound,
                                      "no application '" + std::string(app) + "'"});
  }
  if (!tx.commit()) return std::unexpected(failure("cannot remove application"));
  return removed_keys;
}

std::expected<void, StoreError> KeyStore::set_api_key(std::string_view app,
                                                      std::string_view api_key) {
  sqlite3* db = db_.get();
  const drm::Digest digest = api_key_digest(api_key);
  auto stmt = Statement::prepare(db, "UPDATE apps SET key_digest = ?2 WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, app) || !stmt->bind_blob(2, digest) ||
      stmt->step() != SQLITE_DONE) {
    return std::unexpected(failure("cannot change the API key"));
  }
  if (sqlite3_changes(db) == 0) {
    return std::unexpected(StoreError{StoreError::Kind::NotFound,
                                      "no application '" + std::string(app) + "'"});
  }
  return {};
}

std::expected<std::size_t, StoreError> KeyStore::count_content_keys(std::string_view app) {
  auto stmt = Statement::prepare(db_.get(), "SELECT count(*) FROM content_keys WHERE app = ?1");
  if (!stmt || !stmt->bind_text(1, app) || stmt->step() != SQLITE_ROW) {
    return std::unexpected(failure("cannot read"));
  }
  return static_cast<std::size_t>(stmt->column_int(0));
}

std::expected<std::optional<drm::SecretBytes>, StoreError> KeyStore::find_content_key(
    std::string_view app, std::string_view content_id) {
  sqlite3* db = db_.get();
  // One read transaction, so the application and its key are seen at one
  // moment.
  if (!exec(db, "BEGIN")) return std::unexpected(failure("cannot read"));
  struct End {
    sqlite3* db;
    ~End() { exec(db, "COMMIT"); }
  } end{db};
  auto app_row = Statement::prepare(db, "SELECT 1 FROM apps WHERE id = ?1");
  if (!app_row || !app_row->bind_text(1, app)) return std::unexpected(failure("cannot read"));
  const int app_rc = app_row->step();
  if (app_rc == SQLITE_DONE) {
    return std::unexpected(StoreError{StoreError::Kind::NotFound,
                                      "no application '" + std::string(app) + "'"});
  }
  if (app_rc != SQLITE_ROW) return std::unexpected(failure("cannot read"));
  auto stmt = Statement::prepare(
      db, "SELECT key FROM content_keys WHERE app = ?1 AND content_id = ?2");
  if (!stmt || !stmt->bind_text(1, app) || !stmt->bind_text(2, content_id)) {
    return std::unexpected(failure("cannot read content key"));
  }
  const int rc = stmt->step();
  if (rc == SQLITE_DONE) return std::optional<drm::SecretBytes>{};
  if (rc != SQLITE_ROW) return std::unexpected(failure("cannot read content key"));
  return std::optional<drm::SecretBytes>(drm::SecretBytes(stmt->column_blob(0)));
}

std::expected<std::vector<std::string>, StoreError> KeyStore::list_apps() {
  // BINARY collation: byte order, whatever the ids hold.
  auto stmt = Statement::prepare(db_.get(), "SELECT id FROM apps ORDER BY id");
  if (!stmt) return std::unexpected(failure("cannot list applications"));
  std::vector<std::string> ids;
  int rc = SQLITE_ROW;
  while ((rc = stmt->step()) == SQLITE_ROW) ids.push_back(stmt->column_text(0));
  if (rc != SQLITE_DONE) return std::unexpected(failure("cannot list applications"));
  return ids;
}

std::expected<bool, StoreError> KeyStore::check_api_key(std::string_view app,
                                                        std::string_view api_key) {
  auto stmt = Statement::cached(db_.get(), cached_->api_key,
                                "SELECT key_digest FROM apps WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, app)) return std::unexpected(failure("cannot read"));
  const int rc = stmt->step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failure("cannot read"));

  // An unknown application is compared against a digest no key has, so a
  // caller cannot tell it from a wrong key by the work done.
  drm::Digest stored{};
  bool known = false;
  if (rc == SQLITE_ROW) {
    const std::span<const std::uint8_t> blob = stmt->column_blob(0);
    if (blob.size() == stored.size()) {
      std::memcpy(stored.data(), blob.data(), stored.size());
      known = true;
    }
  }
  drm::Digest presented = api_key_digest(api_key);
  const bool equal = CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
  drm::cleanse(presented.data(), presented.size());
  return known && equal;
}

std::expected<std::optional<drm::SecretBytes>, StoreError> KeyStore::read_content_key(
    std::string_view app, std::string_view content_id) {
  auto stmt = Statement::cached(db_.get(), cached_->content_key,
                                "SELECT key FROM content_keys WHERE app = ?1 AND content_id = ?2");
  if (!stmt || !stmt->bind_text(1, app) || !stmt->bind_text(2, content_id)) {
    return std::unexpected(failure("cannot read content key"));
  }
  const int rc = stmt->step();
  if (rc == SQLITE_DONE) return std::optional<drm::SecretBytes>{};
  if (rc != SQLITE_ROW) return std::unexpected(failure("cannot read content key"));
  const std::span<const std::uint8_t> blob = stmt->column_blob(0);
  if (blob.size() != kContentKeySize) {
    return std::unexpected(StoreError{
        StoreError::Kind::Failed, "key store '" + name_ + "': a stored content key has " +
                                      std::to_string(blob.size()) + " bytes"});
  }
  return std::optional<drm::SecretBytes>(drm::SecretBytes(blob));
}

std::expected<std::optional<drm::SecretBytes>, StoreError> KeyStore::stored_content_key(
    std::string_view app, std::string_view content_id) {
  return read_content_key(app, content_id);
}

std::expected<drm::SecretBytes, StoreError> KeyStore::content_key(std::string_view app,
                                                                  std::string_view content_id) {
  // Almost every request is for a key issued before: no write lock for those.
  auto existing = read_content_key(app, content_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  const ContentKeyRequest request{app, content_id};
  std::vector<ContentKeyResult> issued = issue_content_keys(std::span(&request, 1));
  return std::move(issued.front());
}

std::vector<ContentKeyResult> KeyStore::issue_content_keys(
    std::span<const ContentKeyRequest> requests) {
  sqlite3* db = db_.get();
  std::vector<ContentKeyResult> results;
  results.reserve(requests.size());
  auto fail_all = [&](const StoreError& error) {
    results.clear();
    for (std::size_t i = 0; i < requests.size(); ++i) results.emplace_back(std::unexpected(error));
    return std::move(results);
  };

  std::array<std::uint8_t, kContentKeySize> fresh{};
  struct Wipe {
    std::array<std::uint8_t, kContentKeySize>& bytes;
    ~Wipe() { drm::cleanse(bytes.data(), bytes.size()); }
  } wipe{fresh};

  // Insert-if-absent and read back, for each request, in one write
  // transaction: when requests race here (in this group, or on another
  // connection), the first insert wins and every one of them reads the
  // winner's key. The insert happens only while the application is
  // registered, so a removal racing with a request cannot leave keys
  // behind.
  Transaction tx(db);
  if (!tx.begin()) return fail_all(failure("cannot store content key"));
  for (const ContentKeyRequest& request : requests) {
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
      return fail_all(
          StoreError{StoreError::Kind::Failed, "no random bytes for a new content key"});
    }
    auto insert = Statement::cached(
        db, cached_->insert_key,
        "INSERT OR IGNORE INTO content_keys(app, content_id, key) "
        "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM apps WHERE id = ?1)");
    if (!insert || !insert->bind_text(1, request.app) ||
        !insert->bind_text(2, request.content_id) || !insert->bind_blob(3, fresh)) {
      return fail_all(failure("cannot store content key"));
    }
    if (insert->step() != SQLITE_DONE) {
      // A failed statement undoes only itself, unless SQLite had to roll
      // back the whole transaction (a full disk, an I/O error): then
      // nothing of the group stands.
      const StoreError error = failure("cannot store content key");
      if (sqlite3_get_autocommit(db) != 0) return fail_all(error);
      results.emplace_back(std::unexpected(error));
      continue;
    }
    auto stored = read_content_key(request.app, request.content_id);
    if (!stored) {
      if (sqlite3_get_autocommit(db) != 0) return fail_all(stored.error());
      results.emplace_back(std::unexpected(std::move(stored.error())));
    } else if (!*stored) {
      results.emplace_back(std::unexpected(StoreError{
          StoreError::Kind::NotFound, "no application '" + std::string(request.app) + "'"}));
    } else {
      results.emplace_back(std::move(**stored));
    }
  }
  // Durable before any of these keys is handed out.
  if (!tx.commit()) return fail_all(failure("cannot store content key"));
  return results;
}

}  // namespace zorv::keyd
