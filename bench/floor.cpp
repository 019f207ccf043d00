// The least work that packaging a file can be: the digest pass (read and
// SHA-256), a 52-byte header, and the encryption pass (read, AES-128-CTR in
// place, write), in chunks of a given size into a page-aligned buffer, with
// nothing else: no key request, no temporary file, no checks. bench/batch.sh
// runs it over the large files to show how close zorv-batch's per-file
// processor time comes to it, and what two processors could give at best.
//
//   floor CHUNK_BYTES OUT_DIR FILE...   (writes OUT_DIR/<name of FILE>)
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) fail("write");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: floor CHUNK_BYTES OUT_DIR FILE...\n");
    return 2;
  }
  const size_t chunk = std::strtoul(argv[1], nullptr, 10);
  if (chunk == 0) return 2;
  auto* buffer = static_cast<unsigned char*>(::operator new(chunk, std::align_val_t{4096}));
  const unsigned char key[16] = {1};
  const unsigned char iv[16] = {2};
  for (int i = 3; i < argc; ++i) {
    const std::string name = argv[i];
    const int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(name);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    ssize_t n = 0;
    while ((n = ::read(in, buffer, chunk)) > 0) EVP_DigestUpdate(md, buffer, static_cast<size_t>(n));
    if (n < 0) fail(name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md, digest, &length);
    EVP_MD_CTX_free(md);
    if (::lseek(in, 0, SEEK_SET) != 0) fail(name);

    const std::string out_name = std::string(argv[2]) + "/" + name.substr(name.rfind('/') + 1);
    const int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) fail(out_name);
    unsigned char header[52] = {};
    write_all(out, header, sizeof header);
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_128_ctr(), nullptr, key, iv);
    while ((n = ::read(in, buffer, chunk)) > 0) {
      int done = 0;
      EVP_EncryptUpdate(cipher, buffer, &done, buffer, static_cast<int>(n));
      write_all(out, buffer, static_cast<size_t>(n));
    }
    if (n < 0) fail(name);
    EVP_CIPHER_CTX_free(cipher);
    if (::close(out) != 0) fail(out_name);
    ::close(in);
  }
  ::operator delete(buffer, std::align_val_t{4096});
  return 0;
}
