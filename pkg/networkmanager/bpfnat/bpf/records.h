/* The records of the bpfnat maps, shared by the datapath programs (compiled by clang for the BPF
 * target) and the daemon's control plane (C++). Both sides must agree on every byte, so each size
 * and offset is asserted here, where a change to one side breaks the build of both.
 *
 * The mapping value differs between the two compiled variants: the legacy object stamps the last
 * packet's boot-clock second into it, the timer object carries a kernel timer instead. The BPF
 * build picks one with BPFNAT_TIMER; C++ sees both, as ipv4_nat_entry_legacy and
 * ipv4_nat_entry_timer. */
#pragma once

#include <linux/bpf.h>
#include <linux/types.h>

#ifdef __cplusplus
#define BPFNAT_ASSERT(cond, what) static_assert(cond, what)
#else
#define BPFNAT_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#define BPFNAT_OFFSET(type, field) __builtin_offsetof(type, field)

/* Values of ipv4_ct_tuple.flags: the direction of the step that built the tuple. */
#define NAT_DIR_EGRESS 0
#define NAT_DIR_INGRESS 1
#define TUPLE_F_IN 1

#define NAT_TYPE_SNAT 0
#define NAT_TYPE_DNAT 1

/* TCP status of a source-NAT forward entry. */
#define CT_UNUSE 0
#define CT_CREATE 1
#define CT_ESTABLISH 2
#define CT_CLOSE 3

/* nat_fragment_key.stage: the step that recorded a first fragment. */
#define NAT_FRAGMENT_SNAT_EGRESS 1
#define NAT_FRAGMENT_SNAT_INGRESS 2
#define NAT_FRAGMENT_DNAT_INGRESS 3
#define NAT_FRAGMENT_DNAT_EGRESS 4

/* SNAT_CONFIG_MAP keys. */
#define SNAT_CONFIG_TIMEOUT 0
#define SNAT_CONFIG_PORT_MIN 1
#define SNAT_CONFIG_PORT_MAX 2

#define SNAT_MAPPING_MAX_ENTRIES 415744
#define EGRESS_POLICY_MAX_ENTRIES 1024
#define DNAT_RULES_MAX_ENTRIES 1024
#define SNAT_CONFIG_MAX_ENTRIES 32
#define POD_PORT_MAX_ENTRIES 256
#define LOCAL_REDIRECT_MAX_ENTRIES 1
#define NAT_FRAGMENT_MAX_ENTRIES 65536

/* Addresses and ports in network byte order. */
struct ipv4_ct_tuple {
  __be32 daddr;
  __be32 saddr;
  __be16 dport;
  __be16 sport;
  __u8 nexthdr;
  __u8 flags;
  __u16 pad;
};

/* Zero, except pad1 of the timer object's timed entry (flags 0) while its pair has no armed
 * timer: the boot-clock second at which the pair expires, for the daemon's sweep. */
struct nat_entry {
  __u64 created;
  __u64 host_local;
  __u64 pad1;
  __u64 pad2;
};

/* The address and port a translation writes: the new source for a source rewrite, the new
 * destination for a destination rewrite. */
#define BPFNAT_NAT_ENTRY(name, expiry, tail) \
  struct name {                              \
    struct nat_entry common;                 \
    union {                                  \
      __be32 to_saddr;                       \
      __be32 to_daddr;                       \
    };                                       \
    union {                                  \
      __be16 to_sport;                       \
      __be16 to_dport;                       \
    };                                       \
    __u16 target_pad;                        \
    expiry;                                  \
    __s32 status;                            \
    __s32 type;                              \
    tail                                     \
  }

#if defined(__cplusplus)
BPFNAT_NAT_ENTRY(ipv4_nat_entry_legacy, __u32 last_access_time, __u32 pad;);
BPFNAT_NAT_ENTRY(ipv4_nat_entry_timer, struct bpf_timer timer, );
#elif defined(BPFNAT_TIMER)
BPFNAT_NAT_ENTRY(ipv4_nat_entry, struct bpf_timer timer, );
#else
BPFNAT_NAT_ENTRY(ipv4_nat_entry, __u32 last_access_time, __u32 pad;);
#endif

/* An LPM key: prefixlen counts the bits of saddr, then daddr, that must match. */
struct egress_gw_policy_key {
  __u32 prefixlen;
  __be32 saddr;
  __be32 daddr;
};

struct egress_gw_policy_entry {
  __be32 egress_ip;
};

struct dnat_rules_key {
  __be16 dport;
  __u8 protocol;
  __u8 pad;
};

struct dnat_rules_entry {
  __be32 daddr;
  __be16 dport;
  __u16 pad;
};

struct nat_fragment_key {
  __be32 saddr;
  __be32 daddr;
  __be16 id;
  __u8 protocol;
  __u8 stage;
};

struct nat_fragment_entry {
  __be32 to_saddr;
  __be32 to_daddr;
  __u64 expires_at; /* monotonic clock, nanoseconds */
};

BPFNAT_ASSERT(sizeof(struct ipv4_ct_tuple) == 16, "ipv4_ct_tuple size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_ct_tuple, daddr) == 0, "ipv4_ct_tuple.daddr");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_ct_tuple, saddr) == 4, "ipv4_ct_tuple.saddr");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_ct_tuple, dport) == 8, "ipv4_ct_tuple.dport");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_ct_tuple, sport) == 10, "ipv4_ct_tuple.sport");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_ct_tuple, nexthdr) == 12, "ipv4_ct_tuple.nexthdr");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_ct_tuple, flags) == 13, "ipv4_ct_tuple.flags");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_ct_tuple, pad) == 14, "ipv4_ct_tuple.pad");
BPFNAT_ASSERT(sizeof(struct nat_entry) == 32, "nat_entry size");
BPFNAT_ASSERT(sizeof(struct bpf_timer) == 16, "bpf_timer size");

#if defined(__cplusplus)
#define BPFNAT_ASSERT_COMMON(t)                                                   \
  BPFNAT_ASSERT(BPFNAT_OFFSET(struct t, common) == 0, #t ".common");              \
  BPFNAT_ASSERT(BPFNAT_OFFSET(struct t, to_saddr) == 32, #t ".to_saddr");         \
  BPFNAT_ASSERT(BPFNAT_OFFSET(struct t, to_daddr) == 32, #t ".to_daddr");         \
  BPFNAT_ASSERT(BPFNAT_OFFSET(struct t, to_sport) == 36, #t ".to_sport");         \
  BPFNAT_ASSERT(BPFNAT_OFFSET(struct t, to_dport) == 36, #t ".to_dport")
BPFNAT_ASSERT_COMMON(ipv4_nat_entry_legacy);
BPFNAT_ASSERT_COMMON(ipv4_nat_entry_timer);
BPFNAT_ASSERT(sizeof(struct ipv4_nat_entry_legacy) == 56, "legacy ipv4_nat_entry size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry_legacy, last_access_time) == 40, "last_access_time");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry_legacy, status) == 44, "legacy status");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry_legacy, type) == 48, "legacy type");
BPFNAT_ASSERT(sizeof(struct ipv4_nat_entry_timer) == 64, "timer ipv4_nat_entry size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry_timer, timer) == 40, "timer");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry_timer, status) == 56, "timer status");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry_timer, type) == 60, "timer type");
#elif defined(BPFNAT_TIMER)
BPFNAT_ASSERT(sizeof(struct ipv4_nat_entry) == 64, "timer ipv4_nat_entry size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, to_saddr) == 32, "to_saddr");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, to_sport) == 36, "to_sport");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, timer) == 40, "timer");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, status) == 56, "status");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, type) == 60, "type");
#else
BPFNAT_ASSERT(sizeof(struct ipv4_nat_entry) == 56, "legacy ipv4_nat_entry size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, to_saddr) == 32, "to_saddr");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, to_sport) == 36, "to_sport");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, last_access_time) == 40, "last_access_time");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, status) == 44, "status");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct ipv4_nat_entry, type) == 48, "type");
#endif

BPFNAT_ASSERT(sizeof(struct egress_gw_policy_key) == 12, "egress_gw_policy_key size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct egress_gw_policy_key, saddr) == 4, "egress_gw_policy_key.saddr");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct egress_gw_policy_key, daddr) == 8, "egress_gw_policy_key.daddr");
BPFNAT_ASSERT(sizeof(struct egress_gw_policy_entry) == 4, "egress_gw_policy_entry size");
BPFNAT_ASSERT(sizeof(struct dnat_rules_key) == 4, "dnat_rules_key size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct dnat_rules_key, protocol) == 2, "dnat_rules_key.protocol");
BPFNAT_ASSERT(sizeof(struct dnat_rules_entry) == 8, "dnat_rules_entry size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct dnat_rules_entry, dport) == 4, "dnat_rules_entry.dport");
BPFNAT_ASSERT(sizeof(struct nat_fragment_key) == 12, "nat_fragment_key size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct nat_fragment_key, id) == 8, "nat_fragment_key.id");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct nat_fragment_key, protocol) == 10, "nat_fragment_key.protocol");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct nat_fragment_key, stage) == 11, "nat_fragment_key.stage");
BPFNAT_ASSERT(sizeof(struct nat_fragment_entry) == 16, "nat_fragment_entry size");
BPFNAT_ASSERT(BPFNAT_OFFSET(struct nat_fragment_entry, expires_at) == 8, "nat_fragment_entry.expires_at");
