// Texts and diagnostic forms of DrmError and IoError, and the capture of the
// OpenSSL error queue: how each kind of error value reads. The fixed
// messages some values carry are written where those values are made.
#include "drm/error.hpp"

#include <openssl/err.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace drm {
namespace {

struct Phrase {
  std::uint16_t status;
  std::string_view text;
};

// The reason phrases we render. The wording is fixed on purpose (for
// example "Non Authoritative Information", "Payload Too Large"), also where a
// newer HTTP revision words a phrase differently: users and scripts match
// these texts. Sorted by status for the binary search below.
constexpr std::array<Phrase, 61> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

std::string_view http_words(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return "builder error";
    case HttpErrorKind::Request: return "error sending request";
    case HttpErrorKind::Redirect: return "error following redirect";
    case HttpErrorKind::Body: return "request or response body error";
    case HttpErrorKind::Decode: return "error decoding response body";
    case HttpErrorKind::StatusClient: return "HTTP status client error";
    case HttpErrorKind::StatusServer: return "HTTP status server error";
    case HttpErrorKind::Upgrade: return "error upgrading connection";
  }
  return "error sending request";
}

void append_hex(std::string& out, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(value));
  out += buf;
}

// Decodes one UTF-8 sequence starting at text[i]. Returns the code point and
// the number of bytes it takes, or code point -1 with the length of the
// longest prefix of a valid sequence (at least 1) for malformed input, so that
// one replacement character stands for each maximal ill-formed subpart.
std::pair<long, std::size_t> next_code_point(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  long value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};
  }

  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return {-1, k};
    const unsigned char c = byte(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return {-1, k};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, length};
}

std::string errno_description(int code) {
  char buf[256] = {};
#if defined(_WIN32)
  strerror_s(buf, sizeof buf, code);
  return buf;
#else
  // strerror_r comes in two shapes (GNU returns the text, XSI fills the
  // buffer); these overloads accept whichever one the C library provides.
  struct Pick {
    static std::string from(char* text, const char*) { return text != nullptr ? text : ""; }
    static std::string from(int rc, const char* filled) {
      return rc == 0 ? std::string(filled) : std::string();
    }
  };
  std::string text = Pick::from(strerror_r(code, buf, sizeof buf), buf);
  if (text.empty()) text = "Unknown error " + std::to_string(code);
  return text;
#endif
}

}  // namespace

// ---------------------------------------------------------------- DrmError

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  std::size_t lo = 0;
  std::size_t hi = kPhrases.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (kPhrases[mid].status == status) return kPhrases[mid].text;
    if (kPhrases[mid].status < status) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::string render_status(std::uint16_t status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += reason_phrase(status).value_or("<unknown status code>");
  return out;
}

std::string HttpError::text() const {
  std::string out(http_words(kind));
  if (kind == HttpErrorKind::StatusClient || kind == HttpErrorKind::StatusServer) {
    out += " (";
    out += render_status(status);
    out += ')';
  }
  if (url) {
    out += " for url (";
    out += *url;
    out += ')';
  }
  // `cause` stays out on purpose: the text names the failure's category and
  // the address, never the low-level reason behind it.
  return out;
}

namespace {

// The most of a service message a text shows.
constexpr std::size_t kShownMessageBytes = 1024;

// A service message as a text shows it. The message is the service's own
// text and may be of any length; shown whole, a broken or hostile service
// could put megabytes into every error line and every batch report line.
// Past kShownMessageBytes it is cut, never inside a UTF-8 character, and
// the text says how much was left out.
std::string shown_message(std::string_view message) {
  if (message.size() <= kShownMessageBytes) return std::string(message);
  std::size_t cut = kShownMessageBytes;
  // The last character that starts before the cut: keep it only if it ends
  // there too. Bytes that are not UTF-8 are cut anywhere.
  std::size_t start = cut - 1;
  while (start > 0 && cut - start < 4 &&
         (static_cast<unsigned char>(message[start]) & 0xC0) == 0x80) {
    --start;
  }
  const auto lead = static_cast<unsigned char>(message[start]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (start + length > cut) cut = start;
  const std::size_t left_out = message.size() - cut;
  std::string out(message.substr(0, cut));
  out += "\xE2\x80\xA6 (";  // U+2026 HORIZONTAL ELLIPSIS
  out += std::to_string(left_out);
  out += left_out == 1 ? " more byte)" : " more bytes)";
  return out;
}

}  // namespace

std::string DrmError::text() const {
  struct Render {
    std::string operator()(const Unauthorized& e) const {
      return "Unauthorized: " + shown_message(e.message);
    }
    std::string operator()(const Other& e) const {
      // `name` is kept in the value for callers but never shown.
      return shown_message(e.message) + " (" + render_status(e.status) + ")";
    }
    std::string operator()(const HttpError& e) const { return e.text(); }
  };
  return std::visit(Render{}, value);
}

std::string_view DrmError::reason() const {
  const auto* http = std::get_if<HttpError>(&value);
  return http != nullptr ? std::string_view(http->reason) : std::string_view();
}

// ------------------------------------------------------------- error kinds

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::NotADirectory: return "NotADirectory";
    case ErrorKind::IsADirectory: return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case ErrorKind::StorageFull: return "StorageFull";
    case ErrorKind::FilesystemLoop: return "FilesystemLoop";
    case ErrorKind::InvalidFilename: return "InvalidFilename";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::Interrupted: return "Interrupted";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::WriteZero: return "WriteZero";
    case ErrorKind::Other: return "Other";
    case ErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

std::string_view kind_description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::NotADirectory: return "not a directory";
    case ErrorKind::IsADirectory: return "is a directory";
    case ErrorKind::DirectoryNotEmpty: return "directory not empty";
    case ErrorKind::ReadOnlyFilesystem: return "read-only filesystem";
    case ErrorKind::StorageFull: return "no storage space";
    case ErrorKind::FilesystemLoop: return "filesystem loop";
    case ErrorKind::InvalidFilename: return "invalid filename";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Other: return "other error";
    case ErrorKind::Uncategorized: return "uncategorized error";
  }
  return "uncategorized error";
}

// The categories we tell apart. Codes not listed are Uncategorized: the
// category only shows in diagnostic forms, and nothing branches on the rarer
// ones, so the table stays short.
ErrorKind kind_from_os_code(int code) {
#ifdef _WIN32
  // Win32 error codes, as GetLastError() reports them.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED: return ErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return ErrorKind::AlreadyExists;
    case ERROR_DIRECTORY: return ErrorKind::NotADirectory;
    case ERROR_DIR_NOT_EMPTY: return ErrorKind::DirectoryNotEmpty;
    case ERROR_WRITE_PROTECT: return ErrorKind::ReadOnlyFilesystem;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrorKind::StorageFull;
    case ERROR_CANT_RESOLVE_FILENAME: return ErrorKind::FilesystemLoop;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return ErrorKind::InvalidFilename;
    case ERROR_INVALID_PARAMETER: return ErrorKind::InvalidInput;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return ErrorKind::BrokenPipe;
    default: return ErrorKind::Uncategorized;
  }
#else
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return ErrorKind::StorageFull;
    case ELOOP: return ErrorKind::FilesystemLoop;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case EINVAL: return ErrorKind::InvalidInput;
    case EINTR: return ErrorKind::Interrupted;
    case EAGAIN:
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ErrorKind::WouldBlock;
    case EPIPE: return ErrorKind::BrokenPipe;
    default: return ErrorKind::Uncategorized;
  }
#endif
}

std::string os_message(int code) {
  std::string text;
#ifdef _WIN32
  wchar_t* wide = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  if (length != 0 && wide != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), bytes, nullptr,
                          nullptr);
    }
  }
  if (wide != nullptr) LocalFree(wide);
  if (text.empty()) text = errno_description(code);
#else
  text = errno_description(code);
#endif
  // System messages may end in a line end (Windows always adds one); the
  // text goes inside a longer line, so it must not.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
          text.back() == '\n' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  return text;
}

// ------------------------------------------------------- OpenSSL's queue

OpenSslErrorQueue OpenSslErrorQueue::capture() {
  std::vector<std::string> entries;
  for (;;) {
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags);
    if (code == 0) break;

    char packed[24];
    std::snprintf(packed, sizeof packed, "%08lX", code);
    std::string entry = "error:";
    entry += packed;
    entry += ':';
    if (const char* lib = ERR_lib_error_string(code); lib != nullptr) {
      entry += lib;
    } else {
      entry += "lib(" + std::to_string(ERR_GET_LIB(code)) + ")";
    }
    entry += ':';
    entry += func != nullptr && *func != '\0' ? std::string(func) : std::string("func(0)");
    entry += ':';
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
      entry += reason;
    } else {
      entry += "reason(" + std::to_string(ERR_GET_REASON(code)) + ")";
    }
    entry += ':';
    entry += file != nullptr ? file : "";
    entry += ':';
    entry += std::to_string(line);
    entry += ':';
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) entry += data;
    entries.push_back(std::move(entry));
  }
  return OpenSslErrorQueue(std::move(entries));
}

std::string OpenSslErrorQueue::text() const {
  if (entries_.empty()) return "OpenSSL error";
  std::string out;
  for (const std::string& entry : entries_) {
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

// ----------------------------------------------------------------- IoError

// GCC 12 with the sanitizers on reports the moves of the content variant
// below as "maybe uninitialized": a known false positive of its variant
// inlining. Each content is fully built before it is moved.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

IoError IoError::from_os(int code) { return IoError(kind_from_os_code(code), code); }

IoError IoError::from_kind(ErrorKind kind) { return IoError(kind, KindOnly{}); }

IoError IoError::fixed(ErrorKind kind, std::string message) {
  return IoError(kind, Fixed{std::move(message)});
}

IoError IoError::from(DrmError error) {
  return IoError(ErrorKind::Other, Payload(std::move(error)));
}

IoError IoError::from(OpenSslErrorQueue queue) {
  return IoError(ErrorKind::Other, Payload(std::move(queue)));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<int> IoError::os_code() const {
  if (const int* code = std::get_if<int>(&content_)) return *code;
  return std::nullopt;
}

const DrmError* IoError::drm_error() const {
  if (const Payload* payload = std::get_if<Payload>(&content_)) {
    return std::get_if<DrmError>(payload);
  }
  return nullptr;
}

namespace {

std::string payload_text(const std::variant<DrmError, OpenSslErrorQueue>& payload) {
  return std::visit([](const auto& error) { return error.text(); }, payload);
}

}  // namespace

std::string IoError::text() const {
  if (const int* code = std::get_if<int>(&content_)) {
    return os_message(*code) + " (os error " + std::to_string(*code) + ")";
  }
  if (std::holds_alternative<KindOnly>(content_)) return std::string(kind_description(kind_));
  if (const Fixed* fixed_message = std::get_if<Fixed>(&content_)) return fixed_message->message;
  // A wrapped error reads exactly as itself: no kind, no prefix.
  return payload_text(std::get<Payload>(content_));
}

std::string_view IoError::reason() const {
  const DrmError* wrapped = drm_error();
  return wrapped != nullptr ? wrapped->reason() : std::string_view();
}

std::string IoError::text_with_reason() const {
  std::string out = text();
  if (const std::string_view why = reason(); !why.empty()) out.append(": ").append(why);
  return out;
}

std::string IoError::debug() const {
  const std::string kind(kind_name(kind_));
  if (const int* code = std::get_if<int>(&content_)) {
    return "Os { code: " + std::to_string(*code) + ", kind: " + kind +
           ", message: " + debug_quote(os_message(*code)) + " }";
  }
  if (std::holds_alternative<KindOnly>(content_)) return "Kind(" + kind + ")";
  if (const Fixed* fixed_message = std::get_if<Fixed>(&content_)) {
    return "Error { kind: " + kind + ", message: " + debug_quote(fixed_message->message) + " }";
  }
  return "Custom { kind: " + kind +
         ", error: " + debug_quote(payload_text(std::get<Payload>(content_))) + " }";
}

// ------------------------------------------------------------- debug_quote

// The text is read as UTF-8. Printable characters pass unchanged; control
// characters (C0, DEL and the C1 range U+0080-U+009F) are escaped so that a
// diagnostic line can never carry a raw terminal control. Bytes that are not
// valid UTF-8 show as U+FFFD, one per maximal ill-formed subsequence: the
// output stays valid UTF-8 and a reader still sees that something was there.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, length] = next_code_point(text, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\u{";
      append_hex(out, static_cast<std::uint32_t>(cp));
      out += '}';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace drm
