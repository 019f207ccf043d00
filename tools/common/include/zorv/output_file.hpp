// An output file that is either complete or not there: the bytes go into a
// new hidden temporary file, and the output takes them only when commit()
// is called after the last byte; on every other way out (a failure, an
// early return, a stop signal through zorv/interrupt.hpp) the temporary
// file is removed again and an existing output keeps its old bytes. A
// process killed outright leaves at most that hidden file, never a partial
// output.
//
// How an existing regular file takes the new bytes:
// - by rename, where the result cannot be told from the file it replaces:
//   it has one link, no extended attribute (no ACL), and the owner and
//   group a new file in its folder gets. The new file keeps its permission
//   bits. The temporary file sits beside the output.
// - otherwise by copying them into the existing file (its inode) after the
//   temporary file is complete, under an exclusive advisory lock on it, so
//   every name of it, its owner, group, permissions, ACLs and extended
//   attributes stay, and two writers never interleave. Whoever may open
//   the file may hold that lock, so commit() waits for it a bounded time
//   (kLockWait) and then fails, the file as it was. A folder this process
//   may not write gets the temporary file in the system's temporary folder
//   ($TMPDIR, else /tmp), mode 0600; when that fails too, the message
//   names both. The blocks the new bytes need are had before the first old
//   byte changes (drm::File::copy_from), so a full disk fails the copy
//   with the old bytes under every name, where blocks are overwritten in
//   place. A copy-on-write file system (btrfs, ZFS, XFS for blocks shared
//   with a reflinked copy) writes each overwritten block to a new one,
//   which no reservation covers: there a full disk can stop the copy
//   midway. Only that, or an I/O error during the copy, can leave the file
//   changed: then it holds new bytes up to the failure.
//
// The temporary file is ".<name>.<random>.tmp" (the name cut short when
// long), created exclusively. On POSIX its writer holds an exclusive
// flock() on it for its whole life, so that a later run can tell a file
// left by a writer that died (killed outright, its machine lost) from one
// that is still being written, by another process or on another node
// (remove_abandoned_temporary).
//
// The folder-handle form (create_at, POSIX) names everything relative to an
// open folder: the temporary file, the rename and the removal, so that the
// folder cannot be swapped for another (through a link on the way to it)
// between creating the file and giving it its name.
//
// On ext4, giving back the blocks of the file a rename replaced is left to a
// thread of its own (that truncation, and with `discard` a trim it waits for,
// is much of what the rename over an existing file costs): create() holds the
// old file open across the rename and that thread closes it, while the caller
// goes on to its next file. The space it held is back before any output writes
// a byte through output(), and before a new temporary file is made again when
// the first try found the disk or the inode table full, so that nothing runs
// short of room a close in place would have left it. The folder-handle form,
// whose callers run many at once, leaves the rename to free the old file.
//
// One OutputFile per output, owned by one thread; move-only. Any number of
// threads may create OutputFiles at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drm/error.hpp"
#include "drm/file.hpp"

namespace zorv {

// What a file fails with whose output is its own input under another name.
inline constexpr const char* kOutputIsInputText = "output path is the input file";

// What a tool shows beside the file's path on a terminal while commit()
// waits for the lock on the existing output it copies into.
inline constexpr const char* kLockWaitingText = "waiting for the lock on the existing output";

// What replacing an existing name of another kind than a file or a link
// (a directory, a device, a FIFO) fails with.
inline constexpr const char* kNotReplaceableText =
    "output path exists and is neither a regular file nor a link";

#ifndef _WIN32
// An open descriptor (a folder's, say), closed when it goes. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the error closing gives.
  std::expected<void, drm::IoError> close();

 private:
  int fd_ = -1;
};
#endif

#ifndef _WIN32
// What the name of a temporary file OutputFile makes says: the output's
// name it stands for, and whether that may be the output's name cut short
// (a name longer than the temporary name keeps), so that the output could
// be another whose name starts the same.
struct TemporaryNameParts {
  std::string_view output;
  bool may_be_cut = false;
};

// The parts of `name` when it has the form of the temporary files
// OutputFile makes, ".<name>.<12 of [0-9a-z]>.tmp" with <name> no longer
// than a temporary name keeps; nothing for any other name. `output` views
// `name`.
std::optional<TemporaryNameParts> temporary_name_parts(std::string_view name);

// Whether `name` has that form; with `output`, one made for that output's
// name.
bool is_temporary_name(std::string_view name, std::optional<std::string_view> output = {});

// What remove_abandoned_temporary found.
enum class TemporaryState {
  None,       // no temporary file of ours: another name or kind, or gone meanwhile
  Live,       // its writer (or a cleaner about to remove it) holds its lock
  Abandoned,  // its writer is gone: removed, unless only telling
};

// Whether `name` in the open folder `folder` is a temporary file of
// OutputFile's making (by its name; a regular file, no link) whose writer is
// gone: a lock that conflicts with the writer's can be had without
// waiting. Such a file is removed (while the lock is held, and only if the
// name still names that file) unless `only_tell`.
//
// Telling opens the file for reading only and probes with a shared lock,
// so that it works where this process may not write (a read-only mount).
// Removing opens it for writing and takes the exclusive lock (over NFS a
// lock is a byte-range lock, and an exclusive one needs a file open for
// writing); a file it may not open so is probed as telling does, so that a
// live writer's still comes back Live.
//
// Fails when the state cannot be told (the file cannot be opened or
// locked but for a live writer's lock), or when an abandoned file cannot
// be removed (it may not be opened for writing, or unlinked): the error of
// the call that failed.
std::expected<TemporaryState, drm::IoError> remove_abandoned_temporary(int folder,
                                                                       std::string_view name,
                                                                       bool only_tell = false);

// Removes the temporary files made for the output `output` in the open
// folder `folder` whose writer is gone (remove_abandoned_temporary); one
// whose state cannot be told, or that cannot be removed, stays. Returns
// the names removed; a folder that cannot be listed gives none.
std::vector<std::string> remove_abandoned_temporaries(int folder, std::string_view output);

// A seam for tests: when set, called with the path of each new temporary
// file right after its exclusive creation and before its writer locks it,
// the moment at which another process may take its lock first. Set it
// while no output is being created; nullptr unsets it.
using TemporaryCreatedHook = void (*)(const std::filesystem::path& temporary);
void set_temporary_created_hook(TemporaryCreatedHook hook);

// A seam for tests: when set, called on the releasing thread before it
// closes each replaced file, so that a test can hold the release back.
// Set it while no output is being committed; nullptr unsets it.
using ReleaseHook = void (*)();
void set_release_hook(ReleaseHook hook);

// Returns once every replaced file handed to the releasing thread so far
// is closed (its space given back, unless something else holds it open).
void wait_for_released_files();
#endif

enum class OutputMode {
  // zorv-pkg: an existing symbolic link is followed and the file it names
  // (at the end of the chain) takes the bytes, the link stays. An existing
  // output that is not a regular file (a device such as /dev/null, a FIFO)
  // is written in place, as it always was: it cannot be replaced without
  // breaking what it is. A regular file this process may not write fails
  // as opening it would, with the same error, before anything is created;
  // that is asked without opening it, and only an append-only file (which
  // the question cannot see) fails later, at the rename, with that error.
  ReplaceTarget,
  // zorv-unpack --force: the name itself is replaced, whether a file or a
  // link (never the link's target); an existing regular file keeps what
  // it has as above, and one this process may not write is replaced by
  // rename. An existing name of any other kind fails with kind
  // AlreadyExists, kNotReplaceableText.
  ReplaceName,
  // zorv-unpack: the output must not exist (not even as a dangling link);
  // fails with kind AlreadyExists (the kind alone), also when it appears
  // before commit().
  CreateNew,
};

class OutputFile {
 public:
  // How long commit() waits for another process's lock on an existing file
  // it copies the bytes into.
  static constexpr std::chrono::milliseconds kLockWait{5000};

  // Resolves `path` by `mode` and creates the temporary file (or opens the
  // output in place). Fails with the OS's error of the failing call. With
  // `input` (the status of an open input), an output that is that file
  // fails with kind Other, kOutputIsInputText, before anything is created,
  // and again in commit() should it have been put in the output's place.
  static std::expected<OutputFile, drm::IoError> create(const std::filesystem::path& path,
                                                        OutputMode mode,
                                                        const drm::FileStat* input = nullptr);

#ifndef _WIN32
  // The folder-handle form: a new file that takes the name `name` (one
  // component) in the open folder `folder` only by commit(), replacing
  // whatever has that name then (the name itself: a link there is replaced,
  // a file with other links is never written through). `folder_path` is
  // how the folder was reached; destination() and temporary() are below
  // it. `permissions`: the mode bits to give the file (those of an output
  // it replaces), else 0666 less the umask. The folder's descriptor is
  // duplicated: the caller's may be closed first. Mode ReplaceName.
  static std::expected<OutputFile, drm::IoError> create_at(
      int folder, const std::filesystem::path& folder_path, const std::filesystem::path& name,
      std::optional<std::uint32_t> permissions);
#endif

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless committed

  // The open file, for its status, position and descriptor. Bytes go
  // through output().
  drm::File& file() { return file_; }
  // Where the bytes go: file(), whose first write waits until the space of the
  // files that outputs replaced before is given back (see above). Told
  // finished(), a small output that will replace a file by rename on ext4
  // starts writing its bytes out on the releasing thread: ext4 would do that in
  // the rename itself (it writes out a file renamed over another at once, so
  // that a crash soon after leaves the old bytes or the new ones, not an empty
  // file), and the writer has other things to do until then.
  drm::Output& output() { return writer_; }
  // The path that ends up holding the bytes: a link's target for
  // ReplaceTarget, else the path as given.
  const std::filesystem::path& destination() const { return destination_; }
  // The temporary file's path; empty when writing in place.
  const std::filesystem::path& temporary() const { return temporary_; }
  // Whether commit() copies the bytes into the existing file (else it
  // renames, or there is nothing to do in place).
  bool copies_in() const { return target_.has_value(); }
  // The status of the file that holds the bytes once committed, when it
  // was taken anyway on the way here: the existing output written by copy,
  // or the temporary file (which the rename gives the output's name).
  // Nothing when it was not taken or the output is written in place. Its
  // device and inode name the file; its size and times are of that moment.
  const std::optional<drm::FileStat>& known_status() const { return known_; }

  // What commit() does when the existing file it copies into is locked:
  // calls `waiting` (when given) once as it starts to wait, and gives up
  // after `limit` with kind WouldBlock, a text naming the lock.
  void set_lock_wait(std::chrono::milliseconds limit, std::function<void()> waiting = {}) {
    lock_wait_ = limit;
    lock_waiting_ = std::move(waiting);
  }

  // Closes the file (an error on close fails: the data may not be stored)
  // and gives the destination its bytes. After a failure the temporary file
  // is gone and an existing destination is as it was (but for a failing
  // copy into it, see above).
  std::expected<void, drm::IoError> commit();

 private:
  OutputFile(drm::File file, std::filesystem::path destination, std::filesystem::path temporary,
             OutputMode mode);
  // file() once the space of replaced files is back.
  class Writer final : public drm::Output {
   public:
    explicit Writer(OutputFile& owner) : owner_(&owner) {}
    std::expected<std::size_t, drm::IoError> write(std::span<const std::uint8_t> bytes) override;
    void finished() override;

   private:
    OutputFile* owner_;
    bool ready_ = false;
    std::uint64_t written_ = 0;
  };

  void discard();
  std::expected<void, drm::IoError> copy_in();
  std::expected<void, drm::IoError> rename_into_place();
  std::expected<void, drm::IoError> remove_temporary();
  // Takes the temporary file's name out of the stop-signal register.
  void forget_temporary();

  drm::File file_;
  Writer writer_{*this};
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  OutputMode mode_;
  // Whether the rename replaces an existing regular file on ext4: the old
  // file goes to the releasing thread (see above).
  bool renames_over_ = false;
  // The existing output, open for writing, when the bytes are copied in.
  std::optional<drm::File> target_;
  // The input's device and inode, which the output must not become.
  std::optional<drm::FileStat> input_;
  std::optional<drm::FileStat> known_;
  std::chrono::milliseconds lock_wait_ = kLockWait;
  std::function<void()> lock_waiting_;
#ifndef _WIN32
  // The folder every name is relative to, in the folder-handle form.
  Fd folder_;
#endif
  bool done_ = false;
};

}  // namespace zorv
