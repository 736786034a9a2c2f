/*
 * Pins down the address helpers with fixed inputs: range expansion and its error texts, the
 * lenient and the strict parser side by side, device names in both directions, and mask lengths.
 * Most cases sit in tables whose failure message shows the input. The expected device names are
 * written out in full rather than computed, so a change of the naming scheme fails here.
 */
#include "internal/util/netaddr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvalod::util {
namespace {

TEST(GenerateIpTest, CandidatesFollowTheWrittenAddress) {
  auto r = GenerateIp("10.0.0.1/22", 1000);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->gateway, "10.0.0.1");
  EXPECT_EQ(r->prefix_len, 22);
  EXPECT_EQ(r->mask, (std::vector<uint8_t>{255, 255, 252, 0}));
  ASSERT_EQ(r->candidates.size(), 999u);
  EXPECT_TRUE(r->candidates.contains("10.0.0.2"));
  EXPECT_TRUE(r->candidates.contains("10.0.3.232"));
  EXPECT_FALSE(r->candidates.contains("10.0.0.1"));
  EXPECT_FALSE(r->candidates.contains("10.0.3.233"));

  // Not the network's first address: the written one.
  auto mid = GenerateIp("10.0.1.200/16", 1000);
  ASSERT_TRUE(mid.has_value());
  EXPECT_TRUE(mid->candidates.contains("10.0.1.201"));
  // 200 + 999 = 1199 = 4 * 256 + 175, so the third part rises from 1 to 5.
  EXPECT_TRUE(mid->candidates.contains("10.0.5.175"));
  EXPECT_FALSE(mid->candidates.contains("10.0.5.176"));

  // The mapped form spends 96 bits on its fixed prefix: 118 - 96 = 22, the same range as the first
  // case.
  auto mapped = GenerateIp("::ffff:10.0.0.1/118", 1000);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(mapped->gateway, "10.0.0.1");
  EXPECT_EQ(mapped->prefix_len, 22);
}

TEST(GenerateIpTest, RefusesSmallForeignAndMalformedRanges) {
  struct Case {
    const char* range;
    const char* want;
  } cases[] = {
      {"10.0.0.1/24", "ip range is too small, should be at least 1000"},
      {"10.0.3.100/22", "ip range is too small, should be at least 1000"},
      {"10.0.0.1/32", "ip range is too small, should be at least 1000"},
      {"fd00::1/64", "ip_range fd00::1/64 is not an IPv4 range; only IPv4 is supported"},
      {"10.0.0.1", "invalid CIDR address: 10.0.0.1"},
      {"10.0.0.1/33", "invalid CIDR address: 10.0.0.1/33"},
      {"10.0.0.x/22", "invalid CIDR address: 10.0.0.x/22"},
      {"10.0.0.1/", "invalid CIDR address: 10.0.0.1/"},
  };
  for (const auto& c : cases) {
    auto r = GenerateIp(c.range, 1000);
    ASSERT_FALSE(r.has_value()) << c.range;
    EXPECT_EQ(r.error().Message(), c.want) << c.range;
  }
  // An address that ends at a NUL is not an address, in either form.
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL, which the `const char*` field of the table above
  // would cut off. Without them the first text would end as a plain address with no prefix length.
  EXPECT_FALSE(GenerateIp("10.0.0.1\0x/22"sv, 1000).has_value());
  EXPECT_FALSE(GenerateIp("::ffff:10.0.0.1\0x/118"sv, 1000).has_value());
}

TEST(ParseIPv4Test, DottedQuadAndTheMappedForm) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::optional<uint32_t> lenient;  // ParseIPv4
    std::optional<uint32_t> dotted;   // ParseDottedIPv4
  } cases[] = {
      {"10.0.0.1", 0x0a000001, 0x0a000001},
      {"0.0.0.0", 0, 0},
      {"255.255.255.255", 0xffffffff, 0xffffffff},
      {"::ffff:10.0.0.1", 0x0a000001, std::nullopt},
      {"::ffff:a00:1", 0x0a000001, std::nullopt},
      {"::ffff:010.0.0.1", std::nullopt, std::nullopt},
      {"::10.0.0.1", std::nullopt, std::nullopt},  // IPv4-compatible, not mapped
      {"fd00::1", std::nullopt, std::nullopt},
      {"010.0.0.1", std::nullopt, std::nullopt},  // leading zeros
      {"10.0.0.01", std::nullopt, std::nullopt},
      {"10.0.0.0001", std::nullopt, std::nullopt},
      {"10.0.0.256", std::nullopt, std::nullopt},  // out of range
      {"10.0.0.1000", std::nullopt, std::nullopt},
      {"10.0.0.1 ", std::nullopt, std::nullopt},  // trailing junk
      {"10.0.0.1.", std::nullopt, std::nullopt},
      {"10.0.0.1/32", std::nullopt, std::nullopt},
      {"10.0.0.1\0junk"sv, std::nullopt, std::nullopt},
      {"::ffff:10.0.0.1\0junk"sv, std::nullopt, std::nullopt},
      {" 10.0.0.1", std::nullopt, std::nullopt},
      {"10.0.0", std::nullopt, std::nullopt},  // too few parts
      {"10..0.1", std::nullopt, std::nullopt},
      {"+1.0.0.1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown(c.text);
    EXPECT_EQ(ParseIPv4(c.text), c.lenient) << shown;
    EXPECT_EQ(ParseDottedIPv4(c.text), c.dotted) << shown;
  }
}

TEST(DeviceNamesTest, NamesAndTheirInverse) {
  EXPECT_EQ(IpToTap("10.0.0.2"), "tap.0a000002");
  EXPECT_EQ(IpToTap("::ffff:10.0.0.2"), "tap.0a000002");
  EXPECT_EQ(IpToTap("192.168.255.1"), "tap.c0a8ff01");
  // A text that is not IPv4 yields the bare prefix rather than an error, so a caller has to look
  // at the name to notice.
  EXPECT_EQ(IpToTap("fd00::1"), "tap.");
  EXPECT_EQ(IpToVeth("10.0.0.2"), std::make_pair(std::string("hv.0a000002"), std::string("pv.0a000002")));
  EXPECT_EQ(IpToVeth("nonsense"), std::make_pair(std::string("hv."), std::string("pv.")));

  EXPECT_EQ(TapToIp("tap.0a000002"), "10.0.0.2");
  EXPECT_EQ(TapToIp("c0a8ff01"), "192.168.255.1");
  EXPECT_EQ(VethToIp("hv.0a000002"), "10.0.0.2");
  EXPECT_EQ(VethToIp("pv.0a000002"), "10.0.0.2");
  // Each name breaks one rule: seven digits, nine digits, a letter outside a-f, nothing at all,
  // and a sign. The last has the right length, so only the number parsing can refuse it.
  for (const char* bad : {"tap.0a00002", "tap.0a0000020", "tap.0a00zz02", "tap.", "tap.-a000002"}) {
    EXPECT_EQ(TapToIp(bad), "") << bad;
  }
  EXPECT_EQ(VethToIp("hv.0a00"), "");
  // "xx." is not stripped, so eleven characters remain where eight are required.
  EXPECT_EQ(VethToIp("xx.0a000002"), "");
}

TEST(NetaddrTest, MaskPrefixLength) {
  struct Case {
    std::vector<uint8_t> mask;
    int want;
  };
  // The two -1 masks of full length have gaps or ones at the wrong end; the last two have the
  // wrong number of bytes. An all-zero mask is valid and means length 0.
  for (const auto& c : std::vector<Case>{{{255, 255, 255, 0}, 24},
                                         {{255, 255, 252, 0}, 22},
                                         {{0, 0, 0, 0}, 0},
                                         {{255, 255, 255, 255}, 32},
                                         {{255, 0, 255, 0}, -1},
                                         {{0, 0, 0, 255}, -1},
                                         {{255, 255, 255}, -1},
                                         {{}, -1}}) {
    EXPECT_EQ(MaskPrefixLength(c.mask), c.want) << c.mask.size();
  }
}

}  // namespace
}  // namespace corvalod::util
