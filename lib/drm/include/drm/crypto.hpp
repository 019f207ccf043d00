// Secret byte containers and the two streaming primitives of packaging:
// SHA-256 for the content digest and AES-128-CTR for the payload.
//
// Secrets (content keys, key material) are wiped when released. Objects are
// not shared between threads; each belongs to one file's packaging.
// Failing to create a digest or cipher context is an internal fault (only
// when OpenSSL itself fails): the constructors throw drm::InternalFault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "drm/error.hpp"
#include "drm/internal_fault.hpp"

namespace drm {

// Overwrites memory in a way the compiler cannot drop.
void cleanse(void* data, std::size_t size);

// Owned bytes that are wiped when released. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes)
      : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void wipe() {
    if (!bytes_.empty()) cleanse(bytes_.data(), bytes_.size());
  }
  std::vector<std::uint8_t> bytes_;
};

// 32 bytes: the AES-128 key (bytes 0-15) and the initial counter block
// (bytes 16-31). Wiped when released.
struct KeyMaterial {
  std::array<std::uint8_t, 32> bytes{};

  KeyMaterial() = default;
  KeyMaterial(const KeyMaterial&) = default;
  KeyMaterial& operator=(const KeyMaterial&) = default;
  ~KeyMaterial() { cleanse(bytes.data(), bytes.size()); }

  std::span<const std::uint8_t, 16> key() const {
    return std::span<const std::uint8_t, 16>(bytes.data(), 16);
  }
  std::span<const std::uint8_t, 16> iv() const {
    return std::span<const std::uint8_t, 16>(bytes.data() + 16, 16);
  }
};

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();  // throws InternalFault
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far. Call once.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-128-CTR over one whole stream; the key stream runs on across calls,
// so chunks of any size (also not multiples of 16) give the same result as
// one call over the whole input. Encryption and decryption are the same.
class AesCtr {
 public:
  explicit AesCtr(const KeyMaterial& material);  // throws InternalFault
  ~AesCtr();
  AesCtr(AesCtr&&) noexcept;
  AesCtr& operator=(AesCtr&&) noexcept;

  // Transforms `buffer` in place. Fails with the OpenSSL error queue.
  std::expected<void, IoError> update(std::span<std::uint8_t> buffer);
  // Finalises; returns the bytes written into `out` (always 0 for CTR).
  std::expected<std::size_t, IoError> finish(std::span<std::uint8_t> out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drm
