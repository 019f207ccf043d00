#include "unpack.hpp"

#include <array>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "drm/packager.hpp"
#include "zorv/platform.hpp"

namespace zorv::unpack {

namespace {

constexpr std::string_view kProtectedSuffix = ".drm";
constexpr std::string_view kFallbackSuffix = ".out";

// Removes the output this call created, so that a failed file leaves no
// plaintext behind that could be taken for a good copy.
class OutputGuard {
 public:
  explicit OutputGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~OutputGuard() {
    if (armed_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  void release() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

std::expected<drm::File, drm::IoError> create_output(const std::filesystem::path& path,
                                                     bool force) {
  if (force) return drm::File::create(path);
  auto file = drm::File::create_new(path);
  if (!file && file.error().kind() == drm::ErrorKind::AlreadyExists) {
    // The system's "File exists" names neither the file nor the way out.
    // Built piecewise: GCC 12 at -O2 warns falsely (-Wrestrict) on "'" + s.
    std::string message(1, '\'');
    message += zorv::path_text(path);
    message += "' already exists (--force replaces it)";
    return std::unexpected(drm::IoError::fixed(drm::ErrorKind::AlreadyExists, std::move(message)));
  }
  return file;
}

}  // namespace

std::expected<drm::Header, drm::IoError> read_header(drm::Input& in) {
  std::array<std::uint8_t, drm::kHeaderSize> bytes{};
  std::size_t got = 0;
  // Reads may return fewer bytes than asked; only 0 means the end.
  while (got < bytes.size()) {
    auto n = in.read(std::span(bytes).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  auto header = drm::parse_header(std::span<const std::uint8_t>(bytes.data(), got));
  if (!header) return std::unexpected(drm::IoError::other(header.error()));
  return std::move(*header);
}

std::expected<FileInfo, drm::IoError> inspect_file(const std::filesystem::path& path) {
  auto in = drm::File::open_read(path);
  if (!in) return std::unexpected(in.error());
  auto header = read_header(*in);
  if (!header) return std::unexpected(header.error());
  auto stat = in->stat();
  if (!stat) return std::unexpected(drm::IoError::other("cannot tell the file's size"));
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
                                                      const UnpackOptions& options) {
  auto in = drm::File::open_read(input);
  if (!in) return std::unexpected(in.error());
  auto header = read_header(*in);
  if (!header) return std::unexpected(header.error());
  // Before anything is created or truncated: a link, a hard link or another
  // spelling of the input must not be overwritten by its own plaintext.
  if (drm::is_same_file(*in, output)) {
    return std::unexpected(drm::IoError::other(kSameFileText));
  }

  auto key = keys.content_key(header->content_id);
  if (!key) return std::unexpected(key.error());
  const drm::KeyMaterial material = drm::derive_key_iv(key->bytes());
  drm::AesCtr cipher(material);
  drm::Sha256 digest;

  auto out = create_output(output, options.force);
  if (!out) return std::unexpected(out.error());
  OutputGuard guard(output);

  std::vector<std::uint8_t> buffer(drm::kChunkSize, 0);
  for (;;) {
    auto n = in->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const auto chunk = std::span(buffer).first(*n);
    if (auto done = cipher.update(chunk); !done) return std::unexpected(done.error());
    digest.update(chunk);
    if (auto written = drm::write_all(*out, chunk); !written) {
      return std::unexpected(written.error());
    }
  }
  auto tail = cipher.finish(buffer);
  if (!tail) return std::unexpected(tail.error());
  if (*tail > 0) {
    const auto chunk = std::span(buffer).first(*tail);
    digest.update(chunk);
    if (auto written = drm::write_all(*out, chunk); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto closed = out->close(); !closed) return std::unexpected(closed.error());

  Verification verification = Verification::NoAppId;
  if (options.app_id) {
    const auto& app_id = *options.app_id;
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(app_id.data()), app_id.size()));
    const drm::Digest actual = digest.finish();
    if (drm::ContentId(actual) != header->content_id) {
      return std::unexpected(drm::IoError::other(kMismatchText));
    }
    verification = Verification::Verified;
  }
  guard.release();
  return verification;
}

}  // namespace zorv::unpack
