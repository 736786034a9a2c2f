/* Incremental checksum helpers: a rewrite corrects the checksums by the difference of the changed
 * bytes, never by summing the packet again. */
#pragma once

#include "common.h"

#define IPV4_CSUM_OFF (ETH_HLEN + 10)
#define ICMP_CSUM_OFF 2

/* Where the transport checksum sits and how to update it. */
struct csum_offset {
  __u16 offset; /* from the transport header */
  __u16 flags;  /* extra flags for bpf_l4_csum_replace */
  __u8 present;
};

static __always_inline void csum_l4_offset_and_flags(__u8 nexthdr, struct csum_offset *csum)
{
  csum->present = 0;
  csum->flags = 0;
  csum->offset = 0;
  switch (nexthdr) {
  case IPPROTO_TCP:
    csum->offset = 16;
    csum->present = 1;
    break;
  case IPPROTO_UDP:
    /* A UDP checksum of zero means "none" and must stay zero. */
    csum->offset = 6;
    csum->flags = BPF_F_MARK_MANGLED_0;
    csum->present = 1;
    break;
  }
}

static __always_inline int csum_l4_replace(struct __sk_buff *skb, __u32 l4_off,
                                           const struct csum_offset *csum, __u64 from, __u64 to,
                                           __u64 flags)
{
  return bpf_l4_csum_replace(skb, l4_off + csum->offset, from, to, flags | csum->flags);
}

static __always_inline int ipv4_csum_update_by_diff(struct __sk_buff *skb, __s64 diff)
{
  return bpf_l3_csum_replace(skb, IPV4_CSUM_OFF, 0, (__u64)diff, 0);
}
