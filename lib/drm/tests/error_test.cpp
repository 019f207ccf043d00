// Texts and diagnostic forms of DrmError and IoError, and the OpenSSL queue.
#include "drm/error.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace drm {
namespace {

// Operating-system codes are errno values on POSIX and GetLastError() codes
// on Windows, whose texts the Windows tests check against FormatMessageW.
#ifdef _WIN32
constexpr int kNotFound = ERROR_FILE_NOT_FOUND;
constexpr int kDenied = ERROR_ACCESS_DENIED;
constexpr int kFull = ERROR_DISK_FULL;
constexpr int kUnlisted = ERROR_INVALID_HANDLE;
constexpr int kExists = ERROR_ALREADY_EXISTS;
std::string not_found_text() { return os_message(kNotFound); }
#else
constexpr int kNotFound = ENOENT;
constexpr int kDenied = EACCES;
constexpr int kFull = ENOSPC;
constexpr int kUnlisted = EBADF;
constexpr int kExists = EEXIST;
std::string not_found_text() { return std::strerror(ENOENT); }
#endif

TEST(ReasonPhrase, SixtyOneCodesWithTheirFixedSpellings) {
  int with_phrase = 0;
  for (int status = 0; status <= 999; ++status) {
    if (reason_phrase(static_cast<std::uint16_t>(status))) ++with_phrase;
  }
  EXPECT_EQ(with_phrase, 61);

  // The spellings that differ from current HTTP wording, and the ends of
  // the table where a search is most likely to slip.
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {100, "100 Continue"},
      {203, "203 Non Authoritative Information"},
      {207, "207 Multi-Status"},
      {226, "226 IM Used"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(render_status(status), text) << status;
}

TEST(DrmErrorText, ServiceRefusals) {
  const std::vector<std::pair<DrmError, std::string>> cases = {
      {Unauthorized{"bad key"}, "Unauthorized: bad key"},
      {Unauthorized{""}, "Unauthorized: "},
      {Other{403, "Forbidden", "no access"}, "no access (403 Forbidden)"},
      {Other{499, "LegacyError", "odd"}, "odd (499 <unknown status code>)"},
      {Other{500, "X", ""}, " (500 Internal Server Error)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// A service message is outside text of any length: past 1 KiB only its
// first 1024 bytes are shown (fewer where that would split a character),
// then how many bytes were left out. The texts of Unauthorized and Other,
// and so every line built from them, share the cut.
TEST(DrmErrorText, LongServiceMessagesAreCut) {
  const std::string kEllipsis = "\xE2\x80\xA6";
  const std::string a1024(1024, 'a');
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  const struct {
    std::string message;
    std::string shown;  // the message's part of the text
  } rows[] = {
      {a1024, a1024},
      {a1024 + "b", a1024 + kEllipsis + " (1 more byte)"},
      {std::string(200'000, 'x'), std::string(1024, 'x') + kEllipsis + " (198976 more bytes)"},
      // A character that would straddle byte 1024 is left out whole.
      {std::string(1023, 'a') + e_acute + "z", std::string(1023, 'a') + kEllipsis + " (3 more bytes)"},
      {std::string(1022, 'a') + euro + "z", std::string(1022, 'a') + kEllipsis + " (4 more bytes)"},
      {std::string(1021, 'a') + emoji + "z", std::string(1021, 'a') + kEllipsis + " (5 more bytes)"},
      {std::string(1020, 'a') + emoji + "z", std::string(1020, 'a') + emoji + kEllipsis + " (1 more byte)"},
      // Not UTF-8 past the cut: no character to keep whole, cut at 1024.
      {a1024 + std::string(10, '\x80'), a1024 + kEllipsis + " (10 more bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("message of " + std::to_string(row.message.size()) + " bytes");
    EXPECT_EQ(DrmError(Unauthorized{row.message}).text(), "Unauthorized: " + row.shown);
    EXPECT_EQ(DrmError(Other{403, "N", row.message}).text(), row.shown + " (403 Forbidden)");
    EXPECT_EQ(IoError::from(DrmError(Other{500, "N", row.message})).text(),
              row.shown + " (500 Internal Server Error)");
  }
}

TEST(DrmErrorText, HttpWordsWithAndWithoutAddressNeverTheCause) {
  struct Case {
    HttpErrorKind kind;
    std::uint16_t status;
    std::string words;
  };
  const std::vector<Case> cases = {
      {HttpErrorKind::Builder, 0, "builder error"},
      {HttpErrorKind::Request, 0, "error sending request"},
      {HttpErrorKind::Redirect, 0, "error following redirect"},
      {HttpErrorKind::Body, 0, "request or response body error"},
      {HttpErrorKind::Decode, 0, "error decoding response body"},
      {HttpErrorKind::StatusClient, 404, "HTTP status client error (404 Not Found)"},
      {HttpErrorKind::StatusServer, 502, "HTTP status server error (502 Bad Gateway)"},
      {HttpErrorKind::Upgrade, 0, "error upgrading connection"},
  };
  const std::string url = "https://127.0.0.1:8443/cp/app/drm/84";
  for (const Case& c : cases) {
    // Neither the cause nor the reason is part of the text.
    HttpError bare{c.kind, std::nullopt, c.status, "Failed to connect", "connection refused"};
    EXPECT_EQ(bare.text(), c.words);
    EXPECT_EQ(DrmError(bare).text(), c.words);
    HttpError with_url{c.kind, url, c.status, "Failed to connect", "connection refused"};
    EXPECT_EQ(with_url.text(), c.words + " for url (" + url + ")");
  }
}

TEST(IoErrorText, EachContent) {
  const std::string enoent = not_found_text();
  const std::vector<std::pair<IoError, std::string>> cases = {
      {IoError::from_os(kNotFound), enoent + " (os error " + std::to_string(kNotFound) + ")"},
      {IoError::write_zero(), "write zero"},
      {IoError::from_kind(ErrorKind::Other), "other error"},
      {IoError::other("background task failed"), "background task failed"},
      {IoError::fixed(ErrorKind::Uncategorized, "failed to create whole tree"),
       "failed to create whole tree"},
      {IoError::from(DrmError(Unauthorized{""})), "Unauthorized: "},
      {IoError::from(DrmError(HttpError{HttpErrorKind::Decode, std::nullopt, 0, "x", ""})),
       "error decoding response body"},
      {IoError::from(OpenSslErrorQueue()), "OpenSSL error"},
      {IoError::from(OpenSslErrorQueue({"a", "b"})), "a, b"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text) << error.debug();
}

TEST(IoErrorText, KindsAndAccessors) {
  EXPECT_EQ(IoError::from_os(kNotFound).kind(), ErrorKind::NotFound);
  EXPECT_EQ(IoError::from_os(kDenied).kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(IoError::from_os(kFull).kind(), ErrorKind::StorageFull);
  EXPECT_EQ(IoError::from_os(kUnlisted).kind(), ErrorKind::Uncategorized);
  EXPECT_EQ(IoError::from_os(kExists).os_code(), kExists);
  EXPECT_EQ(IoError::write_zero().os_code(), std::nullopt);

  const IoError wrapped = IoError::from(DrmError(Other{403, "Denied", "m"}));
  EXPECT_EQ(wrapped.kind(), ErrorKind::Other);
  ASSERT_NE(wrapped.drm_error(), nullptr);
  EXPECT_EQ(std::get<Other>(wrapped.drm_error()->value).name, "Denied");
  EXPECT_EQ(IoError::from(OpenSslErrorQueue()).drm_error(), nullptr);
  EXPECT_EQ(IoError::from(OpenSslErrorQueue()).kind(), ErrorKind::Other);
}

TEST(OsMessage, NoTrailingWhiteSpaceAndNeverEmpty) {
  for (int code : {ENOENT, EACCES, EINVAL, 0, 99999, -5}) {
    const std::string text = os_message(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back()))) << code;
  }
}

TEST(DebugQuote, EscapingRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(C:\Users\me)", R"("C:\\Users\\me")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},  // C1 controls
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 '",
       "\"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 '\""},  // printable, kept
      // Invalid UTF-8: one U+FFFD per maximal ill-formed subsequence.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},                        // truncated sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},            // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(debug_quote(input), quoted) << quoted;
}

TEST(IoErrorDebug, RecordForms) {
  const std::string enoent = not_found_text();
  EXPECT_EQ(IoError::from_os(kNotFound).debug(), "Os { code: " + std::to_string(kNotFound) +
                                                  ", kind: NotFound, message: \"" + enoent +
                                                  "\" }");
  EXPECT_EQ(IoError::fixed(ErrorKind::Uncategorized, "failed to create whole tree").debug(),
            R"(Error { kind: Uncategorized, message: "failed to create whole tree" })");
  EXPECT_EQ(IoError::other("tab\there").debug(), R"(Error { kind: Other, message: "tab\there" })");
  EXPECT_EQ(IoError::write_zero().debug(), "Kind(WriteZero)");
  EXPECT_EQ(IoError::from(DrmError(Other{403, "n", R"(no "way")"})).debug(),
            R"x(Custom { kind: Other, error: "no \"way\" (403 Forbidden)" })x");
}

// The queue belongs to the thread; every test leaves it empty.
class OpenSslQueue : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(OpenSslQueue, EmptyQueue) {
  const OpenSslErrorQueue queue = OpenSslErrorQueue::capture();
  EXPECT_TRUE(queue.entries().empty());
  EXPECT_EQ(queue.text(), "OpenSSL error");
}

// Two errors raised at known lines of this file.
constexpr int kFirstErrorLine = __LINE__ + 3;
constexpr int kSecondErrorLine = __LINE__ + 3;
void raise_two_errors() {
  ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "first %d", 1);
  ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
}

TEST_F(OpenSslQueue, RealErrorsInQueueOrderAndDrained) {
  raise_two_errors();
  const OpenSslErrorQueue queue = OpenSslErrorQueue::capture();
  EXPECT_EQ(ERR_peek_error(), 0u) << "capture must drain the queue";
  // "error:<code>:<library>:<function>:<reason>:<file>:<line>:<data>", the
  // code packing library 6 (EVP) above reason 100 or 130, the data only
  // where the error carries text. OpenSSL's headers record no function
  // name for C++ callers.
  const std::string file = __FILE__;
  const std::vector<std::string> expected = {
      "error:03000064:digital envelope routines:(unknown function):bad decrypt:" + file + ":" +
          std::to_string(kFirstErrorLine) + ":first 1",
      "error:03000082:digital envelope routines:(unknown function):invalid key length:" + file +
          ":" + std::to_string(kSecondErrorLine) + ":",
  };
  EXPECT_EQ(queue.entries(), expected);
  EXPECT_EQ(queue.text(), expected[0] + ", " + expected[1]);
}

TEST_F(OpenSslQueue, FallbacksForCodesWithoutNames) {
  // A library and reason number no strings were loaded for, and no
  // function or file recorded.
  constexpr int kLib = 120;
  constexpr int kReason = 4000;
  ERR_new();
  ERR_set_debug(nullptr, 0, nullptr);
  ERR_set_error(kLib, kReason, nullptr);
  const unsigned long code = ERR_peek_error();
  ASSERT_EQ(ERR_lib_error_string(code), nullptr);
  ASSERT_EQ(ERR_reason_error_string(code), nullptr);

  ASSERT_EQ(code, 0x3C000FA0u);  // library 120 above reason 4000
  const OpenSslErrorQueue queue = OpenSslErrorQueue::capture();
  EXPECT_EQ(queue.text(), "error:3C000FA0:lib(120):func(0):reason(4000)::0:");
}

TEST_F(OpenSslQueue, FailedCipherCallIsCaptured) {
  // A real failure: finishing a block cipher without padding on a partial
  // block.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  const unsigned char key[16] = {};
  const unsigned char data[3] = {1, 2, 3};
  unsigned char out[32];
  int length = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &length, data, sizeof data), 1);
  const int final_ok = EVP_EncryptFinal_ex(ctx, out, &length);
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_EQ(final_ok, 0);
  ASSERT_NE(ERR_peek_error(), 0u);

  // The provider library's (57) reason 107; the function, file and line
  // where OpenSSL raised it are its own business.
  const IoError error = IoError::from(OpenSslErrorQueue::capture());
  EXPECT_TRUE(error.text().starts_with("error:1C80006B:Provider routines:")) << error.text();
  EXPECT_NE(error.text().find(":wrong final block length:"), std::string::npos) << error.text();
  EXPECT_EQ(error.debug(), "Custom { kind: Other, error: " + debug_quote(error.text()) + " }");
}

}  // namespace
}  // namespace drm
