#include "zorv/platform.hpp"

#include <cstdlib>
#include <system_error>

#include "zorv/utf8.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>
#endif

namespace zorv {
namespace fs = std::filesystem;

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// Written out rather than through WideCharToMultiByte: that call turns a lone
// surrogate into U+FFFD (or fails as a whole with WC_ERR_INVALID_CHARS), and
// either way the command line could no longer say which argument was bad.
// The same code also runs, and is tested, on every platform.
std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                           (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      // 0xFF appears in no UTF-8 text, and shows as one U+FFFD.
      out.push_back('\xFF');
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

#ifdef _WIN32

std::vector<std::string> args_from_wide(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    // wchar_t is a UTF-16 code unit on Windows.
    args.push_back(utf16_to_utf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return args;
}

void prepare_standard_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Only matters when a stream is a console; harmless otherwise.
  ::SetConsoleOutputCP(CP_UTF8);
}

std::optional<std::string> env_text(const char* name) {
  // The wide environment is the real one; the narrow copy is in the ANSI
  // code page and loses every character outside it.
  const std::string narrow(name);
  const std::wstring wide_name(narrow.begin(), narrow.end());  // names are ASCII
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text = utf16_to_utf8(reinterpret_cast<const char16_t*>(value));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { ::CloseHandle(handle); }
};

drm::IoError last_error() { return drm::IoError::from_os(static_cast<int>(::GetLastError())); }

}  // namespace

std::expected<fs::path, drm::IoError> canonical_current_dir() {
  const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::unexpected(last_error());
  std::wstring cwd(needed, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(needed, cwd.data());
  if (got == 0 || got >= needed) return std::unexpected(last_error());
  cwd.resize(got);

  // The final path of an open handle is the canonical name: links and
  // junctions resolved, the letter case as stored, and the "\\?\" form.
  const HANDLE h = ::CreateFileW(cwd.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  const HandleCloser closer{h};
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        h, final_path.data(), static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return std::unexpected(last_error());
    if (length < final_path.size()) {
      final_path.resize(length);
      break;
    }
    final_path.resize(length);  // too small: length is the size needed
  }
  return fs::path(final_path);
}

std::string path_text(const fs::path& path) {
  return utf8_lossy(utf16_to_utf8(reinterpret_cast<const char16_t*>(path.native().c_str())));
}

#else

void prepare_standard_streams() {}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::expected<fs::path, drm::IoError> canonical_current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) cwd = fs::canonical(cwd, ec);
  if (ec) return std::unexpected(drm::IoError::from_os(ec.value()));
  return cwd;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

#endif

}  // namespace zorv
