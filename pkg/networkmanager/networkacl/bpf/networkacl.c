/* The access-control datapath: two classifier programs on a sandbox's host-side interface that
 * pass or drop each frame by the interface's policy record, the connection and fragment tables
 * and the DNS-derived domain records. Nothing is rewritten. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "acl_records.h"

/* Each frame goes through one shared function that settles it at the first stage able to:
   interface record, frame and address checks, fragment table, DNS, connection table, then the
   rules. The rule stage weighs static rules and, for traffic leaving the sandbox, domain rules in
   one running decision, and falls back to the direction's default. An admitted opening packet may
   write a connection entry, and an admitted first fragment a fragment entry, which let later
   packets pass without the rules. Domain, connection and fragment keys carry the policy's
   generation, so a new generation finds none of the old entries. */
char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u32);
  __type(value, struct policy_v2_value);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} POLICY_V2_MAP SEC(".maps");

/* A value takes 6152 bytes, so preallocating all 262144 entries would hold about 1.6 GB; without
   preallocation memory is taken as entries are inserted. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 262144);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct domain_policy_key);
  __type(value, struct domain_policy_value);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} DOMAIN_V2_MAP SEC(".maps");

/* When full, an LRU table evicts old entries instead of refusing new ones. A connection that loses
   its entry is judged by the rules again. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 131072);
  __type(key, struct connection_key);
  __type(value, struct connection_value);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} CONN_V2_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct fragment_key);
  __type(value, struct fragment_value);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} FRAGMENT_MAP SEC(".maps");

/* Slot 0 holds the bridge address in network order, as it is compared with the packet's address
   unconverted. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} CONFIG_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u32);
  __type(value, struct policy_value);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} POLICY_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct rule_key);
  __type(value, __u8);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} RULE_MAP SEC(".maps");

#define PROTOCOL_ICMP 1
#define PROTOCOL_TCP 6
#define PROTOCOL_UDP 17
#define IPV4_FRAGMENT_OFFSET_MASK 0x1FFF
#define IPV4_MORE_FRAGMENTS 0x2000
#define ETH_TYPE_OFF 12

/* While matched is 0, priority means nothing and the first matching rule is taken whatever its
   priority. */
struct decision {
  __u32 priority;
  __u8 matched;
  __u8 action;
};

struct static_rule_context {
  struct policy_v2_value *policy;
  struct decision decision;
  __u32 peer_ip;
  __u16 peer_port;
  __u16 sandbox_port;
  __u8 direction;
  __u8 protocol;
};

struct domain_rule_context {
  struct domain_policy_value *domain;
  struct decision decision;
  __u64 now;
  __u16 peer_port;
  __u16 sandbox_port;
  __u8 protocol;
};

/* The highest priority wins and deny wins a tie, so the order of the rules does not matter: allow
   10 then deny 10 gives deny, and a later allow 20 turns it to allow. */
static __always_inline void consider_action(struct decision *d, __u8 action, __u32 priority) {
  if (!d->matched || priority > d->priority || (priority == d->priority && action == ACL_DENY)) {
    d->matched = 1;
    d->priority = priority;
    d->action = action;
  }
}

/* Both addresses come in network order and are swapped so that the mask covers their leading bits:
   prefix 24 gives 0xFFFFFF00. Prefix 0 must return before the shift, since shifting 32 bits by 32
   is undefined. */
static __always_inline int cidr_matches(__u32 address, __u32 network, __u8 prefix) {
  if (prefix >= 32) return address == network;
  if (prefix == 0) return 1;
  __u32 mask = 0xFFFFFFFFu << (32 - prefix);
  return (bpf_ntohl(address) & mask) == (bpf_ntohl(network) & mask);
}

/* Ports are in host order. A first port of 0 means any port and last is then ignored; port 0
   itself matches only such a rule. */
static __always_inline int port_matches(__u16 port, __u16 first, __u16 last) {
  return first == 0 || (first <= port && port <= last);
}

/* The index narrowed to 8 bits where the verifier sees it, so that it always lies in the array. */
static __always_inline __u32 rule_index(__u32 index) {
  /* The mask is in assembly because the compiler may drop an ordinary one as redundant after the
     caller's bound check. It fits only while MAX_POLICY_RULES is 256. */
  asm volatile("%0 &= 0xff" : "+r"(index));
  return index;
}

/* Callback of bpf_loop: returning 1 ends the loop once the rules are used up, 0 moves on to the
   next rule. A match does not end it, since a later rule may have a higher priority. */
static long inspect_static_rule(__u32 index, void *data) {
  struct static_rule_context *ctx = data;
  struct policy_v2_value *policy = ctx->policy;
  if (index >= MAX_POLICY_RULES || index >= policy->rule_count) return 1;
  struct policy_v2_rule *rule = &policy->rules[rule_index(index)];
  /* The directions are bits, so a rule with 3 applies both ways. */
  if (!(rule->directions & ctx->direction)) return 0;
  if (rule->protocol != 0 && rule->protocol != ctx->protocol) return 0;
  if (!(rule->match_flags & RULE_MATCH_PEER_ANY) &&
      !cidr_matches(ctx->peer_ip, rule->peer_ip, rule->peer_prefix))
    return 0;
  if (!port_matches(ctx->peer_port, rule->peer_port_first, rule->peer_port_last) ||
      !port_matches(ctx->sandbox_port, rule->sandbox_port_first, rule->sandbox_port_last))
    return 0;
  consider_action(&ctx->decision, rule->action, rule->priority);
  return 0;
}

/* Neither address nor direction is tested here: the record was found by peer address, and the
   caller looks it up for egress only. */
static long inspect_domain_rule(__u32 index, void *data) {
  struct domain_rule_context *ctx = data;
  struct domain_policy_value *domain = ctx->domain;
  if (index >= MAX_POLICY_RULES || index >= domain->rule_count) return 1;
  struct domain_policy_rule *rule = &domain->rules[rule_index(index)];
  /* The end is compared with bpf_ktime_get_ns, which counts from boot, so it must be stored on
     that clock and not as Unix time. A rule still holds at the very nanosecond of its end. */
  if (rule->expires_at == 0 || rule->expires_at < ctx->now) return 0;
  if (rule->protocol != 0 && rule->protocol != ctx->protocol) return 0;
  if (!port_matches(ctx->peer_port, rule->peer_port_first, rule->peer_port_last) ||
      !port_matches(ctx->sandbox_port, rule->sandbox_port_first, rule->sandbox_port_last))
    return 0;
  consider_action(&ctx->decision, rule->action, rule->priority);
  return 0;
}

static __always_inline void rule_action(struct policy_v2_value *policy, __u32 ifindex,
                                        __u8 direction, __u64 now, __u32 peer_ip,
                                        __u16 peer_port, __u16 sandbox_port, __u8 protocol,
                                        struct decision *out) {
  /* Members not named here start at zero, so the decision begins unmatched. */
  struct static_rule_context sctx = {
      .policy = policy,
      .peer_ip = peer_ip,
      .peer_port = peer_port,
      .sandbox_port = sandbox_port,
      .direction = direction,
      .protocol = protocol,
  };
  bpf_loop(MAX_POLICY_RULES, inspect_static_rule, &sctx, 0);
  struct decision d = sctx.decision;
  if (direction == ACL_EGRESS) {
    struct domain_policy_key dkey = {
        .generation = policy->generation, .ifindex = ifindex, .peer_ip = peer_ip};
    struct domain_policy_value *domain = bpf_map_lookup_elem(&DOMAIN_V2_MAP, &dkey);
    if (domain) {
      /* The domain pass starts from the static result, so both kinds compete by priority: a static
         deny at 20 outlasts a domain allow at 10. */
      struct domain_rule_context dctx = {
          .domain = domain,
          .decision = d,
          .now = now,
          .peer_port = peer_port,
          .sandbox_port = sandbox_port,
          .protocol = protocol,
      };
      bpf_loop(MAX_POLICY_RULES, inspect_domain_rule, &dctx, 0);
      d = dctx.decision;
    }
  }
  /* With no match only the action is filled in; the caller drops on any value other than
     ACL_ALLOW. */
  if (!d.matched) {
    d.action = direction == ACL_EGRESS ? policy->egress_default : policy->ingress_default;
  }
  *out = d;
}

/* The later fragments of an admitted first one pass for the fragment timeout, or until the end
 * of the connection that carried it (`until`, 0 for none) if that comes first. */
static __always_inline void record_fragment(int first_fragment, struct fragment_key *fkey,
                                            __u64 now, __u64 until) {
  if (!first_fragment) return;
  __u64 expires_at = now + FRAGMENT_TIMEOUT_NS;
  if (until != 0 && until < expires_at) expires_at = until;
  struct fragment_value fv = {.expires_at = expires_at};
  bpf_map_update_elem(&FRAGMENT_MAP, fkey, &fv, BPF_ANY);
}

struct ipv4_hdr {
  __u8 ver_ihl;
  __u8 tos;
  __u16 tot_len;
  __u16 id;
  __u16 frag_off;
  __u8 ttl;
  __u8 protocol;
  __u16 check;
  __u32 saddr;
  __u32 daddr;
};

/* Returns the verdict for one frame; direction is seen from the sandbox. Every path that admits a
   first fragment must call record_fragment, because later fragments are judged by that table
   alone. */
static __always_inline int enforce(struct __sk_buff *skb, __u8 direction) {
  __u32 ifindex = skb->ifindex;
  struct policy_v2_value *policy = bpf_map_lookup_elem(&POLICY_V2_MAP, &ifindex);
  __u64 now = bpf_ktime_get_ns();
  /* An interface with no record, or with both switches off, is not filtered at all. */
  if (!policy || (!policy->traffic_enabled && !policy->dns_enabled)) return TC_ACT_OK;

  if (skb->len < ETH_HLEN) return TC_ACT_SHOT;
  __u16 eth_type;
  if (bpf_skb_load_bytes(skb, ETH_TYPE_OFF, &eth_type, sizeof(eth_type)) < 0) return TC_ACT_SHOT;
  eth_type = bpf_ntohs(eth_type);
  /* ARP is let through ahead of the barrier, so address resolution keeps working while the barrier
     is up. */
  if (eth_type == ETH_P_ARP) return TC_ACT_OK;
  /* The barrier also stops packets of recorded connections, so it has to come before any table
     lookup. */
  if (policy->update_barrier) return TC_ACT_SHOT;
  if (eth_type != ETH_P_IP) return TC_ACT_SHOT;

  struct ipv4_hdr ip;
  if (bpf_skb_load_bytes(skb, ETH_HLEN, &ip, sizeof(ip)) < 0) return TC_ACT_SHOT;
  __u32 ihl = ip.ver_ihl & 0x0F;
  if ((ip.ver_ihl >> 4) != 4 || ihl < 5) return TC_ACT_SHOT;
  /* The header length counts 4-byte words: 5 gives 14 + 20 = 34, and the largest, 15, gives 74. */
  __u32 l4 = ETH_HLEN + ihl * 4;
  if (l4 > skb->len) return TC_ACT_SHOT;

  __u32 sandbox_ip = policy->sandbox_ip;
  /* The sandbox can send only from its own address and receive only what is addressed to it;
     broadcast and multicast to it are dropped too. */
  if (direction == ACL_EGRESS ? ip.saddr != sandbox_ip : ip.daddr != sandbox_ip)
    return TC_ACT_SHOT;

  struct fragment_key fkey = {
      .generation = policy->generation,
      .ifindex = ifindex,
      .source_ip = ip.saddr,
      .destination_ip = ip.daddr,
      .identification = ip.id,
      .protocol = ip.protocol,
      .direction = direction,
  };
  __u16 frag = bpf_ntohs(ip.frag_off);
  /* Later fragments carry no ports, so they pass only on the record of their first fragment; one
     that arrives ahead of it is dropped. */
  if (frag & IPV4_FRAGMENT_OFFSET_MASK) {
    struct fragment_value *fv = bpf_map_lookup_elem(&FRAGMENT_MAP, &fkey);
    return (fv && fv->expires_at >= now) ? TC_ACT_OK : TC_ACT_SHOT;
  }
  int first_fragment = (frag & IPV4_MORE_FRAGMENTS) != 0;

  __u32 peer_ip = direction == ACL_EGRESS ? ip.daddr : ip.saddr;
  __u16 peer_port = 0, sandbox_port = 0; /* network order */
  __u64 lifetime = 0;
  int create = 0;
  __u8 protocol = ip.protocol;
  int stateful = policy->mode == POLICY_STATEFUL;

  if (protocol == PROTOCOL_TCP) {
    __u8 tcp[20];
    if (bpf_skb_load_bytes(skb, l4, tcp, sizeof(tcp)) < 0) return TC_ACT_SHOT;
    __u16 sport = *(__u16 *)&tcp[0], dport = *(__u16 *)&tcp[2];
    peer_port = direction == ACL_EGRESS ? dport : sport;
    sandbox_port = direction == ACL_EGRESS ? sport : dport;
    __u8 flags = tcp[13];
    /* Only SYN without ACK opens a connection; a SYN-ACK or a mid-stream segment needs an existing
       entry or a rule that allows it. */
    create = (flags & 0x02) && !(flags & 0x10);
    /* FIN (0x01) or RST (0x04) selects 30 seconds, other segments 24 hours. */
    lifetime = (flags & 0x05) ? TCP_CLOSING_TIMEOUT_NS : TCP_TIMEOUT_NS;
  } else if (protocol == PROTOCOL_UDP) {
    __u16 udp[4];
    if (bpf_skb_load_bytes(skb, l4, udp, sizeof(udp)) < 0) return TC_ACT_SHOT;
    peer_port = direction == ACL_EGRESS ? udp[1] : udp[0];
    sandbox_port = direction == ACL_EGRESS ? udp[0] : udp[1];
    create = 1;
    lifetime = UDP_TIMEOUT_NS;
  } else if (protocol == PROTOCOL_ICMP) {
    __u8 icmp[8];
    if (bpf_skb_load_bytes(skb, l4, icmp, sizeof(icmp)) < 0) return TC_ACT_SHOT;
    __u8 type = icmp[0];
    /* These ICMP errors quote the start of the packet they report. One about a live connection
       passes without a rule; a quote that cannot be read or matched leaves the error to the later
       checks. */
    if (stateful && (type == 3 || type == 11 || type == 12)) {
      struct ipv4_hdr inner;
      __u32 inner_off = l4 + 8;
      if (bpf_skb_load_bytes(skb, inner_off, &inner, sizeof(inner)) == 0) {
        __u32 inner_ihl = inner.ver_ihl & 0x0F;
        __u32 inner_l4 = inner_off + inner_ihl * 4;
        __u16 ports[2];
        if ((inner.ver_ihl >> 4) == 4 && inner_ihl >= 5 && inner_l4 <= skb->len &&
            (inner.protocol == PROTOCOL_TCP || inner.protocol == PROTOCOL_UDP) &&
            bpf_skb_load_bytes(skb, inner_l4 & 0xFFFF, ports, sizeof(ports)) == 0) {
          /* The quoted packet travelled the opposite way, so the roles swap. For an incoming error
             about a packet from sandbox port 40000 to peer port 443, ports[0] is the sandbox's and
             ports[1] the peer's. */
          __u32 inner_sandbox = direction == ACL_EGRESS ? inner.daddr : inner.saddr;
          if (inner_sandbox == sandbox_ip) {
            struct connection_key ckey = {
                .generation = policy->generation,
                .ifindex = ifindex,
                .peer_ip = direction == ACL_EGRESS ? inner.saddr : inner.daddr,
                .peer_port = direction == ACL_EGRESS ? ports[0] : ports[1],
                .sandbox_port = direction == ACL_EGRESS ? ports[1] : ports[0],
                .protocol = inner.protocol,
            };
            struct connection_value *cv = bpf_map_lookup_elem(&CONN_V2_MAP, &ckey);
            if (cv && cv->expires_at >= now) {
              /* The lookup does not renew the connection. If it has 10 seconds left, the error's
                 later fragments get 10 seconds, not 30. */
              record_fragment(first_fragment, &fkey, now, cv->expires_at);
              return TC_ACT_OK;
            }
          }
        }
      }
    }
    /* The echo identifier stands in for the peer port, so a reply finds its request's entry. Only
       a request opens one; other ICMP types keep lifetime 0 and stay out of the connection table. */
    if (type == 8 || type == 0) {
      peer_port = *(__u16 *)&icmp[4];
      lifetime = ICMP_ECHO_TIMEOUT_NS;
      create = type == 8;
    }
  }

  /* DNS is settled before connections and rules: port 53 on any peer but the bridge is dropped
     even where a rule would allow it. */
  if (policy->dns_enabled && (protocol == PROTOCOL_TCP || protocol == PROTOCOL_UDP) &&
      peer_port == bpf_htons(53)) {
    __u32 zero = 0;
    __u32 *bridge = bpf_map_lookup_elem(&CONFIG_MAP, &zero);
    if (!bridge || *bridge != peer_ip) return TC_ACT_SHOT;
    record_fragment(first_fragment, &fkey, now, 0);
    return TC_ACT_OK;
  }
  /* With only DNS enforced, other traffic passes, but its first fragments still need a record
     because the fragment check above runs regardless of this switch. */
  if (!policy->traffic_enabled) {
    record_fragment(first_fragment, &fkey, now, 0);
    return TC_ACT_OK;
  }

  /* The key names peer and sandbox rather than source and destination, so both directions share
     one entry and replies need no rule of their own. The reserved bytes must be zero, as the map
     compares the whole key; the initializer sees to that. */
  struct connection_key ckey = {
      .generation = policy->generation,
      .ifindex = ifindex,
      .peer_ip = peer_ip,
      .peer_port = peer_port,
      .sandbox_port = sandbox_port,
      .protocol = protocol,
  };
  /* A connection lives by its own idle lifetime, whatever admitted it: a domain grant's end
   * refuses new connections but ends none (an end that an earlier build kept in the entry is
   * dropped here). A policy change ends them all through the generation of the key. */
  if (stateful && lifetime != 0) {
    struct connection_value *cv = bpf_map_lookup_elem(&CONN_V2_MAP, &ckey);
    if (cv && cv->expires_at >= now) {
      struct connection_value next = {.expires_at = now + lifetime};
      bpf_map_update_elem(&CONN_V2_MAP, &ckey, &next, BPF_ANY);
      record_fragment(first_fragment, &fkey, now, next.expires_at);
      return TC_ACT_OK;
    }
  }

  /* ICMP carries no ports for the rules; echo identifiers only key connections. */
  __u16 rule_peer_port = protocol == PROTOCOL_ICMP ? 0 : bpf_ntohs(peer_port);
  __u16 rule_sandbox_port = protocol == PROTOCOL_ICMP ? 0 : bpf_ntohs(sandbox_port);
  struct decision d = {};
  rule_action(policy, ifindex, direction, now, peer_ip, rule_peer_port, rule_sandbox_port,
              protocol, &d);
  if (d.action != ACL_ALLOW) return TC_ACT_SHOT;

  __u64 until = 0;
  /* In stateless mode, or for a packet that opens nothing, no entry is written and the next packet
     meets the rules again. */
  if (stateful && create && lifetime != 0) {
    struct connection_value cv = {.expires_at = now + lifetime};
    bpf_map_update_elem(&CONN_V2_MAP, &ckey, &cv, BPF_ANY);
    until = cv.expires_at;
  }
  record_fragment(first_fragment, &fkey, now, until);
  return TC_ACT_OK;
}

/* Frames leaving the sandbox enter the host through its host-side interface, so this program
   belongs on that interface's ingress hook, and the other one on its egress hook. */
SEC("tc/corvalod_acl_egress")
int corvalod_acl_egress(struct __sk_buff *skb) { return enforce(skb, ACL_EGRESS); }

SEC("tc/corvalod_acl_ingress")
int corvalod_acl_ingress(struct __sk_buff *skb) { return enforce(skb, ACL_INGRESS); }
