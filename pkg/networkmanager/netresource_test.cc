/*
 * Tests of the lease text in both directions: the exact bytes for a full record, the rules for
 * empty fields, escapes, address spelling and the inputs that must be refused. Most cases start
 * from the record PooledTap builds and change only the fields under test, so altering that record
 * means altering kPooledText with it.
 */
#include "pkg/networkmanager/netresource.h"

#include <gtest/gtest.h>

namespace corvalod::networkmanager {
namespace {

// Flags 19 is 16 + 2 + 1: multicast, broadcast and up. The namespace path and lifecycle stay
// empty, so their keys must be missing from kPooledText.
NetResource PooledTap() {
  NetResource r;
  r.SchemaVersion = NetResourceSchemaVersion;
  r.EndpointType = "tap";
  r.GuestMAC = {0x02, 0xfc, 0x0a, 0x00, 0x00, 0x02};
  r.Interface = HostInterface{.Index = 17,
                              .MTU = 1500,
                              .Name = "tap.0a000002",
                              .HardwareAddr = {0x02, 0x3f, 0xe1, 0xbd, 0x13, 0xb8},
                              .Flags = 19};
  r.Ip = "10.0.0.2";
  r.Mask = {0xff, 0xff, 0xfc, 0x00};
  r.Gateway = "10.0.0.1";
  r.Type = "bridge";
  return r;
}

// The mask ff ff fc 00 shows the padding: the first three bytes give "///8" and the single byte
// left over gives "AA==".
constexpr char kPooledText[] =
    R"({"schemaVersion":1,"endpointType":"tap","guestMAC":"AvwKAAAC",)"
    R"("interface":{"Index":17,"MTU":1500,"Name":"tap.0a000002","HardwareAddr":"Aj/hvRO4","Flags":19},)"
    R"("ip":"10.0.0.2","mask":"///8AA==","gateway":"10.0.0.1","type":"bridge"})";

// Encoding and decoding are each checked against a fixed value, as a round trip alone would pass
// if both made the same mistake.
TEST(NetResourceTest, PooledLeaseHasExactTextAndRoundTrips) {
  EXPECT_EQ(PooledTap().ToString(), kPooledText);

  auto decoded = NewNetResource(kPooledText);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(*decoded, PooledTap());
  EXPECT_EQ(decoded->ToString(), kPooledText);
}

TEST(NetResourceTest, EmptyFieldsFollowTheirOmissionRules) {
  // Omittable fields vanish; the others are written as null or "" so a reader sees the key.
  EXPECT_EQ(NetResource{}.ToString(),
            R"({"interface":null,"ip":"","mask":null,"gateway":"","type":""})");

  NetResource runc = PooledTap();
  runc.EndpointType = "veth";
  runc.Interface->Name = "pv.0a000002";
  // An empty hardware address is written as null, not left out, unlike an empty guest MAC.
  runc.Interface->HardwareAddr.clear();
  runc.NetNSPath = "/run/netns/sbox-1";
  runc.Lifecycle = "ephemeral";
  std::string text = runc.ToString();
  EXPECT_NE(text.find(R"("HardwareAddr":null,)"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with(R"("type":"bridge","netnsPath":"/run/netns/sbox-1","lifecycle":"ephemeral"})"))
      << text;
  auto back = NewNetResource(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ToString(), text);
}

TEST(NetResourceTest, TextsWithEscapesRoundTripByteForByte) {
  // Escaped forms an earlier encoder wrote must come back unchanged, or the pool would no longer
  // recognise the lease.
  const std::string text =
      R"({"interface":{"Index":1,"MTU":0,"Name":"a\u003cb\u0026c\u003e\u2028\"\\\n","HardwareAddr":null,"Flags":0},)"
      R"("ip":"fd00::1","mask":null,"gateway":"","type":"br\u0001"})";
  auto r = NewNetResource(text);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Interface->Name, "a<b&c>\u2028\"\\\n");
  EXPECT_EQ(r->ToString(), text);
}

TEST(NetResourceTest, InvalidUtf8IsReplacedNotFatal) {
  NetResource r = PooledTap();
  r.NetNSPath = std::string("/run/netns/\xff\xfe", 13);
  std::string text = r.ToString();
  EXPECT_NE(text.find(R"("netnsPath":"/run/netns/\ufffd\ufffd")"), std::string::npos) << text;
  EXPECT_TRUE(NewNetResource(text).has_value());
}

TEST(NetResourceTest, AddressesAreCanonicalised) {
  auto r = NewNetResource(
      R"({"ip":"::ffff:10.0.0.9","gateway":"FD00:0::1","mask":null,"type":"bridge"})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Ip, "10.0.0.9");
  EXPECT_EQ(r->Gateway, "fd00::1");

  NetResource bad = PooledTap();
  // Members are plain strings, so a bad address is noticed only on encoding, which then gives the
  // empty text.
  bad.Ip = "10.0.0.300";
  EXPECT_EQ(bad.ToString(), "");
}

TEST(NetResourceTest, RefusesMalformedTexts) {
  // The first two fail in the parser. The others are valid JSON refused later: an octet above 255,
  // a number as address, Base64 with missing padding, data after padding or a foreign character, a
  // version that is a string or a fraction, a negative unsigned value, and arrays where objects
  // belong.
  const char* cases[] = {
      "",
      "not json",
      R"({"ip":"10.0.0.256"})",
      R"({"ip":5})",
      R"({"mask":"///8AA="})",
      R"({"mask":"///8A==A"})",
      R"({"guestMAC":"Av*KAAAC"})",
      R"({"schemaVersion":"1"})",
      R"({"schemaVersion":1.5})",
      R"({"interface":{"Flags":-1}})",
      R"({"interface":[]})",
      R"([])",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(NewNetResource(text).has_value()) << text;
  }
}

TEST(NetResourceTest, GuestHardwareAddrFallsBackToTheHostInterface) {
  NetResource r = PooledTap();
  EXPECT_EQ(r.GuestHardwareAddr(), (std::vector<uint8_t>{0x02, 0xfc, 0x0a, 0x00, 0x00, 0x02}));
  // Takes the sources away one by one: without a guest MAC the host interface's address is used,
  // and without an interface the result is empty.
  r.GuestMAC.clear();
  EXPECT_EQ(r.GuestHardwareAddr(), r.Interface->HardwareAddr);
  r.Interface.reset();
  EXPECT_TRUE(r.GuestHardwareAddr().empty());
}

TEST(NetResourceTest, FromStringReplacesTheWholeRecord) {
  NetResource r = PooledTap();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the decode
  // succeeded.
  ASSERT_FALSE(r.FromString(R"({"ip":"10.0.0.3","type":"bridge"})"));
  EXPECT_EQ(r.Ip, "10.0.0.3");
  EXPECT_FALSE(r.Interface.has_value());
  EXPECT_TRUE(r.GuestMAC.empty());
  EXPECT_TRUE(r.FromString("{").operator bool());
  EXPECT_EQ(r.Ip, "10.0.0.3");  // a failed decode leaves the record as it was
}

}  // namespace
}  // namespace corvalod::networkmanager
