// The HTTP client's trusted roots: parsed once per process into one store
// that every client shares, and still the only trust. This binary links
// drm_testroots, whose compiled-in bundle is a test root made at build time,
// so a server certificate under that root stands for a public service.
#include "trust_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "drm/key.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace drm {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::string& name) {
  const auto bytes = test::read_file(std::filesystem::path(ZORV_TEST_ROOTS_DIR) / name);
  return {bytes.begin(), bytes.end()};
}

// Answers every request with a key.
void answer_key(test::Connection& connection) {
  connection.read_head();
  const std::string body = R"({"data":{"key":"AAECAw=="}})";
  connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
}

std::string fetch_from(const test::TestServer& server) {
  ClientSettings settings;
  settings.connect_timeout = 2s;
  settings.total_timeout = 2s;
  settings.base_url = server.origin();
  HttpClient client = build_http_client(settings);
  const auto key = request_content_key(client, "app", "secret", "prod", "ID");
  if (key) return "key of " + std::to_string(key->bytes().size()) + " bytes";
  return key.error().text();
}

TEST(CompiledInRoots, OneParsedStoreForEveryClientAndStillTheOnlyTrust) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  test::TlsTestServer trusted(answer_key, read_text("server.pem"), read_text("server.key"));
  test::TlsTestServer unknown(answer_key);
  // The machine's usual ways to add trust all name the unknown server's
  // certificate; none of them may count.
  test::TempDir dir;
  test::write_file(dir / "unknown.pem", unknown.certificate_pem());
  ::setenv("SSL_CERT_FILE", (dir / "unknown.pem").c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", (dir / "unknown.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);

  const std::string refused = "error sending request for url (" + unknown.origin() + "/cp/app/drm/ID)";
  for (int client = 1; client <= 2; ++client) {
    EXPECT_EQ(fetch_from(trusted), "key of 4 bytes") << "client " << client;
    EXPECT_EQ(trusted.offered_protocols(), "h2,http/1.1") << "client " << client;
    // The first client's handshake parsed the bundle; the second reuses it.
    EXPECT_EQ(detail::compiled_in_roots_parse_count(), 1u) << "client " << client;
    EXPECT_EQ(fetch_from(unknown), refused) << "client " << client;
  }
  EXPECT_EQ(detail::compiled_in_roots_parse_count(), 1u);
  // Each client made its own connection, with its own handshake.
  EXPECT_EQ(trusted.connections(), 2u);
  EXPECT_EQ(trusted.requests().size(), 2u);
  EXPECT_EQ(unknown.connections(), 2u);
  EXPECT_TRUE(unknown.requests().empty());

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace drm
