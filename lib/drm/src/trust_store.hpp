// The root certificates the HTTP client trusts: the PEM bundle compiled into
// the library, parsed once per process into one OpenSSL certificate store.
//
// Every TLS connection the client makes verifies its server against that
// one store; the TLS context of each connection takes its own reference to
// it. The store is a constant of the build, like the bundle it is parsed
// from: it is filled once, never changed afterwards and carries nothing from
// one connection to the next (sessions, connections and verification
// results all stay with the connection). curl sets the verification flags
// the store already has again on every connection, which changes nothing.
// compiled_in_roots is safe to call from any thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace drm::detail {

// The store of compiled-in roots, parsed on the first call; every later call
// returns the same store. nullptr when the bundle holds no certificate or
// does not parse (then every TLS connection fails verification). The store
// belongs to this module until the process ends; whoever keeps it takes a
// reference (SSL_CTX_set1_cert_store does). Never throws.
X509_STORE* compiled_in_roots() noexcept;

// How many times this process has parsed the bundle: 0 before the first TLS
// connection, 1 after. For tests.
std::size_t compiled_in_roots_parse_count() noexcept;

}  // namespace drm::detail
