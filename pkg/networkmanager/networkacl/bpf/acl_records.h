/* Records of the access-control maps, shared by the eBPF object and the daemon. The layouts are
 * fixed: the maps are pinned and outlive the daemon, so every size and offset is checked below.
 * Multi-byte fields are in host order unless marked network order. */
#pragma once

#include <linux/types.h>

#ifdef __cplusplus
#include <cstddef>
#define ACL_STATIC_ASSERT(c, m) static_assert(c, m)
namespace corvalod::networkacl::aclbpf {
#else
#include <stddef.h>
#define ACL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define ACL_INGRESS 1
#define ACL_EGRESS 2
#define ACL_ALLOW 1
#define ACL_DENY 2
#define POLICY_STATEFUL 2
#define POLICY_STATELESS 1
#define RULE_MATCH_PEER_ANY 1
#define MAX_POLICY_RULES 256

#define TCP_TIMEOUT_NS 86400000000000ULL
#define TCP_CLOSING_TIMEOUT_NS 30000000000ULL
#define UDP_TIMEOUT_NS 180000000000ULL
#define ICMP_ECHO_TIMEOUT_NS 30000000000ULL
#define FRAGMENT_TIMEOUT_NS 30000000000ULL

struct policy_v2_rule {
  __u32 peer_ip; /* network order */
  __u32 priority;
  __u16 peer_port_first;
  __u16 peer_port_last;
  __u16 sandbox_port_first;
  __u16 sandbox_port_last;
  __u8 peer_prefix;
  __u8 action;
  __u8 directions;
  __u8 protocol;
  __u8 match_flags;
  __u8 reserved[3];
};

struct policy_v2_value {
  __u64 generation;
  __u32 sandbox_ip; /* network order */
  __u16 rule_count;
  __u8 traffic_enabled;
  __u8 ingress_default;
  __u8 egress_default;
  __u8 dns_enabled;
  __u8 mode;
  __u8 update_barrier;
  __u8 reserved[4];
  struct policy_v2_rule rules[MAX_POLICY_RULES];
};

struct domain_policy_key {
  __u64 generation;
  __u32 ifindex;
  __u32 peer_ip; /* network order */
};

struct domain_policy_rule {
  __u64 expires_at;
  __u32 priority;
  __u16 peer_port_first;
  __u16 peer_port_last;
  __u16 sandbox_port_first;
  __u16 sandbox_port_last;
  __u8 action;
  __u8 protocol;
  __u8 reserved[2];
};

struct domain_policy_value {
  __u16 rule_count;
  __u8 reserved[6];
  struct domain_policy_rule rules[MAX_POLICY_RULES];
};

struct connection_key {
  __u64 generation;
  __u32 ifindex;
  __u32 peer_ip;      /* network order */
  __u16 peer_port;    /* network order */
  __u16 sandbox_port; /* network order */
  __u8 protocol;
  __u8 reserved[3];
};

struct connection_value {
  __u64 expires_at;
  /* Earlier builds kept the end of a domain grant here and ended the connection with it. The
   * datapath writes 0 and reads nothing from it; the field keeps the pinned map's layout. */
  __u64 authorization_expires_at;
};

struct fragment_key {
  __u64 generation;
  __u32 ifindex;
  __u32 source_ip;        /* network order */
  __u32 destination_ip;   /* network order */
  __u16 identification;   /* network order */
  __u8 protocol;
  __u8 direction;
};

struct fragment_value {
  __u64 expires_at;
};

/* The earlier layout, kept only so that its entries can be deleted. */
struct policy_value {
  __u64 generation;
  __u32 sandbox_ip;
  __u8 traffic_enabled;
  __u8 traffic_default;
  __u8 dns_enabled;
  __u8 mode;
};

struct rule_key {
  __u64 generation;
  __u32 ifindex;
  __u32 peer_ip;
  __u16 peer_port;
  __u8 direction;
  __u8 protocol;
  __u16 sandbox_port;
  __u8 match_flags;
  __u8 reserved;
};

ACL_STATIC_ASSERT(sizeof(struct policy_v2_rule) == 24, "policy_v2_rule");
ACL_STATIC_ASSERT(offsetof(struct policy_v2_rule, peer_prefix) == 16, "peer_prefix");
ACL_STATIC_ASSERT(offsetof(struct policy_v2_rule, match_flags) == 20, "match_flags");
ACL_STATIC_ASSERT(sizeof(struct policy_v2_value) == 6168, "policy_v2_value");
ACL_STATIC_ASSERT(offsetof(struct policy_v2_value, rule_count) == 12, "rule_count");
ACL_STATIC_ASSERT(offsetof(struct policy_v2_value, update_barrier) == 19, "update_barrier");
ACL_STATIC_ASSERT(offsetof(struct policy_v2_value, rules) == 24, "rules");
ACL_STATIC_ASSERT(sizeof(struct domain_policy_key) == 16, "domain_policy_key");
ACL_STATIC_ASSERT(offsetof(struct domain_policy_key, peer_ip) == 12, "domain peer_ip");
ACL_STATIC_ASSERT(sizeof(struct domain_policy_rule) == 24, "domain_policy_rule");
ACL_STATIC_ASSERT(offsetof(struct domain_policy_rule, action) == 20, "domain action");
ACL_STATIC_ASSERT(sizeof(struct domain_policy_value) == 6152, "domain_policy_value");
ACL_STATIC_ASSERT(offsetof(struct domain_policy_value, rules) == 8, "domain rules");
ACL_STATIC_ASSERT(sizeof(struct connection_key) == 24, "connection_key");
ACL_STATIC_ASSERT(offsetof(struct connection_key, protocol) == 20, "connection protocol");
ACL_STATIC_ASSERT(sizeof(struct connection_value) == 16, "connection_value");
ACL_STATIC_ASSERT(sizeof(struct fragment_key) == 24, "fragment_key");
ACL_STATIC_ASSERT(offsetof(struct fragment_key, identification) == 20, "identification");
ACL_STATIC_ASSERT(offsetof(struct fragment_key, direction) == 23, "fragment direction");
ACL_STATIC_ASSERT(sizeof(struct fragment_value) == 8, "fragment_value");
ACL_STATIC_ASSERT(sizeof(struct policy_value) == 16, "policy_value");
ACL_STATIC_ASSERT(sizeof(struct rule_key) == 24, "rule_key");
ACL_STATIC_ASSERT(offsetof(struct rule_key, match_flags) == 22, "rule_key match_flags");

#ifdef __cplusplus
}  // namespace corvalod::networkacl::aclbpf
#endif
