#include "zorv/output_file.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zorv/interrupt.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace zorv {
namespace fs = std::filesystem;
namespace {

// Links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;
// Bytes (or UTF-16 units) of the output's name kept in the temporary name:
// enough to tell whose it is, short enough to stay far below NAME_MAX.
constexpr std::size_t kNameKept = 64;
// How far a cut may move back so as not to split a character: a UTF-8
// character has at most three bytes after its first (a UTF-16 one, one
// unit). A kept name shorter than kNameKept - kCutBack is therefore whole.
constexpr std::size_t kCutBack = 3;
// Tries at a fresh random name when one is taken.
constexpr int kCreateAttempts = 100;

drm::IoError too_many_links() {
#ifdef _WIN32
  return drm::IoError::from_kind(drm::ErrorKind::FilesystemLoop);
#else
  return drm::IoError::from_os(ELOOP);
#endif
}

struct Resolved {
  fs::path path;
  std::optional<drm::FileStat> existing;  // its status; nothing if it does not exist
};

// The path at the end of a chain of symbolic links starting at `path`
// (`path` itself when it is no link or does not exist), with its status.
// The end need not exist: a dangling link gets its target created, as
// opening it would.
std::expected<Resolved, drm::IoError> follow_links(fs::path path) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    auto st = drm::lstat_path(path);
    if (!st || st->type != drm::FileType::Symlink) return Resolved{std::move(path), std::move(st)};
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(drm::IoError::from_os(ec.value()));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(too_many_links());
}

// Whether a unit of a native name continues a character (a UTF-8
// continuation byte, or a UTF-16 low surrogate on Windows), so that no cut
// splits one.
template <typename Char>
bool continues_character(Char c) {
  if constexpr (sizeof(Char) == 1) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  } else {
    return c >= 0xDC00 && c <= 0xDFFF;
  }
}

constexpr std::size_t kRandomLength = 12;
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSuffix = ".tmp";

// The part of an output's name its temporary name keeps: a long name is
// cut after kNameKept units, or up to kCutBack units earlier where that
// would split a character (a name that is no valid text is cut where the
// room ends).
template <typename String>
String kept_name(String name) {
  if (name.size() > kNameKept) {
    std::size_t cut = kNameKept;
    while (cut > kNameKept - kCutBack && continues_character(name[cut])) --cut;
    if (continues_character(name[cut])) cut = kNameKept;
    name.resize(cut);
  }
  return name;
}

#ifndef _WIN32
std::atomic<TemporaryCreatedHook> temporary_created_hook{nullptr};
std::atomic<ReleaseHook> release_hook{nullptr};

// Closes the files renames replaced, on a thread of its own: the last
// close of an unlinked file is where the file system frees its blocks and
// inode, work the caller need not wait for. It also starts writing out
// small outputs about to be renamed over a file (OutputFile::output).
// wait() is the point where the caller must wait for it: before an output
// writes, or tries again for want of room.
class Releaser {
 public:
  static Releaser& instance() {
    // Never destroyed: the thread may still be closing while the process
    // exits, and the kernel closes whatever is left before the exit is
    // reported, so nobody sees the space missing after the process.
    static Releaser* const releaser = new Releaser;
    return *releaser;
  }

  // Closes `fd` on the thread.
  void release(Fd fd) { add(std::move(fd), false); }
  // Starts the writeback of the file `fd` is a descriptor of, then closes it.
  void write_out(Fd fd) { add(std::move(fd), true); }

  void wait() {
    if (!pending()) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    done_.wait(lock, [&] { return finished_ >= target; });
  }

  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  struct Job {
    Fd fd;
    bool write_out;
  };
  // Files held open at most, so that the descriptors in wait stay few.
  static constexpr std::size_t kQueued = 64;

  void add(Fd fd, bool write_out) {
    std::unique_lock lock(mutex_);
    // A full queue, or no thread to be had: a file to release closes here
    // (as `fd` goes), one to write out is left to the file system.
    if (queue_.size() >= kQueued || !start_locked()) return;
    queue_.push_back(Job{std::move(fd), write_out});
    ++queued_;
    pending_.store(true, std::memory_order_release);
    // A busy thread comes back for the queue by itself.
    if (idle_) work_.notify_one();
  }

  bool start_locked() {
    if (started_) return true;
    // No stop signal is ever taken on this thread: the handlers that
    // remove temporary files run on the threads that write them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    if (::pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started_;
  }

  void run() {
    std::vector<Job> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        idle_ = true;
        work_.wait(lock, [&] { return !queue_.empty(); });
        idle_ = false;
        batch.swap(queue_);
      }
      for (Job& job : batch) {
        if (job.write_out) {
          (void)::sync_file_range(job.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        } else if (const auto hook = release_hook.load(std::memory_order_relaxed)) {
          hook();
        }
        (void)job.fd.close();
      }
      const std::size_t done = batch.size();
      batch.clear();
      std::lock_guard lock(mutex_);
      finished_ += done;
      if (finished_ == queued_) pending_.store(false, std::memory_order_release);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<Job> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  std::atomic<bool> pending_{false};
  bool started_ = false;
  bool idle_ = false;  // the thread waits for work
};

// Whether `file` is on ext4 (whose magic ext2 and ext3 share), the file
// system where a rename over a file writes the new one out and frees the
// old one itself, and where the old one can be held across the rename
// without changing what it does. Elsewhere nothing is moved to the
// releasing thread: over NFS, or FUSE, a rename over a file this client
// holds open first renames that file aside, which would leave the name
// missing for a moment.
bool on_ext4(const drm::File& file) {
  struct statfs where {};
  return ::fstatfs(file.descriptor(), &where) == 0 && where.f_type == EXT4_SUPER_MAGIC;
}

// Holds the new temporary file open for writing under an exclusive lock
// for its whole life. Another process may have found the file unlocked
// between its creation and the lock: a cleaner that holds the lock to
// remove the file, or has removed the name already (the file has no link
// left), or one that only tells (status, verify) and holds a shared lock
// for a moment. False says to give up this file (remove_own_temporary)
// and make another. Never waits: whoever else holds the lock (anybody who
// may read the folder can) must not hang the writer.
std::expected<bool, drm::IoError> lock_temporary(drm::File& file) {
  while (::flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(drm::IoError::from_os(errno));
  }
  struct stat st {};
  if (::fstat(file.descriptor(), &st) != 0) return std::unexpected(drm::IoError::from_os(errno));
  return st.st_nlink > 0;
}

// Removes the temporary file `file` that could not be locked, by its name
// `name` in `at`, when that name still names it: one that only tells
// leaves it, and a cleaner that removed it may have let a new writer take
// the name since. A failure leaves the file to the next cleaner.
void remove_own_temporary(int at, const fs::path& name, const drm::File& file) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(file.descriptor(), &opened) != 0 || opened.st_nlink == 0) return;
  if (::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    (void)::unlinkat(at, name.c_str(), 0);
  }
}
#endif

// ".<name of destination>.<random>.tmp" inside `folder`.
fs::path temporary_name(const fs::path& destination, const fs::path& folder) {
  using String = fs::path::string_type;
  using Char = String::value_type;
  const String name = kept_name(destination.filename().native());
  // Names from a generator seeded once per thread by the system's random
  // source (one per thread: threads create outputs at once): two writers
  // in one directory do not meet, and the exclusive creation settles the
  // rare case that they do.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kDigits.size() - 1);
  String tmp;
  tmp.push_back(Char('.'));
  tmp += name;
  tmp.push_back(Char('.'));
  for (std::size_t i = 0; i < kRandomLength; ++i) tmp.push_back(Char(kDigits[pick(generator)]));
  for (const char c : kSuffix) tmp.push_back(Char(c));
  return folder / fs::path(std::move(tmp));
}

// Creates a new temporary file for `destination` in `folder` by
// `create_new` (a path in, a new file open for reading and writing out,
// AlreadyExists when the name is taken), its name registered for removal
// on a stop signal before the file exists, so that no moment leaves a file
// a handler does not know of.
// `at` is the folder's descriptor when the file is created relative to it
// (and registered by its name in it), else kCurrentFolder.
template <typename CreateNew>
std::expected<std::pair<drm::File, fs::path>, drm::IoError> create_temporary_by(
    const fs::path& destination, const fs::path& folder, int at, CreateNew&& create_new) {
  for (int attempt = 1;; ++attempt) {
    fs::path path = temporary_name(destination, folder);
    SignalsHeld held;
    TemporaryCreation creation(at == kCurrentFolder ? path : path.filename(), at);
    if (!creation.allowed()) {
      return std::unexpected(drm::IoError::from_kind(drm::ErrorKind::Interrupted));
    }
    std::expected<drm::File, drm::IoError> file = create_new(path);
#ifndef _WIN32
    // The inode or blocks a replaced file still holds may be what is
    // missing: once they are back, the same try again.
    if (!file && file.error().kind() == drm::ErrorKind::StorageFull &&
        Releaser::instance().pending()) {
      Releaser::instance().wait();
      file = create_new(path);
    }
#endif
    if (file) {
#ifndef _WIN32
      if (const auto hook = temporary_created_hook.load(std::memory_order_relaxed)) hook(path);
      auto locked = lock_temporary(*file);
      if (!locked) return std::unexpected(std::move(locked.error()));
      if (!*locked) {
        remove_own_temporary(at, at == kCurrentFolder ? path : path.filename(), *file);
        if (attempt == kCreateAttempts) return std::unexpected(drm::IoError::from_os(ENOENT));
        continue;
      }
#endif
      creation.created();
      return std::pair<drm::File, fs::path>(std::move(*file), std::move(path));
    }
    if (file.error().kind() != drm::ErrorKind::AlreadyExists || attempt == kCreateAttempts) {
      return std::unexpected(std::move(file.error()));
    }
  }
}

// The system's temporary folder, for the bytes of an output whose folder
// this process may not write: `path`, and how it was chosen for a message
// that must say where the bytes were to go.
struct SystemTemporary {
  fs::path path;
  std::string named_by;  // "TMPDIR \"<folder>\"", say
};

SystemTemporary system_temporary_folder() {
#ifdef _WIN32
  std::error_code ec;
  fs::path path = fs::temp_directory_path(ec);
  if (ec) return {{}, "the system's temporary folder"};
  return {path, "the system's temporary folder \"" + path.string() + '"'};
#else
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir) return {tmpdir, std::string("TMPDIR \"") + tmpdir + '"'};
  return {"/tmp", "\"/tmp\" (TMPDIR is not set)"};
#endif
}

// Whether this process may write the existing regular file `path` (of
// status `existing`) in place: the error opening it for writing would give
// ("Permission denied" for a write-protected file, root's rights
// included), asked without opening it where the answer is the same.
std::expected<void, drm::IoError> may_write_in_place(const fs::path& path,
                                                     const drm::FileStat& existing) {
#ifdef _WIN32
  (void)existing;
  return drm::check_writable(path);
#else
  // With the effective ids, as an open checks them. EPERM is an immutable
  // file, or a system refusing the call itself: the open tells which.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    if (errno != EPERM && errno != ENOSYS) {
      return std::unexpected(drm::IoError::from_os(errno));
    }
    return drm::check_writable(path);
  }
  // A running program refuses to be written (ETXTBSY), which only an open
  // tells; only a file with an execute bit can be one.
  if ((existing.permissions & 0111) != 0) return drm::check_writable(path);
  return {};
#endif
}

// create_temporary_by in a folder named by its path, the file's mode bits
// `mode` less the umask.
std::expected<std::pair<drm::File, fs::path>, drm::IoError> create_temporary(
    const fs::path& destination, const fs::path& folder, std::uint32_t mode) {
  return create_temporary_by(destination, folder, kCurrentFolder, [mode](const fs::path& path) {
    return drm::File::create_new_rw(path, mode);
  });
}

}  // namespace

#ifndef _WIN32

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, drm::IoError> Fd::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(drm::IoError::from_os(errno));
  return {};
}

std::optional<TemporaryNameParts> temporary_name_parts(std::string_view name) {
  constexpr std::size_t kTail = 1 + kRandomLength + kSuffix.size();  // ".<random>.tmp"
  if (name.size() < 2 + kTail || name.front() != '.' || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  if (name[name.size() - kTail] != '.') return std::nullopt;
  const std::string_view random = name.substr(name.size() - kTail + 1, kRandomLength);
  if (random.find_first_not_of(kDigits) != std::string_view::npos) return std::nullopt;
  const std::string_view output = name.substr(1, name.size() - kTail - 1);
  if (output.size() > kNameKept) return std::nullopt;
  return TemporaryNameParts{output, output.size() >= kNameKept - kCutBack};
}

bool is_temporary_name(std::string_view name, std::optional<std::string_view> output) {
  const auto parts = temporary_name_parts(name);
  if (!parts) return false;
  return !output || parts->output == kept_name(std::string(*output));
}

void set_temporary_created_hook(TemporaryCreatedHook hook) {
  temporary_created_hook.store(hook, std::memory_order_relaxed);
}

void set_release_hook(ReleaseHook hook) { release_hook.store(hook, std::memory_order_relaxed); }

void wait_for_released_files() { Releaser::instance().wait(); }

namespace {

int open_temporary(int folder, const std::string& leaf, int access) {
  int fd;
  do {
    fd = ::openat(folder, leaf.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<TemporaryState, drm::IoError> remove_abandoned_temporary(int folder,
                                                                       std::string_view name,
                                                                       bool only_tell) {
  if (!is_temporary_name(name)) return TemporaryState::None;
  const std::string leaf(name);
  // Removing takes the exclusive lock: over NFS a write lock, which needs
  // the file open for writing.
  int fd = open_temporary(folder, leaf, only_tell ? O_RDONLY : O_RDWR);
  // Why an abandoned file cannot be removed: it may not be opened for
  // writing. Whether its writer lives can still be told by reading.
  std::optional<drm::IoError> unremovable;
  if (fd < 0 && !only_tell &&
      (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    unremovable = drm::IoError::from_os(errno);
    fd = open_temporary(folder, leaf, O_RDONLY);
  }
  if (fd < 0) {
    switch (errno) {
      case ENOENT:  // gone meanwhile
      case ELOOP:   // a link
      case EISDIR:
      case ENXIO:   // a socket, or a FIFO with no peer
        return TemporaryState::None;
      default:
        return std::unexpected(drm::IoError::from_os(errno));
    }
  }
  const Fd held(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(drm::IoError::from_os(errno));
  if (!S_ISREG(opened.st_mode)) return TemporaryState::None;
  // Either lock conflicts with the writer's exclusive one; the shared one
  // of a teller leaves other tellers alone.
  const int lock = only_tell || unremovable ? LOCK_SH : LOCK_EX;
  while (::flock(fd, lock | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return TemporaryState::Live;
    if (errno != EINTR) return std::unexpected(drm::IoError::from_os(errno));
  }
  // Under the lock, the name must still be this file: another cleaner may
  // have removed it, and a new writer taken the name, since it was opened.
  struct stat named {};
  if (::fstatat(folder, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return TemporaryState::None;
    return std::unexpected(drm::IoError::from_os(errno));
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return TemporaryState::None;
  if (only_tell) return TemporaryState::Abandoned;
  if (unremovable) return std::unexpected(std::move(*unremovable));
  if (::unlinkat(folder, leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) return TemporaryState::None;
    return std::unexpected(drm::IoError::from_os(errno));
  }
  return TemporaryState::Abandoned;
}

std::vector<std::string> remove_abandoned_temporaries(int folder, std::string_view output) {
  std::vector<std::string> removed;
  // A listing of its own: a duplicate of the handle would share the
  // position of any listing read through it.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return removed;
  }
  while (const dirent* item = ::readdir(listing)) {
    if (!is_temporary_name(item->d_name, output)) continue;
    const auto state = remove_abandoned_temporary(::dirfd(listing), item->d_name);
    if (state && *state == TemporaryState::Abandoned) removed.emplace_back(item->d_name);
  }
  ::closedir(listing);
  return removed;
}

std::expected<OutputFile, drm::IoError> OutputFile::create_at(int folder,
                                                              const fs::path& folder_path,
                                                              const fs::path& name,
                                                              std::optional<std::uint32_t> permissions) {
  Fd held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!held) return std::unexpected(drm::IoError::from_os(errno));
  const int at = held.get();
  auto created = create_temporary_by(folder_path / name, folder_path, at, [at](const fs::path& path) {
    const std::string leaf = path.filename().native();
    int fd;
    do {
      fd = ::openat(at, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::expected<drm::File, drm::IoError>(std::unexpected(drm::IoError::from_os(errno)));
    return std::expected<drm::File, drm::IoError>(drm::File::adopt_descriptor(fd));
  });
  if (!created) return std::unexpected(std::move(created.error()));
  OutputFile out(std::move(created->first), folder_path / name, std::move(created->second),
                 OutputMode::ReplaceName);
  out.folder_ = std::move(held);
  if (permissions) {
    // `out` removes the file on failure.
    if (auto set = out.file_.set_permissions(*permissions); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return out;
}

#endif

OutputFile::OutputFile(drm::File file, fs::path destination, fs::path temporary, OutputMode mode)
    : file_(std::move(file)),
      destination_(std::move(destination)),
      temporary_(std::move(temporary)),
      mode_(mode) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)),
      destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      mode_(other.mode_),
      renames_over_(other.renames_over_),
      target_(std::move(other.target_)),
      input_(std::move(other.input_)),
      known_(std::move(other.known_)),
      lock_wait_(other.lock_wait_),
      lock_waiting_(std::move(other.lock_waiting_)),
#ifndef _WIN32
      folder_(std::move(other.folder_)),
#endif
      done_(std::exchange(other.done_, true)) {}

OutputFile::~OutputFile() { discard(); }

std::expected<OutputFile, drm::IoError> OutputFile::create(const fs::path& path, OutputMode mode,
                                                           const drm::FileStat* input) {
  fs::path destination = path;
  std::optional<drm::FileStat> existing;
  if (mode == OutputMode::ReplaceTarget) {
    auto followed = follow_links(path);
    if (!followed) return std::unexpected(std::move(followed.error()));
    destination = std::move(followed->path);
    existing = std::move(followed->existing);
  } else {
    existing = drm::lstat_path(path);
  }
  const auto is_input = [input](const drm::FileStat& st) {
    return input && st.device == input->device && st.inode == input->inode;
  };
  if (existing && is_input(*existing)) {
    return std::unexpected(drm::IoError::other(kOutputIsInputText));
  }

  if (mode == OutputMode::CreateNew && existing) {
    return std::unexpected(drm::IoError::from_kind(drm::ErrorKind::AlreadyExists));
  }
  if (mode == OutputMode::ReplaceName && existing && existing->type != drm::FileType::Regular &&
      existing->type != drm::FileType::Symlink) {
    return std::unexpected(drm::IoError::fixed(drm::ErrorKind::AlreadyExists, kNotReplaceableText));
  }
  if (mode == OutputMode::ReplaceTarget && existing && existing->type != drm::FileType::Regular) {
    // Replacing a device or FIFO would break it: these are written in place.
    auto file = drm::File::create(destination);
    if (!file) return std::unexpected(std::move(file.error()));
    return OutputFile(std::move(*file), std::move(destination), {}, mode);
  }

  // An existing regular file is renamed over, or its inode takes the bytes
  // when a rename would lose what it has. That is decided by its status
  // and, where one link leaves it open, the listing of its attributes: the
  // file is opened only to be written.
  const bool replaces = existing && existing->type == drm::FileType::Regular;
  if (replaces && mode == OutputMode::ReplaceTarget) {
    // A write-protected output stays protected: it fails as opening it in
    // place would, before anything is created.
    if (auto writable = may_write_in_place(destination, *existing); !writable) {
      return std::unexpected(std::move(writable.error()));
    }
  }
  // The existing file, open for writing, for the bytes to be copied into;
  // its own status then stands for the name's (which may have changed
  // hands since). zorv-unpack --force replaces a file it may not write by
  // rename: nothing when it cannot be opened.
  const auto open_target =
      [&](const fs::path& at) -> std::expected<std::optional<drm::File>, drm::IoError> {
    auto opened = drm::File::open_write_existing(at);
    if (!opened) {
      if (mode == OutputMode::ReplaceTarget) return std::unexpected(std::move(opened.error()));
      return std::nullopt;
    }
    auto st = opened->stat();
    if (!st) return std::unexpected(std::move(st.error()));
    if (is_input(*st)) return std::unexpected(drm::IoError::other(kOutputIsInputText));
    existing = *st;
    return std::optional<drm::File>(std::move(*opened));
  };
  std::optional<drm::File> target;
  if (replaces && (existing->links > 1 || drm::has_extended_attributes(destination))) {
    auto opened = open_target(destination);
    if (!opened) return std::unexpected(std::move(opened.error()));
    target = std::move(*opened);
  }

  const fs::path beside = destination.parent_path();
  auto created = create_temporary(destination, beside, target ? 0600 : 0666);
  if (!created && replaces && created.error().kind() == drm::ErrorKind::PermissionDenied) {
    // A folder this process may not write, around a file it may: the
    // bytes wait in the system's temporary folder and are copied in.
    if (!target) {
      auto opened = open_target(destination);
      if (!opened) return std::unexpected(std::move(opened.error()));
      target = std::move(*opened);
    }
  }
  if (!created && target && created.error().kind() == drm::ErrorKind::PermissionDenied) {
    const SystemTemporary system_tmp = system_temporary_folder();
    auto elsewhere = system_tmp.path.empty()
                         ? std::expected<std::pair<drm::File, fs::path>, drm::IoError>(
                               std::unexpected(drm::IoError::from_kind(drm::ErrorKind::NotFound)))
                         : create_temporary(destination, system_tmp.path, 0600);
    if (!elsewhere) {
      // Both places are named: the output's folder alone would send the
      // user after the wrong one.
      return std::unexpected(drm::IoError::fixed(
          created.error().kind(), "the output's folder cannot take the temporary file: " +
                                      created.error().text() + "; nor can " +
                                      system_tmp.named_by + ": " + elsewhere.error().text()));
    }
    created = std::move(elsewhere);
  }
  if (!created) return std::unexpected(std::move(created.error()));

  OutputFile out(std::move(created->first), std::move(destination), std::move(created->second),
                 mode);
  if (input) out.input_ = *input;
  if (!replaces) return out;
  std::optional<drm::FileStat> made;
  if (!target) {
    // A new file's owner and group are those the temporary file got (the
    // folder's group in a set-group-ID folder, say): where they are not
    // the existing file's, only its inode keeps them.
    if (auto st = out.file_.stat()) made = *st;
    if (!made || made->owner != existing->owner || made->group != existing->group) {
      auto opened = open_target(out.destination_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      target = std::move(*opened);
    }
  }
  if (target) {
    out.target_ = std::move(target);
    out.known_ = existing;
    return out;
  }
  out.known_ = made;
#ifndef _WIN32
  out.renames_over_ = on_ext4(out.file_);
#endif
  // The new file keeps the old one's permission bits; most often it was
  // made with them.
  if (!made || made->permissions != existing->permissions) {
    if (auto kept = out.file_.set_permissions(existing->permissions); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  return out;
}

std::expected<void, drm::IoError> OutputFile::copy_in() {
  // Not before the temporary file is complete: only from here on may the
  // existing file change, and another writer's copy never mixes with ours.
  // Whoever may read the file may hold its lock for as long as they like:
  // the wait is bounded, and whoever watches is told what it waits for.
  auto locked = target_->lock_exclusive(std::chrono::milliseconds(0));
  if (!locked && locked.error().kind() == drm::ErrorKind::WouldBlock) {
    if (lock_waiting_) lock_waiting_();
    locked = target_->lock_exclusive(lock_wait_);
  }
  if (!locked) {
    if (locked.error().kind() != drm::ErrorKind::WouldBlock) return locked;
    return std::unexpected(drm::IoError::fixed(
        drm::ErrorKind::WouldBlock,
        "the existing output stays as it was: " + locked.error().text()));
  }
  const auto written = file_.stat();
  if (!written) return std::unexpected(written.error());
  {
    // A stop signal waits for the copy: the output is not left half old.
    SignalsHeld held;
    if (auto copied = target_->copy_from(file_, written->size); !copied) return copied;
  }
  // Closing releases the lock; its error may mean the bytes are not stored.
  return target_->close();
}

std::expected<void, drm::IoError> OutputFile::commit() {
  if (done_) return {};
  if (target_) {
    auto copied = copy_in();
    discard();
    if (!copied) return std::unexpected(std::move(copied.error()));
    return {};
  }
  if (auto closed = file_.close(); !closed) {
    discard();
    return std::unexpected(std::move(closed.error()));
  }
  if (temporary_.empty()) {
    done_ = true;
    return {};
  }
  // The input must not have been put in the output's place meanwhile: the
  // rename would take its name from it.
  if (input_ && drm::is_same_file(*input_, destination_)) {
    discard();
    return std::unexpected(drm::IoError::other(kOutputIsInputText));
  }
#ifndef _WIN32
  // The file the rename unlinks, held so that its last close, where its
  // blocks are freed, happens on the releasing thread. Whatever holds the
  // name by then is what the rename replaces; nothing held, the rename
  // frees it as before.
  Fd replaced;
  if (renames_over_) replaced = Fd(::open(destination_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#endif
  SignalsHeld held;
  auto renamed = rename_into_place();
  if (!renamed) (void)remove_temporary();
  forget_temporary();
  done_ = true;
  if (!renamed) return std::unexpected(std::move(renamed.error()));
#ifndef _WIN32
  if (replaced) Releaser::instance().release(std::move(replaced));
#endif
  return {};
}

std::expected<std::size_t, drm::IoError> OutputFile::Writer::write(
    std::span<const std::uint8_t> bytes) {
#ifndef _WIN32
  if (!ready_) {
    Releaser::instance().wait();
    ready_ = true;
  }
#endif
  auto n = owner_->file_.write(bytes);
  if (n) written_ += *n;
  return n;
}

void OutputFile::Writer::finished() {
#ifndef _WIN32
  // Larger outputs take long enough to write that the rename's own start
  // of the writeback hardly shows, and would hold the thread up.
  constexpr std::uint64_t kWrittenOutEarly = 1u << 20;
  if (!owner_->renames_over_ || owner_->target_ || written_ > kWrittenOutEarly) return;
  Fd copy(::fcntl(owner_->file_.descriptor(), F_DUPFD_CLOEXEC, 0));
  if (copy) Releaser::instance().write_out(std::move(copy));
#endif
}

void OutputFile::discard() {
  if (done_) return;
  done_ = true;
  // Written in place: there is nothing of ours to remove.
  if (temporary_.empty()) return;
  (void)file_.close();
  SignalsHeld held;
  (void)remove_temporary();
  forget_temporary();
}

void OutputFile::forget_temporary() {
#ifndef _WIN32
  if (folder_) {
    unregister_temporary(temporary_.filename(), folder_.get());
    return;
  }
#endif
  unregister_temporary(temporary_);
}

std::expected<void, drm::IoError> OutputFile::rename_into_place() {
#ifndef _WIN32
  if (folder_) {
    const int at = folder_.get();
    if (::renameat(at, temporary_.filename().c_str(), at, destination_.filename().c_str()) != 0) {
      return std::unexpected(drm::IoError::from_os(errno));
    }
    return {};
  }
#endif
  return mode_ == OutputMode::CreateNew ? drm::rename_new(temporary_, destination_)
                                        : drm::rename_file(temporary_, destination_);
}

std::expected<void, drm::IoError> OutputFile::remove_temporary() {
#ifndef _WIN32
  if (folder_) {
    if (::unlinkat(folder_.get(), temporary_.filename().c_str(), 0) != 0) {
      return std::unexpected(drm::IoError::from_os(errno));
    }
    return {};
  }
#endif
  return drm::remove_file(temporary_);
}

}  // namespace zorv
