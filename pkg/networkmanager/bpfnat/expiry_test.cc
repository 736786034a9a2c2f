#include <arpa/inet.h>
#include <bpf/bpf.h>

#include <cstring>

#include <gtest/gtest.h>

#include "pkg/networkmanager/bpfnat/control.h"
#include "pkg/networkmanager/bpfnat/datapath_test_support.h"
#include "test/support/isolation.h"

namespace corvalod::networkmanager::bpfnat {
namespace {

using testing::Addr;
using testing::Tuple;

// Expiry over the legacy object's own maps, seeded with pairs last used some seconds ago.
TEST(ControlRootTest, CollectExpiredRemovesIdlePairs) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    auto d = testing::LoadDatapath("userspace");
    ASSERT_TRUE(d);
    const int fd = MapFd(d->objects.SNATMappings);
    const uint32_t now = 100000;
    uint16_t next_port = 1000;
    // Seeds a source-NAT pair (forward stamped) or a forwarded pair and returns the stamped key.
    auto seed = [&](uint8_t protocol, int32_t status, int32_t type, uint32_t age) {
      const uint16_t port = next_port++;
      ipv4_nat_entry_legacy fwd{}, rev{};
      ipv4_ct_tuple fwd_key, rev_key;
      if (type == NAT_TYPE_SNAT) {
        fwd_key = Tuple("198.51.100.7", "10.0.0.5", 443, port, protocol, NAT_DIR_EGRESS);
        fwd.to_saddr = Addr("203.0.113.10");
        fwd.to_sport = htons(static_cast<uint16_t>(port + 60000));
        rev_key = reverseTuple(fwd_key, fwd);
        rev.to_daddr = fwd_key.saddr;
        rev.to_dport = fwd_key.sport;
      } else {
        fwd_key = Tuple("203.0.113.10", "192.0.2.9", 8080, port, protocol, NAT_DIR_INGRESS);
        fwd.to_daddr = Addr("10.0.0.5");
        fwd.to_dport = htons(80);
        rev_key = Tuple("192.0.2.9", "10.0.0.5", port, 80, protocol, NAT_DIR_EGRESS);
        rev.to_saddr = fwd_key.daddr;
        rev.to_sport = fwd_key.dport;
      }
      fwd.type = rev.type = type;
      fwd.status = status;
      fwd.last_access_time = now - age;
      EXPECT_EQ(bpf_map_update_elem(fd, &fwd_key, &fwd, BPF_NOEXIST), 0);
      EXPECT_EQ(bpf_map_update_elem(fd, &rev_key, &rev, BPF_NOEXIST), 0);
      // The stamped entry's partner is the key reverseTuple names.
      const ipv4_ct_tuple named = reverseTuple(fwd_key, fwd);
      EXPECT_EQ(std::memcmp(&named, &rev_key, sizeof(rev_key)), 0);
      return std::make_pair(fwd_key, rev_key);
    };
    auto present = [&](const ipv4_ct_tuple& k) {
      ipv4_nat_entry_legacy v{};
      return bpf_map_lookup_elem(fd, &k, &v) == 0;
    };
    struct Case {
      const char* name;
      uint8_t protocol;
      int32_t status, type;
      uint32_t age;
      bool stays;
      std::pair<ipv4_ct_tuple, ipv4_ct_tuple> keys{};
    };
    std::vector<Case> cases = {
        {"established 21599 s", 6, CT_ESTABLISH, NAT_TYPE_SNAT, 21599, true},
        {"established 21600 s", 6, CT_ESTABLISH, NAT_TYPE_SNAT, 21600, false},
        {"udp 59 s", 17, 0, NAT_TYPE_SNAT, 59, true},
        {"udp 60 s", 17, 0, NAT_TYPE_SNAT, 60, false},
        {"closing 9 s", 6, CT_CLOSE, NAT_TYPE_SNAT, 9, true},
        {"closing 10 s", 6, CT_CLOSE, NAT_TYPE_SNAT, 10, false},
        {"syn 60 s", 6, CT_CREATE, NAT_TYPE_SNAT, 60, false},
        {"forwarded tcp 21599 s", 6, CT_UNUSE, NAT_TYPE_DNAT, 21599, true},
        {"forwarded tcp 21600 s", 6, CT_UNUSE, NAT_TYPE_DNAT, 21600, false},
        {"forwarded udp 60 s", 17, 0, NAT_TYPE_DNAT, 60, false},
    };
    for (auto& c : cases) c.keys = seed(c.protocol, c.status, c.type, c.age);
    ASSERT_FALSE(collectExpired(fd, MapFd(d->objects.SNATConfig), now));
    for (const auto& c : cases) {
      EXPECT_EQ(present(c.keys.first), c.stays) << c.name;
      EXPECT_EQ(present(c.keys.second), c.stays) << c.name << " (partner)";
    }
    EXPECT_EQ(testing::CountMappings(*d), 8u);

    // With the override at 300 a UDP pair stays until 300 s; a closing TCP pair still goes at 10 s.
    testing::PutConfig(*d, SNAT_CONFIG_TIMEOUT, 300);
    auto udp299 = seed(17, 0, NAT_TYPE_SNAT, 299);
    auto udp300 = seed(17, 0, NAT_TYPE_SNAT, 300);
    auto closing = seed(6, CT_CLOSE, NAT_TYPE_SNAT, 10);
    ASSERT_FALSE(collectExpired(fd, MapFd(d->objects.SNATConfig), now));
    EXPECT_TRUE(present(udp299.first) && present(udp299.second));
    EXPECT_FALSE(present(udp300.first) || present(udp300.second));
    EXPECT_FALSE(present(closing.first) || present(closing.second));
    // Of the pairs the first pass kept, the established and the forwarded TCP one (21599 s) go
    // under the override too: udp 59 s, closing 9 s and udp 299 s are left.
    EXPECT_EQ(testing::CountMappings(*d), 6u);
  });
}

// The sweep of the timer object's map: only a timed entry that carries an expiry second (its pair
// has no timer) is judged, and its pair goes once that second is reached, partner first.
TEST(ControlRootTest, CollectUnarmedRemovesPairsWithoutTimerByTheirExpiry) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    auto d = testing::LoadDatapath("bpf_timer");
    ASSERT_TRUE(d);
    const int fd = MapFd(d->objects.SNATMappings);
    const uint32_t now = 100000;
    uint16_t next_port = 1000;
    // A source-NAT pair (timed: the forward entry) or a forwarded pair (timed: the reverse entry).
    auto seed = [&](int32_t type, uint64_t expiry) {
      const uint16_t port = next_port++;
      ipv4_nat_entry_timer timed{}, other{};
      ipv4_ct_tuple timed_key, other_key;
      if (type == NAT_TYPE_SNAT) {
        timed_key = Tuple("198.51.100.7", "10.0.0.5", 443, port, 17, NAT_DIR_EGRESS);
        timed.to_saddr = Addr("203.0.113.10");
        timed.to_sport = htons(static_cast<uint16_t>(port + 60000));
        other_key = Tuple("203.0.113.10", "198.51.100.7", static_cast<uint16_t>(port + 60000), 443, 17,
                          NAT_DIR_INGRESS);
        other.to_daddr = timed_key.saddr;
        other.to_dport = timed_key.sport;
      } else {
        other_key = Tuple("203.0.113.10", "192.0.2.9", 8080, port, 17, NAT_DIR_INGRESS);
        other.to_daddr = Addr("10.0.0.5");
        other.to_dport = htons(80);
        timed_key = Tuple("192.0.2.9", "10.0.0.5", port, 80, 17, NAT_DIR_EGRESS);
        timed.to_saddr = other_key.daddr;
        timed.to_sport = other_key.dport;
      }
      timed.type = other.type = type;
      timed.common.pad1 = expiry;
      EXPECT_EQ(bpf_map_update_elem(fd, &timed_key, &timed, BPF_NOEXIST), 0);
      EXPECT_EQ(bpf_map_update_elem(fd, &other_key, &other, BPF_NOEXIST), 0);
      return std::make_pair(timed_key, other_key);
    };
    auto present = [&](const ipv4_ct_tuple& k) {
      ipv4_nat_entry_timer v{};
      return bpf_map_lookup_elem(fd, &k, &v) == 0;
    };
    struct Case {
      const char* name;
      int32_t type;
      uint64_t expiry;
      bool stays;
      std::pair<ipv4_ct_tuple, ipv4_ct_tuple> keys{};
    };
    std::vector<Case> cases = {
        {"snat with a timer", NAT_TYPE_SNAT, 0, true},
        {"snat due in 1 s", NAT_TYPE_SNAT, now + 1, true},
        {"snat due now", NAT_TYPE_SNAT, now, false},
        {"snat overdue", NAT_TYPE_SNAT, now - 3600, false},
        {"forwarded with a timer", NAT_TYPE_DNAT, 0, true},
        {"forwarded due in 1 s", NAT_TYPE_DNAT, now + 1, true},
        {"forwarded due now", NAT_TYPE_DNAT, now, false},
    };
    for (auto& c : cases) c.keys = seed(c.type, c.expiry);
    ASSERT_FALSE(collectUnarmed(fd, now));
    for (const auto& c : cases) {
      EXPECT_EQ(present(c.keys.first), c.stays) << c.name;
      EXPECT_EQ(present(c.keys.second), c.stays) << c.name << " (partner)";
    }
    EXPECT_EQ(testing::CountMappings(*d), 8u);
  });
}

}  // namespace
}  // namespace corvalod::networkmanager::bpfnat
