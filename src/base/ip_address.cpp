/*
 * Reads address text into the 16-byte IpAddress and masks it. Text without a colon is read by
 * ParseDottedQuad into the last four bytes, behind ::ffff. Text with a colon is copied with a
 * terminating NUL, its zone cut off, and read by inet_pton, after which IsV4Mapped sets is_v4.
 * MaskedIpText parses the text, zeroes the host bytes and prints with inet_ntop.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace stormtap {

namespace {

// Longer text is refused before the copy, which leaves room for the terminating NUL.
constexpr size_t kMaxAddressText = 64;  // longer than any address text

// An IPv4-mapped IPv6 address: ::ffff:0:0/96.
bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// Reads "a.b.c.d": four decimal numbers up to 255, without leading zeros,
// into out[0..3].
bool ParseDottedQuad(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned v = 0;
    // Reading stops after four digits, which keeps v small; a fourth digit then fails the n > 3
    // test.
    while (i < s.size() && i - start < 4 && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    const size_t n = i - start;
    // "01" is refused, while "0" alone is accepted.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return i == s.size();
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    // Bytes 0..9 are already zero from bytes{}.
    if (!ParseDottedQuad(text, a.bytes.data() + 12)) return std::nullopt;
    a.bytes[10] = a.bytes[11] = 0xff;
    a.is_v4 = true;
    return a;
  }
  if (text.size() >= kMaxAddressText) return std::nullopt;
  char buf[kMaxAddressText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (char* zone = std::strchr(buf, '%'); zone != nullptr) {
    if (zone[1] == '\0') return std::nullopt;  // "%" needs a zone after it
    *zone = '\0';
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  a.is_v4 = IsV4Mapped(a.bytes);
  return a;
}

std::string MaskedIpText(std::string_view text) {
  std::optional<IpAddress> a = ParseIpAddress(text);
  if (!a) return "-";
  char out[INET6_ADDRSTRLEN];
  if (a->is_v4) {
    a->bytes[15] = 0;
    // A mapped address keeps the form it was written in.
    if (text.find(':') != std::string_view::npos) {
      inet_ntop(AF_INET6, a->bytes.data(), out, sizeof out);
    } else {
      inet_ntop(AF_INET, a->bytes.data() + 12, out, sizeof out);
    }
    return out;
  }
  // Bytes 8..15 are the last 64 bits.
  std::memset(a->bytes.data() + 8, 0, 8);
  inet_ntop(AF_INET6, a->bytes.data(), out, sizeof out);
  return out;
}

}  // namespace stormtap
