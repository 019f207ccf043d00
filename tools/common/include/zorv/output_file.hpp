// An output file that is either complete or not there: the bytes go into a
// new hidden temporary file in the output's own directory, which takes the
// output's name only when commit() is called after the last byte; on every
// other way out (a failure, an early return, a stop signal through
// zorv/interrupt.hpp) the temporary file is removed again. A process killed
// outright leaves at most that hidden file, never a partial output.
//
// The temporary file is ".<name>.<random>.tmp" (the name cut short when
// long), created exclusively with mode 0666 less the umask; when it replaces
// a regular file it takes over that file's permission bits.
//
// One OutputFile per output, owned by one thread; move-only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "drm/error.hpp"
#include "drm/file.hpp"

namespace zorv {

// What replacing an existing name of another kind than a file or a link
// (a directory, a device, a FIFO) fails with.
inline constexpr const char* kNotReplaceableText =
    "output path exists and is neither a regular file nor a link";

enum class OutputMode {
  // zorv-pkg: an existing symbolic link is followed and the file it names
  // (at the end of the chain) is replaced, the link stays. An existing
  // output that is not a regular file (a device such as /dev/null, a FIFO)
  // or has more than one hard link is written in place, as it always was:
  // it cannot be replaced without breaking what it is. A regular file this
  // process may not write fails as opening it would.
  ReplaceTarget,
  // zorv-unpack --force: the name itself is replaced, whether a file or a
  // link (never the link's target). An existing name of any other kind
  // fails with kind AlreadyExists, kNotReplaceableText.
  ReplaceName,
  // zorv-unpack: the output must not exist (not even as a dangling link);
  // fails with kind AlreadyExists (the kind alone), also when it appears
  // before commit().
  CreateNew,
};

class OutputFile {
 public:
  // Resolves `path` by `mode` and creates the temporary file (or opens the
  // output in place). Fails with the OS's error of the failing call.
  static std::expected<OutputFile, drm::IoError> create(const std::filesystem::path& path,
                                                        OutputMode mode);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless committed

  drm::File& file() { return file_; }
  // The path that ends up holding the bytes: a link's target for
  // ReplaceTarget, else the path as given.
  const std::filesystem::path& destination() const { return destination_; }
  // The temporary file's path; empty when writing in place.
  const std::filesystem::path& temporary() const { return temporary_; }

  // Closes the file (an error on close fails: the data may not be stored)
  // and gives it the destination's name. After a failure the temporary file
  // is gone and an existing destination is as it was.
  std::expected<void, drm::IoError> commit();

 private:
  OutputFile(drm::File file, std::filesystem::path destination, std::filesystem::path temporary,
             OutputMode mode);
  void discard();

  drm::File file_;
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  OutputMode mode_;
  bool done_ = false;
};

}  // namespace zorv
