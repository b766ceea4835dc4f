// Client addresses as access logs write them: the text read into its 16-byte
// form (IPv4 held as an IPv4-mapped IPv6 address, so both spellings of one
// IPv4 client are one key), and the masked text that -anonymize-ip stores.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace stormtap {

struct IpAddress {
  // IPv6 byte order; an IPv4 address a.b.c.d is ::ffff:a.b.c.d.
  alignas(8) std::array<uint8_t, 16> bytes{};
  // True for IPv4, whether written "a.b.c.d" or "::ffff:a.b.c.d".
  bool is_v4 = false;

  // The first (0) or second (1) eight bytes, for quick comparing and hashing.
  uint64_t half(int i) const {
    uint64_t v;
    std::memcpy(&v, bytes.data() + 8 * i, 8);
    return v;
  }
  // is_v4 follows from the bytes.
  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.half(0) == b.half(0) && a.half(1) == b.half(1);
  }
  template <typename H>
  friend H AbslHashValue(H h, const IpAddress& a) {
    return H::combine(std::move(h), a.half(0), a.half(1));
  }
};

// Reads a dotted-quad IPv4 address or an IPv6 address (any RFC 4291 text
// form, a "%zone" suffix ignored). nullopt for anything else: host names,
// "-", ports, brackets.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The text -anonymize-ip keeps of a client address: IPv4 with its last octet
// zeroed (its /24: "203.0.113.7" -> "203.0.113.0", an IPv4-mapped address
// keeps its "::ffff:" form), IPv6 with its last 64 bits zeroed, in the
// shortest form ("2001:db8:1:2:3:4:5:6" -> "2001:db8:1:2::", the zone
// dropped). Text that is not an address is not kept: "-".
std::string MaskedIpText(std::string_view text);

}  // namespace stormtap
