// Base 62 text of the content identifier and the protected file's header.
#include "drm/header.hpp"

#include <openssl/bn.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "drm/crypto.hpp"
#include "drm/internal_fault.hpp"

namespace drm {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr BN_ULONG kBase = 62;

struct BignumFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

Bignum new_bignum() {
  Bignum bn(BN_new());
  if (!bn) throw InternalFault("cannot allocate a big number");
  return bn;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) << 24 |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 3]);
}

// A box type for a message: the four characters when they are printable
// ASCII, else their bytes in hex, so a damaged file never puts raw control
// bytes into a message.
std::string describe_type(std::span<const std::uint8_t> bytes, std::size_t offset) {
  bool printable = true;
  for (std::size_t i = 0; i < 4; ++i) {
    printable = printable && bytes[offset + i] >= 0x20 && bytes[offset + i] < 0x7F;
  }
  if (printable) {
    // Built piecewise: GCC 12 at -O2 warns falsely (-Wrestrict) on "\"" + s.
    std::string quoted(1, '"');
    quoted.append(reinterpret_cast<const char*>(bytes.data() + offset), 4);
    quoted.push_back('"');
    return quoted;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (std::size_t i = 0; i < 4; ++i) {
    out += kHex[bytes[offset + i] >> 4];
    out += kHex[bytes[offset + i] & 0x0F];
  }
  return out;
}

}  // namespace

// The number is 0x01 || bytes, so leading zero bytes still change the
// value (00 and 00 00 give different texts). Digits come out least
// significant first and are kept in that order: the key service knows
// identifiers by exactly this text.
std::string encode_base62(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::vector<std::uint8_t> number;
  number.reserve(bytes.size() + 1);
  number.push_back(0x01);
  number.insert(number.end(), bytes.begin(), bytes.end());

  if (number.size() > static_cast<std::size_t>(INT_MAX)) throw InternalFault("identifier too long");
  Bignum n(BN_bin2bn(number.data(), static_cast<int>(number.size()), nullptr));
  if (!n) throw InternalFault("cannot allocate a big number");
  std::string text;
  while (!BN_is_zero(n.get())) {
    const BN_ULONG digit = BN_div_word(n.get(), kBase);
    if (digit == static_cast<BN_ULONG>(-1)) throw InternalFault("big number division failed");
    text += kAlphabet[static_cast<std::size_t>(digit)];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode_base62(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  Bignum n = new_bignum();
  // The last character is the most significant digit.
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const int digit = digit_value(*it);
    if (digit < 0) return std::nullopt;
    if (BN_mul_word(n.get(), kBase) != 1 ||
        BN_add_word(n.get(), static_cast<BN_ULONG>(digit)) != 1) {
      throw InternalFault("big number arithmetic failed");
    }
  }
  std::vector<std::uint8_t> number(static_cast<std::size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), number.data());
  if (number.empty() || number.front() != 0x01) return std::nullopt;
  std::vector<std::uint8_t> bytes(number.begin() + 1, number.end());
  // Only the one canonical text per value counts (no trailing "0" digits,
  // which would add nothing to the value).
  if (encode_base62(bytes) != text) return std::nullopt;
  return bytes;
}

std::optional<std::uint32_t> Header::outer_box_size(std::size_t id_size) {
  // Compare before adding so that no size can wrap around.
  if (id_size > kMaxBoxSize - 8) return std::nullopt;  // inner box: n + 8
  const std::uint64_t inner = static_cast<std::uint64_t>(id_size) + 8;
  if (inner > kMaxBoxSize - 12) return std::nullopt;  // outer box: inner + 12
  return static_cast<std::uint32_t>(inner + 12);
}

std::expected<std::vector<std::uint8_t>, HeaderError> Header::to_bytes() const {
  const std::span<const std::uint8_t> id = content_id.bytes();
  const std::optional<std::uint32_t> outer = outer_box_size(id.size());
  if (!outer) return std::unexpected(HeaderError::TooLarge);
  const std::uint32_t inner = static_cast<std::uint32_t>(id.size() + 8);

  // outer size | "zorv" | version | inner size | "ctid" | identifier
  std::vector<std::uint8_t> out;
  out.reserve(*outer);
  put_u32(out, *outer);
  out.insert(out.end(), {'z', 'o', 'r', 'v'});
  put_u32(out, version);
  put_u32(out, inner);
  out.insert(out.end(), {'c', 't', 'i', 'd'});
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::expected<Header, std::string> parse_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    return std::unexpected("truncated header: " + std::to_string(bytes.size()) +
                           " bytes, a header has " + std::to_string(kHeaderSize));
  }
  if (const std::uint32_t outer = get_u32(bytes, 0); outer != kHeaderSize) {
    return std::unexpected("outer box size is " + std::to_string(outer) + ", expected " +
                           std::to_string(kHeaderSize));
  }
  if (std::memcmp(bytes.data() + 4, "zorv", 4) != 0) {
    return std::unexpected("outer box type is " + describe_type(bytes, 4) +
                           ", expected \"zorv\"");
  }
  const std::uint32_t version = get_u32(bytes, 8);
  if (version != kHeaderVersion) {
    return std::unexpected("unsupported header version " + std::to_string(version) +
                           ", expected " + std::to_string(kHeaderVersion));
  }
  if (const std::uint32_t inner = get_u32(bytes, 12); inner != kContentIdSize + 8) {
    return std::unexpected("ctid box size is " + std::to_string(inner) + ", expected " +
                           std::to_string(kContentIdSize + 8));
  }
  if (std::memcmp(bytes.data() + 16, "ctid", 4) != 0) {
    return std::unexpected("inner box type is " + describe_type(bytes, 16) +
                           ", expected \"ctid\"");
  }
  return Header{ContentId(bytes.subspan(20, kContentIdSize)), version};
}

}  // namespace drm
