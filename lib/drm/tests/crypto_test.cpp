// SHA-256, AES-128-CTR and the key derivation, against published vectors
// and an independent recomputation with OpenSSL's own MD5 and HMAC.
#include "drm/crypto.hpp"
#include "drm/derive.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drm/packager.hpp"
#include "temp_dir.hpp"

namespace drm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares Sha256, AesCtr and derive_key_iv with JSON vectors and with digests computed directly
// through OpenSSL. The helpers load vectors and turn hex, text and other ranges into Bytes, so
// that results compare by content. The reference digests are themselves held to vectors, and the
// derivation tests rest on them. Streaming code is fed the same input in differing pieces, because
// the split must not change the result. Helpers that return a value throw on failure, since the
// ASSERT macros work only in functions returning void.
nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(ZORV_VECTORS_DIR) + "/crypto/" + name);
  if (!in) throw std::runtime_error("cannot open test vectors " + name);
  return nlohmann::json::parse(in);
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Two digits make one byte, so "0aff" gives {0x0a, 0xff}. A lone last digit is dropped, and
  // stoul throws when a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes from_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

template <typename Range>
Bytes to_bytes(const Range& range) {
  return Bytes(range.begin(), range.end());
}

// Reference MD5 and HMAC-MD5, straight from OpenSSL and checked against the
// published vectors below, so that the derivation is compared with
// something other than itself.
Bytes reference_md5(const Bytes& data) {
  Bytes out(16);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 failed");
  }
  return out;
}

Bytes reference_hmac_md5(const Bytes& key, const Bytes& data) {
  Bytes out(16);
  unsigned int length = 0;
  // OpenSSL refuses a null key pointer even with length 0.
  static const std::uint8_t kNoBytes = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kNoBytes : key.data();
  // An empty vector's data() may be null as well; the empty-key derivation test passes an empty
  // message through here.
  const std::uint8_t* data_bytes = data.empty() ? &kNoBytes : data.data();
  if (HMAC(EVP_md5(), key_bytes, static_cast<int>(key.size()), data_bytes, data.size(),
           out.data(), &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return out;
}

TEST(Sha256, Fips180VectorsInAnyChunking) {
  const auto vectors = load_vectors("sha256_fips180.json");
  for (const auto& c : vectors["cases"]) {
    const Bytes message = from_text(c["message"]);
    const Bytes digest = from_hex(c["digest"]);
    // SHA-256 works on 64-byte blocks: 64 feeds whole blocks, 7 makes pieces straddle a block
    // boundary, and message.size() is the one-call case. An empty message makes no update call at
    // all, so finish() must then give the digest of nothing.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, message.size()}) {
      Sha256 sha;
      for (std::size_t i = 0; i < message.size(); i += std::max<std::size_t>(chunk, 1)) {
        const std::size_t n = std::min(std::max<std::size_t>(chunk, 1), message.size() - i);
        sha.update(std::span(message).subspan(i, n));
      }
      EXPECT_EQ(to_bytes(sha.finish()), digest) << c["message"] << " in chunks of " << chunk;
    }
  }
}

TEST(Sha256, SurvivesAMove) {
  Sha256 first;
  first.update(from_text("ab"));
  // The two bytes already taken in must travel with the move: the expected digest is that of
  // "abc", not of "c".
  Sha256 second = std::move(first);
  second.update(from_text("c"));
  EXPECT_EQ(to_bytes(second.finish()),
            from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

class AesCtrVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto v = load_vectors("aes128_ctr_sp800_38a.json");
    const Bytes key = from_hex(v["key"]);
    const Bytes iv = from_hex(v["initial_counter_block"]);
    // The material holds the AES key in bytes 0 to 15 and the initial counter block from byte 16
    // on.
    std::copy(key.begin(), key.end(), material_.bytes.begin());
    std::copy(iv.begin(), iv.end(), material_.bytes.begin() + 16);
    // Blocks are joined in file order, because the keystream for a block depends on its position
    // after the initial counter.
    for (const auto& block : v["plaintext_blocks"]) {
      const Bytes b = from_hex(block);
      plaintext_.insert(plaintext_.end(), b.begin(), b.end());
    }
    for (const auto& block : v["ciphertext_blocks"]) {
      const Bytes b = from_hex(block);
      ciphertext_.insert(ciphertext_.end(), b.begin(), b.end());
    }
  }

  // Runs `input` through a fresh AesCtr in pieces of the given sizes (the
  // last size repeats to the end).
  Bytes transform(Bytes input, const std::vector<std::size_t>& sizes) const {
    // A new object starts again at the initial counter block. update works in place, which is why
    // `input` is taken by value and returned.
    AesCtr aes(material_);
    std::size_t offset = 0;
    for (std::size_t k = 0; offset < input.size(); ++k) {
      // For 64 bytes, sizes {5, 11, 17} give pieces of 5, 11, 17, 17 and 14. The list must not be
      // empty and its last size must not be 0, or the offset would stop advancing and the loop
      // would never end.
      const std::size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], input.size() - offset);
      EXPECT_TRUE(aes.update(std::span(input).subspan(offset, n)));
      offset += n;
    }
    std::uint8_t tail[16];
    const auto finished = aes.finish(tail);
    EXPECT_TRUE(finished);
    // CTR is a stream mode without padding, so nothing is left to write at the end. The fallback
    // 99 keeps a failed finish from looking like a count of 0.
    EXPECT_EQ(finished.value_or(99), 0u);
    return input;
  }

  KeyMaterial material_;
  Bytes plaintext_;
  Bytes ciphertext_;
};

TEST_F(AesCtrVectors, Sp800_38aInOddChunkSplits) {
  const std::vector<std::vector<std::size_t>> splits = {
      {64}, {16}, {1}, {3}, {5, 11, 17}, {15, 1, 31, 17}, {0, 64}};
  // CTR XORs the data with a keystream, so the same transform must both encrypt and decrypt. The
  // split {0, 64} also checks that an empty update leaves the counter alone.
  for (const auto& sizes : splits) {
    std::string name;
    for (std::size_t s : sizes) name += std::to_string(s) + " ";
    EXPECT_EQ(transform(plaintext_, sizes), ciphertext_) << "splits: " << name;
    EXPECT_EQ(transform(ciphertext_, sizes), plaintext_) << "splits: " << name;
  }
}

TEST_F(AesCtrVectors, LongerStreamMatchesOneShotEncryption) {
  // The counter must run on across calls and across its low 32 bits.
  KeyMaterial material = material_;
  // Bytes 28 to 31 are the low 32 bits of the big-endian counter. Set to 0xFF, they wrap to zero
  // at the second block and the carry must reach byte 27.
  std::fill(material.bytes.begin() + 28, material.bytes.end(), 0xFF);
  const Bytes input = test::pattern_bytes(20000, 3);

  Bytes expected(input.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  int length = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, material.key().data(), material.iv().data());
  EVP_EncryptUpdate(ctx, expected.data(), &length, input.data(), static_cast<int>(input.size()));
  EVP_CIPHER_CTX_free(ctx);

  Bytes actual = input;
  AesCtr aes(material);
  // 4099 is 256 blocks plus 3 bytes, so later pieces start inside a block. The 20000 bytes go
  // through as four pieces of 4099 and one of 3604.
  for (std::size_t offset = 0; offset < actual.size(); offset += 4099) {
    const std::size_t n = std::min<std::size_t>(4099, actual.size() - offset);
    ASSERT_TRUE(aes.update(std::span(actual).subspan(offset, n)));
  }
  EXPECT_EQ(actual, expected);
}

TEST(ReferenceDigests, MatchPublishedVectors) {
  const auto md5_vectors = load_vectors("md5_rfc1321.json");
  for (const auto& c : md5_vectors["cases"]) {
    EXPECT_EQ(reference_md5(from_text(c["message"])), from_hex(c["digest"])) << c["message"];
  }
  const auto hmac_vectors = load_vectors("hmac_md5_rfc2202.json");
  for (const auto& c : hmac_vectors["cases"]) {
    const Bytes key = from_hex(c["key"]);
    const Bytes data = from_hex(c["data"]);
    // Where a vector states a length, it is checked against the decoded hex first, so that a
    // damaged vector is not mistaken for a wrong digest.
    if (c.contains("key_len")) {
      ASSERT_EQ(key.size(), c["key_len"].get<std::size_t>());
    }
    if (c.contains("data_len")) {
      ASSERT_EQ(data.size(), c["data_len"].get<std::size_t>());
    }
    EXPECT_EQ(reference_hmac_md5(key, data), from_hex(c["digest"])) << c["test_case"];
  }
}

// The parameter is the content key's length in bytes.
class DeriveKeyIv : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DeriveKeyIv, IsHmacMd5KeyedWithMd5OfTheKeyAndItsInnerDigest) {
  const std::size_t size = GetParam();
  const Bytes content_key = test::pattern_bytes(size, static_cast<std::uint32_t>(size) + 11);
  const KeyMaterial material = derive_key_iv(content_key);

  // Key: standard HMAC-MD5 with MD5(K) as its key and K as its message.
  const Bytes h = reference_md5(content_key);
  EXPECT_EQ(to_bytes(material.key()), reference_hmac_md5(h, content_key));

  // Counter block: that HMAC's inner digest, MD5((H || 0^48) ^ 0x36 || K).
  Bytes inner_input(64, 0x36);
  // Only the first 16 bytes are replaced; the other 48 stay 0x36, which is the zero padding XORed
  // with 0x36.
  for (std::size_t i = 0; i < h.size(); ++i) inner_input[i] = h[i] ^ 0x36;
  inner_input.insert(inner_input.end(), content_key.begin(), content_key.end());
  EXPECT_EQ(to_bytes(material.iv()), reference_md5(inner_input));

  // Against a standard HMAC-MD5(K, K): equal only where the standard HMAC
  // hashes the key itself, that is for keys longer than one block.
  const Bytes standard = reference_hmac_md5(content_key, content_key);
  // HMAC-MD5 has a 64-byte block. A 65-byte key is first replaced by its MD5, which is what the
  // derivation does at every length, so the results agree. A 64-byte key is used as it stands, so
  // they differ.
  if (size > 64) {
    EXPECT_EQ(to_bytes(material.key()), standard);
  } else {
    EXPECT_NE(to_bytes(material.key()), standard);
  }

  // A second call with the same key must give the same bytes.
  EXPECT_EQ(derive_key_iv(content_key).bytes, material.bytes);
}

// 63, 64 and 65 surround the HMAC block size, where the comparison with the standard HMAC flips; 0
// covers the empty key.
INSTANTIATE_TEST_SUITE_P(KeySizes, DeriveKeyIv,
                         ::testing::Values(0, 1, 16, 32, 63, 64, 65, 100, 1000),
                         [](const auto& param_info) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique within the suite: 64 becomes "bytes_64".
                           return "bytes_" + std::to_string(param_info.param);
                         });

TEST(DeriveKeyIvEmptyKey, UsesTheDigestOfNothing) {
  // MD5("") from the published vectors: the derivation of the empty key is
  // HMAC-MD5 keyed with that digest over the empty message.
  const Bytes empty_md5 = from_hex("d41d8cd98f00b204e9800998ecf8427e");
  const KeyMaterial material = derive_key_iv({});
  EXPECT_EQ(to_bytes(material.key()), reference_hmac_md5(empty_md5, {}));
}

TEST(Cleanse, ZeroesTheBytes) {
  Bytes buffer = {1, 2, 3, 4};
  cleanse(buffer.data(), buffer.size());
  EXPECT_EQ(buffer, Bytes(4, 0));
  // A null pointer with length 0 must be accepted; the call passes by returning.
  cleanse(nullptr, 0);
}

}  // namespace
}  // namespace drm
