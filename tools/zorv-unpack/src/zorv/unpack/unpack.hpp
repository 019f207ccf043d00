// Reading protected files back: inspection, the output name, and decryption
// of one file into an output that is complete and verified or absent. The
// format itself (header, decrypt-and-verify) is the library's
// (drm/protected_file.hpp).
//
// Everything one file needs (its files, key, cipher and digest state) lives
// in one call and is released on every way out. Not shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "drm/file.hpp"
#include "drm/header.hpp"
#include "drm/key.hpp"
#include "drm/packager.hpp"
#include "drm/protected_file.hpp"

namespace zorv::unpack {

using drm::kMismatchText;
using drm::kNoHeaderText;
using drm::Verification;
// The text a file fails with when its output would be the input itself.
inline constexpr const char* kSameFileText = "output path is the input file";

// What --info shows of one protected file.
struct FileInfo {
  drm::ContentId content_id;
  std::uint64_t payload_size = 0;
};

// Opens `path` and reads its header and size.
std::expected<FileInfo, drm::IoError> inspect_file(const std::filesystem::path& path);

// Where the decrypted copy of `input` goes: its file name without a trailing
// ".drm" (or with ".out" appended when it has no such ending, or when
// nothing would be left), beside the input or in `out_dir` when given.
std::filesystem::path output_path(const std::filesystem::path& input,
                                  const std::optional<std::filesystem::path>& out_dir);

// Where content keys come from: a key given by the caller, or the key service
// with a profile's credentials exactly as packaging asks it.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::expected<drm::SecretBytes, drm::IoError> content_key(
      const drm::ContentId& id) const = 0;
};

class FixedKey final : public KeySource {
 public:
  explicit FixedKey(drm::SecretBytes key) : key_(std::move(key)) {}
  std::expected<drm::SecretBytes, drm::IoError> content_key(
      const drm::ContentId& id) const override;

 private:
  drm::SecretBytes key_;
};

class ServiceKey final : public KeySource {
 public:
  // Copies the credentials; the application key is wiped when released.
  ServiceKey(std::string app_id, std::string app_key, std::string env,
             drm::ClientSettings settings = {});
  ~ServiceKey() override;
  ServiceKey(const ServiceKey&) = delete;
  ServiceKey& operator=(const ServiceKey&) = delete;

  // One client and one request per call, as in packaging. A refusal or
  // transport failure comes back as kind Other wrapping the DrmError.
  std::expected<drm::SecretBytes, drm::IoError> content_key(
      const drm::ContentId& id) const override;

 private:
  std::string app_id_;
  std::string app_key_;
  std::string env_;
  drm::ClientSettings settings_;
};

struct UnpackOptions {
  // Application identifier for verification; required when `verify`.
  std::optional<std::string> app_id;
  // Check the plaintext against the header's identifier.
  bool verify = true;
  // Replace an existing output file (or link, never its target) instead of
  // failing.
  bool force = false;
};

// Decrypts `input` into `output`. The input must be a regular file (it is
// opened without blocking, so a FIFO fails at once). Its header is read,
// the output checked (it must not exist unless `force`), then the content
// key fetched, so a bad header, an existing output or a refused key leaves
// nothing behind. The output is never the input itself (kSameFileText).
// The plaintext is written into a hidden temporary file beside the output
// that takes the output's name only after verification succeeded; when the
// content does not match its identifier the file fails with kMismatchText.
// On every failure (and on a stop signal) the temporary file is removed
// again and an existing output is left as it was, so no partial or
// unverified plaintext stays behind under the output's name.
// `progress`, when set, gets the payload bytes decrypted so far after each
// read; `lock_waiting`, when set, is called once should the output wait for
// the lock on an existing file it is copied into (OutputFile::set_lock_wait).
std::expected<Verification, drm::IoError> unpack_file(const std::filesystem::path& input,
                                                      const std::filesystem::path& output,
                                                      const KeySource& keys,
                                                      const UnpackOptions& options,
                                                      const drm::ProgressFn& progress = {},
                                                      std::function<void()> lock_waiting = {});

}  // namespace zorv::unpack
