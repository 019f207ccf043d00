// Reading protected files back: the header, the output name, and decryption
// of one file with verification of its content identifier.
//
// The identifier in a protected file's header is SHA-256 over the original
// content followed by the application identifier. Decrypting with the right
// key reproduces that content, so recomputing the digest over the plaintext
// tells a right key from a wrong one (and an intact payload from a damaged
// one), which the cipher alone cannot: AES-CTR decrypts anything to
// something.
//
// Everything one file needs (its files, key, cipher and digest state) lives
// in one call and is released on every way out. Not shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "drm/crypto.hpp"
#include "drm/error.hpp"
#include "drm/file.hpp"
#include "drm/header.hpp"
#include "drm/key.hpp"
#include "drm/packager.hpp"

namespace zorv::unpack {

// The text a file fails with when the recomputed digest differs from the
// identifier in its header.
inline constexpr const char* kMismatchText =
    "content does not match its identifier (wrong key or damaged file)";
// The text a file fails with when it does not start like a protected file
// (no "zorv" box type at offset 4); files that do get the parser's reason.
inline constexpr const char* kNoHeaderText = "not a protected file: no header";
// The text a file fails with when its output would be the input itself.
inline constexpr const char* kSameFileText = "output path is the input file";

// Reads the header at the start of `in` (at offset 0) and leaves `in` at the
// first payload byte. Fails with the read's IoError, kind Other
// kNoHeaderText, or kind Other with the header parser's text (truncated
// header, wrong size, type or version).
std::expected<drm::Header, drm::IoError> read_header(drm::Input& in);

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

enum class Verification {
  Verified,     // the plaintext and application id give the header's identifier
  NotVerified,  // verification was turned off: nothing was checked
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
// read.
std::expected<Verification, drm::IoError> unpack_file(const std::filesystem::path& input,
                                                      const std::filesystem::path& output,
                                                      const KeySource& keys,
                                                      const UnpackOptions& options,
                                                      const drm::ProgressFn& progress = {});

}  // namespace zorv::unpack
