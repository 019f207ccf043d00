#include "zorv/output_file.hpp"

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "zorv/interrupt.hpp"

#ifndef _WIN32
#include <fcntl.h>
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

// ".<name of destination>.<random>.tmp" inside `folder`.
fs::path temporary_name(const fs::path& destination, const fs::path& folder) {
  using String = fs::path::string_type;
  using Char = String::value_type;
  String name = destination.filename().native();
  if (name.size() > kNameKept) {
    std::size_t cut = kNameKept;
    while (cut > 0 && continues_character(name[cut])) --cut;
    name.resize(cut);
  }
  // Names from a generator seeded once per thread by the system's random
  // source (one per thread: threads create outputs at once): two writers
  // in one directory do not meet, and the exclusive creation settles the
  // rare case that they do.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kDigits - 2);
  String tmp;
  tmp.push_back(Char('.'));
  tmp += name;
  tmp.push_back(Char('.'));
  for (int i = 0; i < 12; ++i) tmp.push_back(Char(kDigits[pick(generator)]));
  for (const char c : std::string_view(".tmp")) tmp.push_back(Char(c));
  return folder / fs::path(std::move(tmp));
}

// Creates a new temporary file for `destination` in `folder` by
// `create_new` (a path in, a new file open for reading and writing out,
// AlreadyExists when the name is taken), its name registered for removal
// on a stop signal before the file exists, so that no moment leaves a file
// a handler does not know of.
template <typename CreateNew>
std::expected<std::pair<drm::File, fs::path>, drm::IoError> create_temporary_by(
    const fs::path& destination, const fs::path& folder, CreateNew&& create_new) {
  for (int attempt = 1;; ++attempt) {
    fs::path path = temporary_name(destination, folder);
    SignalsHeld held;
    TemporaryCreation creation(path);
    if (!creation.allowed()) {
      return std::unexpected(drm::IoError::from_kind(drm::ErrorKind::Interrupted));
    }
    std::expected<drm::File, drm::IoError> file = create_new(path);
    if (file) {
      creation.created();
      return std::pair<drm::File, fs::path>(std::move(*file), std::move(path));
    }
    if (file.error().kind() != drm::ErrorKind::AlreadyExists || attempt == kCreateAttempts) {
      return std::unexpected(std::move(file.error()));
    }
  }
}

// create_temporary_by in a folder named by its path, the file's mode bits
// `mode` less the umask.
std::expected<std::pair<drm::File, fs::path>, drm::IoError> create_temporary(
    const fs::path& destination, const fs::path& folder, std::uint32_t mode) {
  return create_temporary_by(destination, folder, [mode](const fs::path& path) {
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

std::expected<OutputFile, drm::IoError> OutputFile::create_at(int folder,
                                                              const fs::path& folder_path,
                                                              const fs::path& name,
                                                              std::optional<std::uint32_t> permissions) {
  Fd held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!held) return std::unexpected(drm::IoError::from_os(errno));
  const int at = held.get();
  auto created = create_temporary_by(folder_path / name, folder_path, [at](const fs::path& path) {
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
      target_(std::move(other.target_)),
      input_(std::move(other.input_)),
      known_(std::move(other.known_)),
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

  // An existing regular file, open for writing: a write-protected output
  // stays protected (it fails as opening it in place would), and the open
  // file is what takes the bytes when it is not replaced by rename.
  std::optional<drm::File> target;
  if (existing && existing->type == drm::FileType::Regular) {
    auto opened = drm::File::open_write_existing(destination);
    if (opened) {
      // The open file's own status: the name may have changed hands since.
      const auto st = opened->stat();
      if (!st) return std::unexpected(drm::IoError::from_os(errno));
      if (is_input(*st)) return std::unexpected(drm::IoError::other(kOutputIsInputText));
      existing = st;
      target = std::move(*opened);
    } else if (mode == OutputMode::ReplaceTarget) {
      return std::unexpected(std::move(opened.error()));
    }
    // zorv-unpack --force replaces a file it may not write by rename.
  }
  const bool keeps_inode = target && (existing->links > 1 || target->has_extended_attributes());

  const fs::path beside = destination.parent_path();
  auto created = create_temporary(destination, beside, keeps_inode ? 0600 : 0666);
  if (!created && target) {
    if (created.error().kind() == drm::ErrorKind::PermissionDenied) {
      // A folder this process may not write, around a file it may: the
      // bytes wait in the system's temporary folder and are copied in.
      std::error_code ec;
      const fs::path system_tmp = fs::temp_directory_path(ec);
      if (!ec) created = create_temporary(destination, system_tmp, 0600);
    }
  }
  if (!created) return std::unexpected(std::move(created.error()));

  OutputFile out(std::move(created->first), std::move(destination), std::move(created->second),
                 mode);
  if (input) out.input_ = *input;
  if (target) {
    bool copy = keeps_inode || out.temporary_.parent_path() != beside;
    if (!copy) {
      // A new file's owner and group are those the temporary file got
      // (the folder's group in a set-group-ID folder, say).
      const auto made = out.file_.stat();
      copy = !made || made->owner != existing->owner || made->group != existing->group;
      if (!copy) out.known_ = made;
    }
    if (copy) {
      out.target_ = std::move(target);
      out.known_ = existing;
      return out;
    }
  }
  if (existing && existing->type == drm::FileType::Regular) {
    if (auto kept = out.file_.set_permissions(existing->permissions); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  return out;
}

std::expected<void, drm::IoError> OutputFile::copy_in() {
  // Not before the temporary file is complete: only from here on may the
  // existing file change, and another writer's copy never mixes with ours.
  if (auto locked = target_->lock_exclusive(); !locked) return locked;
  const auto written = file_.stat();
  if (!written) return std::unexpected(drm::IoError::from_os(errno));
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
  SignalsHeld held;
  auto renamed = rename_into_place();
  if (!renamed) (void)remove_temporary();
  unregister_temporary(temporary_);
  done_ = true;
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  return {};
}

void OutputFile::discard() {
  if (done_) return;
  done_ = true;
  // Written in place: there is nothing of ours to remove.
  if (temporary_.empty()) return;
  (void)file_.close();
  SignalsHeld held;
  (void)remove_temporary();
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
