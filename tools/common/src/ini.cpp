#include "zorv/ini.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "drm/crypto.hpp"
#include "drm/file.hpp"
#include "zorv/utf8.hpp"

namespace zorv {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Whether the character at `pos` is preceded by an odd number of backslashes.
bool is_escaped(std::string_view text, std::size_t pos) {
  std::size_t backslashes = 0;
  while (pos > backslashes && text[pos - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

std::string_view unquote(std::string_view value) {
  if (value.size() < 2) return value;
  const char quote = value.front();
  if ((quote != '"' && quote != '\'') || value.back() != quote) return value;
  if (is_escaped(value, value.size() - 1)) return value;
  return value.substr(1, value.size() - 2);
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char next = value[i + 1];
    char replacement = 0;
    switch (next) {
      case '\\': case '"': case '\'': case ';': case '#': case '=': case ':':
        replacement = next;
        break;
      case '0': replacement = '\0'; break;
      case 't': replacement = '\t'; break;
      case 'r': replacement = '\r'; break;
      case 'n': replacement = '\n'; break;
      default:
        out.push_back(c);  // unknown escape: the backslash stays
        continue;
    }
    out.push_back(replacement);
    ++i;
  }
  return out;
}

void wipe(std::string& text) {
  if (!text.empty()) drm::cleanse(text.data(), text.size());
}

}  // namespace

Ini::~Ini() {
  for (auto& [section, entries] : sections_) {
    for (auto& [key, value] : entries) wipe(value);
  }
}

std::expected<Ini, std::string> Ini::parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (!is_valid_utf8(text)) return std::unexpected("not valid UTF-8");

  Ini ini;
  // Entries before the first section go nowhere.
  std::map<std::string, std::string, std::less<>>* current = nullptr;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = trim(line);
    const auto where = "line " + std::to_string(line_number) + ": ";
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']') {
        return std::unexpected(where + "a section header must end with ']'");
      }
      const std::string name(trim(line.substr(1, line.size() - 2)));
      current = &ini.sections_[name];
      continue;
    }

    const auto separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) {
      return std::unexpected(where + "neither a section, an entry nor a comment");
    }
    const std::string_view key = trim(line.substr(0, separator));
    if (key.empty()) return std::unexpected(where + "an entry needs a key");
    std::string value = unescape(unquote(trim(line.substr(separator + 1))));
    if (current != nullptr) {
      auto& slot = (*current)[std::string(key)];
      wipe(slot);
      slot = std::move(value);
    } else {
      wipe(value);
    }
  }
  return ini;
}

namespace {

constexpr std::string_view kTooLarge = "larger than a configuration file can be";

// A configuration file opened for reading, refused unless it is a regular
// file of at most Ini::kMaxFileSize bytes. The check is made on the open
// file itself, so nothing can be swapped in between.
class ConfigFile {
 public:
  static std::expected<ConfigFile, std::string> open(const std::filesystem::path& path);
  // Reads at most buffer.size() bytes; 0 only at the end of the file.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);

#ifdef _WIN32
 private:
  explicit ConfigFile(drm::File file) : file_(std::move(file)) {}
  drm::File file_;
#else
  ConfigFile(ConfigFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ConfigFile& operator=(ConfigFile&&) = delete;
  ~ConfigFile() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit ConfigFile(int fd) : fd_(fd) {}
  int fd_;
#endif
};

#ifdef _WIN32
std::expected<ConfigFile, std::string> ConfigFile::open(const std::filesystem::path& path) {
  auto file = drm::File::open_read(path);
  if (!file) return std::unexpected(file.error().text());
  const auto stat = file->stat();
  if (stat && stat->size > Ini::kMaxFileSize) return std::unexpected(std::string(kTooLarge));
  return ConfigFile(std::move(*file));
}

std::expected<std::size_t, std::string> ConfigFile::read(std::span<std::uint8_t> buffer) {
  auto n = file_.read(buffer);
  if (!n) return std::unexpected(n.error().text());
  return *n;
}
#else
std::expected<ConfigFile, std::string> ConfigFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer; a device such as /dev/zero is refused before a byte of it
  // is read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(drm::IoError::from_os(errno).text());
  ConfigFile file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(drm::IoError::from_os(errno).text());
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(status.st_size) > Ini::kMaxFileSize) {
    return std::unexpected(std::string(kTooLarge));
  }
  return file;
}

std::expected<std::size_t, std::string> ConfigFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(drm::IoError::from_os(errno).text());
  }
}
#endif

}  // namespace

std::expected<Ini, std::string> Ini::load(const std::filesystem::path& path) {
  auto file = ConfigFile::open(path);
  if (!file) return std::unexpected(file.error());

  // The file holds application keys: both buffers are wiped when done.
  std::string text;
  std::vector<std::uint8_t> chunk(16384);
  struct Wipe {
    std::string& text;
    std::vector<std::uint8_t>& chunk;
    ~Wipe() {
      wipe(text);
      drm::cleanse(chunk.data(), chunk.size());
    }
  } wipe_buffers{text, chunk};

  for (;;) {
    auto n = file->read(std::span<std::uint8_t>(chunk));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // The size was checked when the file was opened, but it may still grow
    // while it is read.
    if (text.size() + *n > kMaxFileSize) {
      return std::unexpected(std::string(kTooLarge));
    }
    const auto* bytes = reinterpret_cast<const char*>(chunk.data());
    // Growing may move the text and leave a copy behind; reserving ahead
    // keeps that to the few reallocations of a small file.
    if (text.capacity() < text.size() + *n) {
      std::string bigger;
      bigger.reserve(2 * (text.size() + *n));
      bigger.append(text);
      wipe(text);
      text.swap(bigger);
    }
    text.append(bytes, *n);
  }
  return parse(text);
}

bool Ini::has_section(std::string_view section) const {
  return sections_.find(section) != sections_.end();
}

std::optional<std::string> Ini::get(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

}  // namespace zorv
