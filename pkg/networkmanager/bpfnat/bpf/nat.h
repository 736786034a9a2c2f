/* The NAT logic: the maps, the four translation steps and the connection pairs they keep.
 *
 * A connection is one pair of SNAT_MAPPING_IPV4 entries: the forward entry, keyed by the tuple of
 * the connection's first packet as the translating step sees it, and the reverse entry, keyed by
 * the tuple the replies carry when they reach the reversing step. The legacy object stamps the
 * forward entry with the boot-clock second of its last packet and leaves expiry to the daemon;
 * the timer object arms a kernel timer on the pair's entry with flags 0, whose callback deletes
 * the pair (a pair the kernel has no timer for yet carries its expiry second for the daemon's
 * sweep instead, see nat_timer_arm_entry). */
#pragma once

#include "common.h"
#include "csum.h"
#include "ipv4.h"

#define RETRY 512
#define PORT_MAX 65536
#define PORT_MIN_DEFAULT 30001
#define NAT_FRAGMENT_TIMEOUT_NS (30ULL * 1000000000ULL)
#define DEFAULT_TIMEOUT_NON_TCP 60
#define DEFAULT_TIMEOUT_TCP_ESTB 21600
#define TIMEOUT_TCP_SYN 60
#define TIMEOUT_TCP_CLOSE 10
#define NSEC_PER_SEC 1000000000ULL
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME 7
#endif

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct ipv4_ct_tuple);
  __type(value, struct ipv4_nat_entry);
  __uint(max_entries, SNAT_MAPPING_MAX_ENTRIES);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} SNAT_MAPPING_IPV4 SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __type(key, struct egress_gw_policy_key);
  __type(value, struct egress_gw_policy_entry);
  __uint(max_entries, EGRESS_POLICY_MAX_ENTRIES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} EGRESS_POLICY_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, struct dnat_rules_key);
  __type(value, struct dnat_rules_entry);
  __uint(max_entries, DNAT_RULES_MAX_ENTRIES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} DNAT_RULES_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u32);
  __type(value, __u32);
  __uint(max_entries, SNAT_CONFIG_MAX_ENTRIES);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} SNAT_CONFIG_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __type(key, __u32);
  __type(value, __u8);
  __uint(max_entries, POD_PORT_MAX_ENTRIES);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} POD_PORT_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, __u32);
  __uint(max_entries, LOCAL_REDIRECT_MAX_ENTRIES);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} LOCAL_REDIRECT_MAP SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __type(key, struct nat_fragment_key);
  __type(value, struct nat_fragment_entry);
  __uint(max_entries, NAT_FRAGMENT_MAX_ENTRIES);
  __uint(pinning, LIBBPF_PIN_BY_NAME);
} NAT_FRAGMENT_MAP SEC(".maps");

/* ---- lookups ---- */

static __always_inline struct ipv4_nat_entry *snat_v4_lookup(const struct ipv4_ct_tuple *tuple)
{
  return bpf_map_lookup_elem(&SNAT_MAPPING_IPV4, tuple);
}

/* The policy of the packet's source: the longest prefix of saddr decides. */
static __always_inline struct egress_gw_policy_entry *lookup_ip4_egress_gw_policy(__be32 saddr,
                                                                                __be32 daddr)
{
  struct egress_gw_policy_key key = {.prefixlen = 32, .saddr = saddr, .daddr = daddr};
  return bpf_map_lookup_elem(&EGRESS_POLICY_MAP, &key);
}

/* The rule of a host port; the destination address is not part of the key. */
static __always_inline struct dnat_rules_entry *lookup_ip4_dnat_rules(__be16 dport, __u8 protocol)
{
  struct dnat_rules_key key = {.dport = dport, .protocol = protocol, .pad = 0};
  return bpf_map_lookup_elem(&DNAT_RULES_MAP, &key);
}

/* ---- configuration ---- */

static __always_inline __u32 snat_config(__u32 key, __u32 fallback)
{
  __u32 *v = bpf_map_lookup_elem(&SNAT_CONFIG_MAP, &key);
  return v ? *v : fallback;
}

/* The idle timeout of a pair after this packet, in seconds. An override of 0 counts as unset: a
 * zero timeout would delete the pair at once. */
static __always_inline __u64 nat_timeout_sec(__u8 nexthdr, __u8 action)
{
  if (nexthdr == IPPROTO_TCP) {
    if (action == NAT_ACTION_CREATE)
      return TIMEOUT_TCP_SYN;
    if (action == NAT_ACTION_CLOSE)
      return TIMEOUT_TCP_CLOSE;
  }
  __u32 override = snat_config(SNAT_CONFIG_TIMEOUT, 0);
  if (override)
    return override;
  return nexthdr == IPPROTO_TCP ? DEFAULT_TIMEOUT_TCP_ESTB : DEFAULT_TIMEOUT_NON_TCP;
}

static __always_inline int nat_status_for(__u8 action)
{
  if (action == NAT_ACTION_CREATE)
    return CT_CREATE;
  if (action == NAT_ACTION_CLOSE)
    return CT_CLOSE;
  return CT_ESTABLISH;
}

/* ---- refresh ---- */

static __always_inline __u32 bpf_now_sec(void)
{
  return (__u32)(bpf_ktime_get_boot_ns() / NSEC_PER_SEC);
}

#ifdef BPFNAT_TIMER

static int snat_timer_cb(void *map, struct ipv4_ct_tuple *tuple, struct ipv4_nat_entry *value);

#ifndef EBUSY
#define EBUSY 16
#endif

/* Arms the timer of a pair's timed entry (one already initialised is only started). The kernel
 * allocates a timer when it is initialised and can run out of them in a burst of new
 * connections; an entry whose timer cannot be armed instead holds in common.pad1 the boot-clock
 * second at which its pair expires, and the daemon's sweep removes the pair once that has passed.
 * A successful arming clears it again. */
static __always_inline void nat_timer_arm_entry(struct ipv4_nat_entry *e, __u64 timeout)
{
  long err = bpf_timer_init(&e->timer, &SNAT_MAPPING_IPV4, CLOCK_BOOTTIME);
  if ((err == 0 || err == -EBUSY) && bpf_timer_set_callback(&e->timer, snat_timer_cb) == 0 &&
      bpf_timer_start(&e->timer, timeout * NSEC_PER_SEC, 0) == 0) {
    if (e->common.pad1)
      e->common.pad1 = 0;
    return;
  }
  e->common.pad1 = bpf_now_sec() + timeout;
}

/* Restarts the timer of the pair's timed entry, or arms it when it has none yet. */
static __always_inline int nat_timer_restart(const struct ipv4_ct_tuple *key, __u8 action)
{
  struct ipv4_nat_entry *e = bpf_map_lookup_elem(&SNAT_MAPPING_IPV4, key);
  if (!e)
    return -1;
  __u64 timeout = nat_timeout_sec(key->nexthdr, action);
  if (bpf_timer_start(&e->timer, timeout * NSEC_PER_SEC, 0) != 0)
    nat_timer_arm_entry(e, timeout);
  return 0;
}

static __always_inline int nat_timer_arm(const struct ipv4_ct_tuple *key, __u8 action)
{
  struct ipv4_nat_entry *e = bpf_map_lookup_elem(&SNAT_MAPPING_IPV4, key);
  if (!e)
    return -1;
  nat_timer_arm_entry(e, nat_timeout_sec(key->nexthdr, action));
  return 0;
}

#else

/* Stamps the forward entry; with `tracking` a TCP entry also follows the packet's action. */
static __always_inline int nat_refresh(const struct ipv4_ct_tuple *key, __u8 action, int tracking)
{
  struct ipv4_nat_entry *found = bpf_map_lookup_elem(&SNAT_MAPPING_IPV4, key);
  if (!found)
    return -1;
  struct ipv4_nat_entry e = *found;
  if (tracking && key->nexthdr == IPPROTO_TCP) {
    if (e.status == CT_UNUSE)
      return -1;
    if (action == NAT_ACTION_CLOSE)
      e.status = CT_CLOSE;
    else if (action == NAT_ACTION_CREATE)
      e.status = CT_CREATE;
    else if (e.status == CT_CREATE)
      e.status = CT_ESTABLISH;
  }
  e.last_access_time = bpf_now_sec();
  return bpf_map_update_elem(&SNAT_MAPPING_IPV4, key, &e, BPF_ANY) ? -1 : 0;
}

#endif

/* ---- fragments ---- */

/* A later fragment: rewrites its addresses as its first fragment's record says. Returns
 * STEP_TRANSLATED when a live record was applied, STEP_UNTOUCHED without one. */
static __always_inline int nat_fragment_path(struct __sk_buff *skb, const struct nat_fragment_key *key)
{
  struct nat_fragment_entry *found = bpf_map_lookup_elem(&NAT_FRAGMENT_MAP, key);
  if (!found)
    return STEP_UNTOUCHED;
  struct nat_fragment_entry e = *found;
  if (e.expires_at < bpf_ktime_get_ns()) {
    bpf_map_delete_elem(&NAT_FRAGMENT_MAP, key);
    return STEP_UNTOUCHED;
  }
  __be32 from[2] = {key->saddr, key->daddr};
  __be32 to[2] = {e.to_saddr, e.to_daddr};
  if (from[0] == to[0] && from[1] == to[1])
    return STEP_TRANSLATED;
  __s64 sum = bpf_csum_diff(from, sizeof(from), to, sizeof(to), 0);
  if (sum < 0)
    return STEP_FAIL;
  if (from[0] != to[0] && bpf_skb_store_bytes(skb, IPV4_SADDR_OFF, &to[0], 4, 0) < 0)
    return STEP_FAIL;
  if (from[1] != to[1] && bpf_skb_store_bytes(skb, IPV4_DADDR_OFF, &to[1], 4, 0) < 0)
    return STEP_FAIL;
  if (ipv4_csum_update_by_diff(skb, sum) < 0)
    return STEP_FAIL;
  return STEP_TRANSLATED;
}

/* After a first fragment: the later ones carry the same untranslated header fields and find
 * where this one went. */
static __always_inline void nat_fragment_record(const struct nat_pkt *p, __be32 to_saddr,
                                                __be32 to_daddr)
{
  if (!p->record_fragment)
    return;
  struct nat_fragment_entry e = {
      .to_saddr = to_saddr,
      .to_daddr = to_daddr,
      .expires_at = bpf_ktime_get_ns() + NAT_FRAGMENT_TIMEOUT_NS,
  };
  bpf_map_update_elem(&NAT_FRAGMENT_MAP, &p->frag, &e, BPF_ANY);
}

/* ---- rewrites ---- */

/* Writes (addr, port) as the packet's source (`source`) or destination, correcting the IPv4 and
 * transport checksums by the difference. */
static __always_inline int nat_rewrite(struct __sk_buff *skb, const struct nat_pkt *p, __be32 addr,
                                       __be16 port, int source)
{
  __be32 old_addr = source ? p->tuple.saddr : p->tuple.daddr;
  __be16 old_port = source ? p->tuple.sport : p->tuple.dport;
  if (addr == old_addr && port == old_port)
    return 0;

  __s64 sum = bpf_csum_diff(&old_addr, 4, &addr, 4, 0);
  if (sum < 0)
    return -1;
  struct csum_offset csum;
  csum_l4_offset_and_flags(p->tuple.nexthdr, &csum);
  __s64 sum_l4 = 0;
  __u32 l4_off = p->l4_off;

  if (port != old_port) {
    if (p->tuple.nexthdr == IPPROTO_ICMP) {
      __u8 type = 0;
      if (bpf_skb_load_bytes(skb, l4_off, &type, 1) < 0)
        return -1;
      if (type == ICMP_ECHO || type == ICMP_ECHOREPLY) {
        if (bpf_skb_store_bytes(skb, l4_off + 4, &port, 2, 0) < 0)
          return -1;
        __be32 from = 0, to = 0;
        __builtin_memcpy(&from, &old_port, 2);
        __builtin_memcpy(&to, &port, 2);
        sum_l4 = bpf_csum_diff(&from, 4, &to, 4, 0);
        if (sum_l4 < 0)
          return -1;
        csum.offset = ICMP_CSUM_OFF;
        csum.flags = 0;
        csum.present = 1;
      }
    } else {
      if (csum_l4_replace(skb, l4_off, &csum, old_port, port, sizeof(port)) < 0)
        return -1;
      if (bpf_skb_store_bytes(skb, l4_off + (source ? 0 : 2), &port, 2, 0) < 0)
        return -1;
    }
  }

  if (addr != old_addr) {
    if (bpf_skb_store_bytes(skb, source ? IPV4_SADDR_OFF : IPV4_DADDR_OFF, &addr, 4, 0) < 0)
      return -1;
    if (ipv4_csum_update_by_diff(skb, sum) < 0)
      return -1;
  }
  if (csum.present) {
    if (p->tuple.nexthdr == IPPROTO_ICMP) {
      if (csum_l4_replace(skb, l4_off, &csum, 0, sum_l4, 0) < 0)
        return -1;
    } else if (addr != old_addr) {
      if (csum_l4_replace(skb, l4_off, &csum, 0, sum, BPF_F_PSEUDO_HDR) < 0)
        return -1;
    }
  }
  return 0;
}

/* ---- pair creation ---- */

/* Inserts reverse then forward, each only when absent; a pair is never left half made. */
static __always_inline int nat_insert_pair(const struct ipv4_ct_tuple *fwd_key,
                                           const struct ipv4_nat_entry *fwd,
                                           const struct ipv4_ct_tuple *rev_key,
                                           const struct ipv4_nat_entry *rev)
{
  if (bpf_map_update_elem(&SNAT_MAPPING_IPV4, rev_key, rev, BPF_NOEXIST) != 0)
    return -1;
  if (bpf_map_update_elem(&SNAT_MAPPING_IPV4, fwd_key, fwd, BPF_NOEXIST) != 0) {
    bpf_map_delete_elem(&SNAT_MAPPING_IPV4, rev_key);
    return -1;
  }
  return 0;
}

/* A candidate source port (the echo identifier for ICMP) is free when the host does not hold it
 * and no connection to the same remote endpoint uses it. The range is checked by the caller. */
static __always_inline int is_port_free(__u32 port, struct ipv4_ct_tuple *rev_key)
{
  __u32 reserved = (port << 16) | rev_key->nexthdr;
  if (bpf_map_lookup_elem(&POD_PORT_MAP, &reserved))
    return 0;
  rev_key->dport = bpf_htons((__u16)port);
  if (bpf_map_lookup_elem(&SNAT_MAPPING_IPV4, rev_key))
    return 0;
  return 1;
}

static __always_inline int is_port_valid(__u32 port, __u32 lowest, __u32 bound,
                                         struct ipv4_ct_tuple *rev_key)
{
  return port >= lowest && port < bound && is_port_free(port, rev_key);
}

static __always_inline __u32 get_random_port(__u32 lowest, __u32 span)
{
  return bpf_get_prandom_u32() % span + lowest;
}

/* Creates a source-NAT pair for the packet behind `egress_ip`; *port gets the chosen port. */
static __always_inline int snat_v4_create(const struct nat_pkt *p, __be32 egress_ip, __be16 *port)
{
  __u32 lowest = snat_config(SNAT_CONFIG_PORT_MIN, PORT_MIN_DEFAULT);
  __u32 bound = snat_config(SNAT_CONFIG_PORT_MAX, PORT_MAX);
  if (!(lowest > 0 && lowest < bound && bound <= PORT_MAX)) {
    lowest = PORT_MIN_DEFAULT;
    bound = PORT_MAX;
  }

  struct ipv4_ct_tuple rev_key = {
      .daddr = egress_ip,
      .saddr = p->tuple.daddr,
      .sport = p->tuple.dport,
      .nexthdr = p->tuple.nexthdr,
      .flags = NAT_DIR_INGRESS,
  };
  __u32 chosen = bpf_ntohs(p->tuple.sport);
  if (!is_port_valid(chosen, lowest, bound, &rev_key)) {
    /* The rounds leave the loop by a jump and compare nothing with the range's bounds (a random
     * candidate lies in the range by construction). Otherwise the compiler tests the round counter
     * after the loop, or the bounds' known ranges narrow a little in every round, and the verifier
     * sees each round's exit as a state of its own and walks the rest of the program once per
     * round. */
    __u32 span = bound - lowest;
    for (int i = 0; i < RETRY; i++) {
      chosen = get_random_port(lowest, span);
      if (is_port_free(chosen, &rev_key))
        goto have_port;
    }
    return -1;
  }
have_port:
  rev_key.dport = bpf_htons((__u16)chosen);

  struct ipv4_nat_entry rev = {};
  rev.to_daddr = p->tuple.saddr;
  rev.to_dport = p->tuple.sport;
  rev.type = NAT_TYPE_SNAT;
  struct ipv4_nat_entry fwd = {};
  fwd.to_saddr = egress_ip;
  fwd.to_sport = rev_key.dport;
  fwd.type = NAT_TYPE_SNAT;
  if (p->tuple.nexthdr == IPPROTO_TCP)
    fwd.status = nat_status_for(p->action);
#ifndef BPFNAT_TIMER
  fwd.last_access_time = bpf_now_sec();
#endif
  if (nat_insert_pair(&p->tuple, &fwd, &rev_key, &rev) < 0)
    return -1;
#ifdef BPFNAT_TIMER
  if (nat_timer_arm(&p->tuple, p->action) < 0)
    return -1;
#endif
  *port = rev_key.dport;
  return 0;
}

/* Creates a destination-NAT pair for the packet towards the rule's target. */
static __always_inline int dnat_v4_create(const struct nat_pkt *p, __be32 to_daddr, __be16 to_dport)
{
  struct ipv4_ct_tuple rev_key = {
      .daddr = p->tuple.saddr,
      .saddr = to_daddr,
      .dport = p->tuple.sport,
      .sport = to_dport,
      .nexthdr = p->tuple.nexthdr,
      .flags = NAT_DIR_EGRESS,
  };
  struct ipv4_nat_entry rev = {};
  rev.to_saddr = p->tuple.daddr;
  rev.to_sport = p->tuple.dport;
  rev.type = NAT_TYPE_DNAT;
  struct ipv4_nat_entry fwd = {};
  fwd.to_daddr = to_daddr;
  fwd.to_dport = to_dport;
  fwd.type = NAT_TYPE_DNAT;
#ifndef BPFNAT_TIMER
  fwd.last_access_time = bpf_now_sec();
#endif
  if (nat_insert_pair(&p->tuple, &fwd, &rev_key, &rev) < 0)
    return -1;
#ifdef BPFNAT_TIMER
  if (nat_timer_arm(&rev_key, p->action) < 0)
    return -1;
#endif
  return 0;
}

/* ---- the four steps ---- */

/* A sandbox's reply on a forwarded connection: its address and port become the host address and
 * port the client used. Runs first on the external device's egress and on the bridge's ingress. */
static __always_inline int dnat_v4_rev_nat(struct __sk_buff *skb)
{
  struct nat_pkt p = {};
  switch (nat_read_packet(skb, NAT_DIR_EGRESS, NAT_FRAGMENT_DNAT_EGRESS, &p)) {
  case PKT_TUPLE:
    break;
  case PKT_LATER_FRAGMENT:
    return nat_fragment_path(skb, &p.frag);
  case PKT_SHORT:
  case PKT_LOAD_ERROR:
    return STEP_FAIL;
  default:
    return STEP_UNTOUCHED;
  }
  struct ipv4_nat_entry *e = snat_v4_lookup(&p.tuple);
  if (!e || e->type != NAT_TYPE_DNAT)
    return STEP_UNTOUCHED;
  __be32 to_addr = e->to_saddr;
  __be16 to_port = e->to_sport;
#ifdef BPFNAT_TIMER
  if (nat_timer_restart(&p.tuple, p.action) < 0)
    return STEP_FAIL;
#else
  struct ipv4_ct_tuple fwd = {
      .daddr = to_addr,
      .saddr = p.tuple.daddr,
      .dport = to_port,
      .sport = p.tuple.dport,
      .nexthdr = p.tuple.nexthdr,
      .flags = NAT_DIR_INGRESS,
  };
  if (nat_refresh(&fwd, p.action, 0) < 0)
    return STEP_FAIL;
#endif
  if (nat_rewrite(skb, &p, to_addr, to_port, 1) < 0)
    return STEP_FAIL;
  nat_fragment_record(&p, to_addr, p.tuple.daddr);
  return STEP_TRANSLATED;
}

/* Source NAT of a packet leaving the external device from a source with a policy. */
static __always_inline int snat_v4(struct __sk_buff *skb)
{
  struct nat_pkt p = {};
  enum nat_pkt_kind kind = nat_read_packet(skb, NAT_DIR_EGRESS, NAT_FRAGMENT_SNAT_EGRESS, &p);
  if (kind == PKT_SHORT || kind == PKT_NOT_IPV4)
    return STEP_UNTOUCHED;

  struct egress_gw_policy_entry *policy = lookup_ip4_egress_gw_policy(p.frag.saddr, p.frag.daddr);
  if (!policy)
    return STEP_UNTOUCHED;
  __be32 egress_ip = policy->egress_ip;

  /* Sandbox traffic this step cannot translate must not leave with the sandbox's address. */
  if (kind == PKT_LATER_FRAGMENT)
    return nat_fragment_path(skb, &p.frag) == STEP_TRANSLATED ? STEP_TRANSLATED : STEP_FAIL;
  if (kind != PKT_TUPLE)
    return STEP_FAIL;
  if (p.tuple.nexthdr == IPPROTO_ICMP && p.icmp_type == ICMP_ECHOREPLY)
    return STEP_UNTOUCHED;

  __be32 to_addr;
  __be16 to_port;
  struct ipv4_nat_entry *e = snat_v4_lookup(&p.tuple);
  if (e) {
    to_addr = e->to_saddr;
    to_port = e->to_sport;
#ifdef BPFNAT_TIMER
    if (nat_timer_restart(&p.tuple, p.action) < 0)
      return STEP_FAIL;
#else
    if (nat_refresh(&p.tuple, p.action, 1) < 0)
      return STEP_FAIL;
#endif
  } else {
    if (snat_v4_create(&p, egress_ip, &to_port) < 0)
      return STEP_FAIL;
    to_addr = egress_ip;
  }
  if (nat_rewrite(skb, &p, to_addr, to_port, 1) < 0)
    return STEP_FAIL;
  nat_fragment_record(&p, to_addr, p.tuple.daddr);
  return STEP_TRANSLATED;
}

/* The reply to a source-translated connection, back to the sandbox's address and port. */
static __always_inline int snat_v4_rev_nat(struct __sk_buff *skb)
{
  struct nat_pkt p = {};
  switch (nat_read_packet(skb, NAT_DIR_INGRESS, NAT_FRAGMENT_SNAT_INGRESS, &p)) {
  case PKT_TUPLE:
    break;
  case PKT_LATER_FRAGMENT:
    return nat_fragment_path(skb, &p.frag);
  case PKT_SHORT:
  case PKT_LOAD_ERROR:
    return STEP_FAIL;
  default:
    return STEP_UNTOUCHED;
  }
  struct ipv4_nat_entry *e = snat_v4_lookup(&p.tuple);
  if (!e || e->type != NAT_TYPE_SNAT)
    return STEP_UNTOUCHED;
  __be32 to_addr = e->to_daddr;
  __be16 to_port = e->to_dport;
  struct ipv4_ct_tuple fwd = {
      .daddr = p.tuple.saddr,
      .saddr = to_addr,
      .dport = p.tuple.sport,
      .sport = to_port,
      .nexthdr = p.tuple.nexthdr,
      .flags = NAT_DIR_EGRESS,
  };
#ifdef BPFNAT_TIMER
  if (nat_timer_restart(&fwd, p.action) < 0)
    return STEP_FAIL;
#else
  if (nat_refresh(&fwd, p.action, 1) < 0)
    return STEP_FAIL;
#endif
  if (nat_rewrite(skb, &p, to_addr, to_port, 0) < 0)
    return STEP_FAIL;
  nat_fragment_record(&p, p.tuple.saddr, to_addr);
  return STEP_TRANSLATED;
}

/* Destination NAT of a packet for a published host port. An existing pair is used before the
 * rules are asked, so a connection keeps its target when its rule is changed or removed. */
static __always_inline int dnat_v4(struct __sk_buff *skb)
{
  struct nat_pkt p = {};
  switch (nat_read_packet(skb, NAT_DIR_INGRESS, NAT_FRAGMENT_DNAT_INGRESS, &p)) {
  case PKT_TUPLE:
    break;
  case PKT_LATER_FRAGMENT:
    return nat_fragment_path(skb, &p.frag);
  case PKT_LOAD_ERROR:
    return STEP_FAIL;
  default:
    return STEP_UNTOUCHED;
  }
  __be32 to_addr;
  __be16 to_port;
  struct ipv4_nat_entry *e = snat_v4_lookup(&p.tuple);
  if (e && e->type == NAT_TYPE_DNAT) {
    to_addr = e->to_daddr;
    to_port = e->to_dport;
#ifdef BPFNAT_TIMER
    struct ipv4_ct_tuple rev = {
        .daddr = p.tuple.saddr,
        .saddr = to_addr,
        .dport = p.tuple.sport,
        .sport = to_port,
        .nexthdr = p.tuple.nexthdr,
        .flags = NAT_DIR_EGRESS,
    };
    if (nat_timer_restart(&rev, p.action) < 0)
      return STEP_FAIL;
#else
    if (nat_refresh(&p.tuple, p.action, 0) < 0)
      return STEP_FAIL;
#endif
  } else {
    struct dnat_rules_entry *rule = lookup_ip4_dnat_rules(p.tuple.dport, p.tuple.nexthdr);
    if (!rule)
      return STEP_UNTOUCHED;
    to_addr = rule->daddr;
    to_port = rule->dport;
    if (dnat_v4_create(&p, to_addr, to_port) < 0)
      return STEP_FAIL;
  }
  if (nat_rewrite(skb, &p, to_addr, to_port, 0) < 0)
    return STEP_FAIL;
  nat_fragment_record(&p, p.tuple.saddr, to_addr);
  return STEP_TRANSLATED;
}

#ifdef BPFNAT_TIMER
/* Only the entries with flags 0 carry a timer: deleting it and its partner removes the pair. */
static int snat_timer_cb(void *map, struct ipv4_ct_tuple *tuple, struct ipv4_nat_entry *value)
{
  (void)map;
  (void)value;
  struct ipv4_ct_tuple key = *tuple;
  if (key.flags & TUPLE_F_IN)
    return 0;
  struct ipv4_nat_entry *e = bpf_map_lookup_elem(&SNAT_MAPPING_IPV4, &key);
  if (!e)
    return 0;
  struct ipv4_ct_tuple partner = {
      .daddr = e->to_saddr,
      .saddr = key.daddr,
      .dport = e->to_sport,
      .sport = key.dport,
      .nexthdr = key.nexthdr,
      .flags = TUPLE_F_IN,
  };
  bpf_map_delete_elem(&SNAT_MAPPING_IPV4, &key);
  bpf_map_delete_elem(&SNAT_MAPPING_IPV4, &partner);
  return 0;
}
#endif
