// The address parser. The input is an address, or a base address and a
// redirect's Location (bytes) separated by a line feed.
// Properties: what it accepts re-parses to the same address (its output is
// a fixed point, with the same origin); and curl, which makes the
// connection, reads the same scheme, host and port from it where it takes
// it at all, so the origin rule for the key holds for what is contacted.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "check.hpp"
#include "url.hpp"

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return "(none)";
  std::string out(text);
  curl_free(text);
  return out;
}

void check(const drm::detail::HttpUrl& url) {
  const auto again = drm::detail::parse_http_url(url.href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href == url.href);
  FUZZ_CHECK(drm::detail::same_origin(*again, url));

  std::unique_ptr<CURLU, CurlUrlDeleter> curl(curl_url());
  FUZZ_CHECK(curl != nullptr);
  // curl refuses some hosts the standard allows ("!$&'()*+,;=_`{}~"); the
  // request then fails before anything is sent, which is safe.
  if (curl_url_set(curl.get(), CURLUPART_URL, url.href.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return;
  FUZZ_CHECK(part(curl.get(), CURLUPART_SCHEME) == url.scheme);
  FUZZ_CHECK(part(curl.get(), CURLUPART_HOST) == url.host);
  FUZZ_CHECK(part(curl.get(), CURLUPART_PORT) == std::to_string(url.port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  if (const auto url = drm::detail::parse_http_url(text)) check(*url);
  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    if (const auto base = drm::detail::parse_http_url(text.substr(0, newline))) {
      if (const auto url = drm::detail::read_location(text.substr(newline + 1), *base)) check(*url);
    }
  }
  return 0;
}
