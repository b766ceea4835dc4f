/*
 * Checks that ParseIpAddress turns IPv4, IPv4-mapped IPv6 and plain IPv6 text into one 16-byte key
 * with an is_v4 flag, and refuses anything that is not a bare address. It also checks that
 * MaskedIpText keeps the first three octets of an IPv4 address or the first 64 bits of an IPv6
 * one, and prints '-' for text that does not parse.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace stormtap {
namespace {

TEST(IpAddressTest, ParseBothFamiliesIntoOneKey) {
  const std::optional<IpAddress> v4 = ParseIpAddress("203.0.113.7");
  const std::optional<IpAddress> mapped = ParseIpAddress("::ffff:203.0.113.7");
  const std::optional<IpAddress> mapped_hex =
      ParseIpAddress("::FFFF:cb00:7107");
  ASSERT_TRUE(v4 && mapped && mapped_hex);
  EXPECT_TRUE(v4->is_v4);
  // A plain IPv4 address is stored in its mapped IPv6 form, so its octets sit in bytes 12 to 15
  // and all three spellings compare equal.
  EXPECT_EQ(*v4, *mapped);
  EXPECT_EQ(*v4, *mapped_hex);
  EXPECT_EQ(v4->bytes[12], 203);
  EXPECT_EQ(v4->bytes[15], 7);

  const std::optional<IpAddress> v6 = ParseIpAddress("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->is_v4);
  EXPECT_EQ(v6->bytes[0], 0x20);
  EXPECT_EQ(v6->bytes[15], 1);
  // A zone suffix is dropped, so a scoped address equals the bare one.
  EXPECT_EQ(ParseIpAddress("fe80::1%eth0"), ParseIpAddress("fe80::1"));
  // The old IPv4-compatible form is an IPv6 address, not an IPv4 one.
  ASSERT_TRUE(ParseIpAddress("::203.0.113.7"));
  EXPECT_FALSE(ParseIpAddress("::203.0.113.7")->is_v4);

  // The refusals cover ports, brackets, surrounding whitespace, leading zeros, hex octets, empty
  // or repeated compressions, a dangling zone sign and text with too many groups.
  for (std::string_view bad :
       {"",
        "-",
        "localhost",
        "203.0.113",
        "203.0.113.256",
        "203.0.113.7:80",
        "[2001:db8::1]",
        "2001:db8::1%",
        "1::2::3",
        " 203.0.113.7",
        "203.0.113.7 ",
        "203.0.113.7.1",
        "01.2.3.4",
        "1.2.3.04",
        "1..2.3",
        "1.2.3.4.",
        ".1.2.3",
        "1234.1.1.1",
        "1.2.3.4a",
        "0x1.2.3.4",
        "2001:0db8:0000:0000:0000:0000:0000:0001:0000:0000:0000:0000:0000:0001:"
        "0000"}) {
    EXPECT_FALSE(ParseIpAddress(bad)) << bad;
  }
}

TEST(IpAddressTest, MaskedText) {
  struct Case {
    std::string_view in, want;
  };
  // Masked IPv6 output is lowercased and compressed, while a mapped address keeps its dotted tail
  // with the last octet zeroed.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.0"},
      {"203.0.113.0", "203.0.113.0"},
      {"255.255.255.255", "255.255.255.0"},
      {"0.0.0.0", "0.0.0.0"},
      {"10.20.30.40", "10.20.30.0"},
      {"::ffff:203.0.113.7", "::ffff:203.0.113.0"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:DB8:0001:0002:abcd::1", "2001:db8:1:2::"},
      {"2001:db8::1", "2001:db8::"},
      {"2a01:cb00:12:34::ff", "2a01:cb00:12:34::"},
      {"fe80::1%eth0", "fe80::"},
      {"::1", "::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::"},
      {"localhost", "-"},
      {"-", "-"},
      {"203.0.113.999", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskedIpText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace stormtap
