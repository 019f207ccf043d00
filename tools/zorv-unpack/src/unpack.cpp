#include "zorv/unpack/unpack.hpp"

#include <system_error>
#include <utility>

#include "drm/derive.hpp"
#include "drm/packager.hpp"
#include "zorv/output_file.hpp"
#include "zorv/platform.hpp"

namespace zorv::unpack {

namespace {

constexpr std::string_view kProtectedSuffix = ".drm";
constexpr std::string_view kFallbackSuffix = ".out";
// Plaintext is written in chunks of this size: fewer, larger reads and
// writes than the library's default.
constexpr std::size_t kUnpackChunkSize = std::size_t{1} << 20;

drm::IoError already_exists(const std::filesystem::path& path) {
  // The system's "File exists" names neither the file nor the way out.
  // Built piecewise: GCC 12 at -O2 warns falsely (-Wrestrict) on "'" + s.
  std::string message(1, '\'');
  message += zorv::path_text(path);
  message += "' already exists (--force replaces it)";
  return drm::IoError::fixed(drm::ErrorKind::AlreadyExists, std::move(message));
}

}  // namespace

std::expected<FileInfo, drm::IoError> inspect_file(const std::filesystem::path& path) {
  auto in = drm::File::open_read_regular(path);
  if (!in) return std::unexpected(in.error());
  auto header = drm::read_header(*in);
  if (!header) return std::unexpected(header.error());
  auto stat = in->stat();
  if (!stat) return std::unexpected(std::move(stat.error()));
  // A parsed header means the file held at least kHeaderSize bytes; the
  // check only guards against one cut short since.
  const std::uint64_t payload = stat->size > drm::kHeaderSize ? stat->size - drm::kHeaderSize : 0;
  return FileInfo{std::move(header->content_id), payload};
}

std::filesystem::path output_path(const std::filesystem::path& input,
                                  const std::optional<std::filesystem::path>& out_dir) {
  // In the path's own encoding (UTF-16 on Windows), so that no name is
  // squeezed through a narrow code page.
  using Native = std::filesystem::path::string_type;
  Native name = input.filename().native();
  const Native suffix = std::filesystem::path(kProtectedSuffix).native();
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    name.resize(name.size() - suffix.size());
  } else {
    // Also for a bare ".drm": dropping the suffix would leave no name.
    name += std::filesystem::path(kFallbackSuffix).native();
  }
  if (out_dir) return *out_dir / name;
  return std::filesystem::path(input).replace_filename(name);
}

std::expected<drm::SecretBytes, drm::IoError> FixedKey::content_key(const drm::ContentId&) const {
  return drm::SecretBytes(key_.bytes());
}

ServiceKey::ServiceKey(std::string app_id, std::string app_key, std::string env,
                       drm::ClientSettings settings)
    : app_id_(std::move(app_id)),
      app_key_(std::move(app_key)),
      env_(std::move(env)),
      settings_(std::move(settings)) {}

ServiceKey::~ServiceKey() {
  if (!app_key_.empty()) drm::cleanse(app_key_.data(), app_key_.size());
}

std::expected<drm::SecretBytes, drm::IoError> ServiceKey::content_key(
    const drm::ContentId& id) const {
  auto client = drm::build_http_client(settings_);
  auto key = drm::request_content_key(client, app_id_, app_key_, env_, id.text());
  if (!key) return std::unexpected(drm::IoError::from(std::move(key.error())));
  return std::move(*key);
}

std::expected<Verification, drm::IoError> unpack_file(const std::filesystem::path& input,
                                                      const std::filesystem::path& output,
                                                      const KeySource& keys,
                                                      const UnpackOptions& options,
                                                      const drm::ProgressFn& progress,
                                                      std::function<void()> lock_waiting) {
  auto in = drm::File::open_read_regular(input);
  if (!in) return std::unexpected(in.error());
  auto header = drm::read_header(*in);
  if (!header) return std::unexpected(header.error());
  // Before anything is created: a link, a hard link or another spelling of
  // the input must not be replaced by its own plaintext.
  if (drm::is_same_file(*in, output)) {
    return std::unexpected(drm::IoError::other(kSameFileText));
  }
  // An existing output is refused before the key service is asked; commit
  // refuses one that appeared meanwhile.
  if (!options.force && drm::lstat_path(output)) return std::unexpected(already_exists(output));

  auto key = keys.content_key(header->content_id);
  if (!key) return std::unexpected(key.error());
  const drm::KeyMaterial material = drm::derive_key_iv(key->bytes());

  // The plaintext goes into a hidden temporary file beside the output,
  // which takes the output's name only once it is verified; `out` removes
  // it on every other way out, so an existing output survives a failure.
  const auto mode = options.force ? OutputMode::ReplaceName : OutputMode::CreateNew;
  auto out = OutputFile::create(output, mode);
  if (!out) {
    if (!options.force && out.error().kind() == drm::ErrorKind::AlreadyExists) {
      return std::unexpected(already_exists(output));
    }
    return std::unexpected(out.error());
  }
  if (lock_waiting) out->set_lock_wait(OutputFile::kLockWait, std::move(lock_waiting));

  // The caller makes sure an identifier is there to verify with.
  std::optional<std::string_view> app_id;
  if (options.verify) app_id = options.app_id ? std::string_view(*options.app_id) : "";
  drm::ChunkBuffer buffer(kUnpackChunkSize);
  const auto verification = drm::decrypt_payload(
      *in, *header, material, app_id,
      [&out](std::span<const std::uint8_t> chunk) { return drm::write_all(out->output(), chunk); },
      buffer.span(), progress);
  if (!verification) return std::unexpected(verification.error());
  if (auto committed = out->commit(); !committed) {
    if (!options.force && committed.error().kind() == drm::ErrorKind::AlreadyExists) {
      return std::unexpected(already_exists(output));
    }
    return std::unexpected(committed.error());
  }
  return *verification;
}

}  // namespace zorv::unpack
