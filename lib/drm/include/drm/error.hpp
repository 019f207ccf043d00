// Error types of the drm library.
//
// DrmError is what an exchange with the key service fails with; IoError is
// what file operations and the packaging of one file fail with. A DrmError
// or the OpenSSL error queue travels inside an IoError unchanged. error.cpp
// turns a value into the text a user reads and its diagnostic form; the
// values, fixed messages among them, are made where a failure happens (the
// key client, the file layer, the pipeline, the tools' shared layer:
// ARCHITECTURE.md lists each place).
//
// All types are plain values: safe to move between threads and to read from
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drm {

// Category of an HTTP client failure. It decides the words of the text.
enum class HttpErrorKind {
  Builder,       // "builder error"
  Request,       // "error sending request"
  Redirect,      // "error following redirect"
  Body,          // "request or response body error"
  Decode,        // "error decoding response body"
  StatusClient,  // "HTTP status client error (<status>)"
  StatusServer,  // "HTTP status server error (<status>)"
  Upgrade,       // "error upgrading connection"
};

// The HTTP client's error, as a value.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  // The request address; when present the text ends in " for url (<url>)".
  std::optional<std::string> url;
  // The reply's status, for StatusClient and StatusServer only.
  std::uint16_t status = 0;
  // What went wrong underneath (curl's message, the parser's complaint).
  // Kept for debugging; never part of text().
  std::string cause;
  // Why the request failed, in the few words a user acts on ("connection
  // refused", "timed out while connecting", "host name not resolved"),
  // when known; empty otherwise. Never part of text(), whose words are
  // fixed: tools that may say more show it through text_with_reason().
  std::string reason;

  std::string text() const;
};

// The service answered 401.
struct Unauthorized {
  std::string message;
};

// The service answered with a status other than 200 and 401.
struct Other {
  std::uint16_t status = 0;
  std::string name;  // "LegacyError" when the reply named none; never shown
  std::string message;
};

// Failure of one content key request.
struct DrmError {
  std::variant<Unauthorized, Other, HttpError> value;

  DrmError(Unauthorized v) : value(std::move(v)) {}
  DrmError(Other v) : value(std::move(v)) {}
  DrmError(HttpError v) : value(std::move(v)) {}

  std::string text() const;
  // HttpError's reason; empty for the other variants (their text says it).
  std::string_view reason() const;
};

// The reason phrase of an HTTP status code, or nothing for a code without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// "<code> <reason phrase>", or "<code> <unknown status code>".
std::string render_status(std::uint16_t status);

// Category of an IoError, named after the error categories of an I/O layer.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  FilesystemLoop,
  InvalidFilename,
  InvalidInput,
  Interrupted,
  WouldBlock,
  BrokenPipe,
  WriteZero,
  Other,
  Uncategorized,
};

// "NotFound", "WriteZero", ... as shown in diagnostic forms.
std::string_view kind_name(ErrorKind kind);
// Human description of a kind alone: "write zero", "other error", ...
std::string_view kind_description(ErrorKind kind);
// Category of an operating-system error code (errno on POSIX).
ErrorKind kind_from_os_code(int code);
// The system's message for an error code, trailing white space removed.
std::string os_message(int code);

// The OpenSSL error queue of the calling thread, taken at one moment.
class OpenSslErrorQueue {
 public:
  // Drains the calling thread's queue into a value.
  static OpenSslErrorQueue capture();
  explicit OpenSslErrorQueue(std::vector<std::string> entries = {})
      : entries_(std::move(entries)) {}

  // Preformatted entries, "error:XXXXXXXX:lib:func:reason:file:line:data".
  const std::vector<std::string>& entries() const { return entries_; }
  // "OpenSSL error" when empty; else the entries joined by ", ".
  std::string text() const;

 private:
  std::vector<std::string> entries_;
};

// Error of file operations and of packaging one file: a kind and exactly one
// of four contents (an OS code, the kind alone, a fixed message, a payload).
class IoError {
 public:
  static IoError from_os(int code);
  static IoError from_kind(ErrorKind kind);
  static IoError write_zero() { return from_kind(ErrorKind::WriteZero); }
  static IoError fixed(ErrorKind kind, std::string message);
  static IoError other(std::string message) {
    return fixed(ErrorKind::Other, std::move(message));
  }
  static IoError from(DrmError error);
  static IoError from(OpenSslErrorQueue queue);

  ErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const;
  // The wrapped DrmError, when that is the payload.
  const DrmError* drm_error() const;

  // What the user reads.
  std::string text() const;
  // The reason of a wrapped DrmError (see HttpError::reason), else empty.
  std::string_view reason() const;
  // text(), followed by ": " and the reason when there is one: what the
  // companion tools show. zorv-pkg shows text() alone.
  std::string text_with_reason() const;
  // Diagnostic (record) form: Os { code: 2, kind: NotFound, message: "..." },
  // Error { kind: Uncategorized, message: "..." }, Kind(WriteZero),
  // Custom { kind: Other, error: "..." }.
  std::string debug() const;

 private:
  struct KindOnly {};
  struct Fixed {
    std::string message;
  };
  using Payload = std::variant<DrmError, OpenSslErrorQueue>;
  using Content = std::variant<int, KindOnly, Fixed, Payload>;

  IoError(ErrorKind kind, Content content)
      : kind_(kind), content_(std::move(content)) {}

  ErrorKind kind_;
  Content content_;
};

// Text in double quotes, escaped for a diagnostic form: \\ \" \n \r \t \0,
// other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

}  // namespace drm
