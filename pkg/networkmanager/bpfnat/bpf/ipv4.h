/* IPv4 helpers: reading a packet into the tuple a step works on. */
#pragma once

#include <linux/ip.h>

#include "common.h"

#define IPV4_SADDR_OFF (ETH_HLEN + 12)
#define IPV4_DADDR_OFF (ETH_HLEN + 16)
#define IP_MF 0x2000
#define IP_OFFSET 0x1fff
#define TCP_FLAG_OFFSET 12
#define TCP_FIN 0x01
#define TCP_SYN 0x02
#define TCP_RST 0x04
#define ICMP_ECHOREPLY 0
#define ICMP_ECHO 8

/* The first eight bytes of an ICMP echo message. */
struct icmp_echo_hdr {
  __u8 type;
  __u8 code;
  __sum16 checksum;
  __be16 id;
  __be16 sequence;
};

static __always_inline __u32 ipv4_hdrlen(const struct iphdr *ip) { return ip->ihl * 4; }

static __always_inline int ipv4_is_not_first_fragment(const struct iphdr *ip)
{
  return (ip->frag_off & bpf_htons(IP_OFFSET)) != 0;
}

/* Reads the packet afresh from the linear data, so that a step sees what an earlier one wrote.
 * `dir` becomes the tuple's flags, `stage` the fragment key's stage. */
static __always_inline enum nat_pkt_kind nat_read_packet(struct __sk_buff *skb, __u8 dir,
                                                         __u8 stage, struct nat_pkt *p)
{
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;

  if (data + ETH_HLEN > data_end)
    return PKT_SHORT;
  struct ethhdr *eth = data;
  /* ARP, IPv6, VLAN-tagged frames and the rest are not sandbox traffic: passed as they are. */
  if (eth->h_proto != bpf_htons(ETH_P_IP))
    return PKT_NOT_IPV4;
  if (data + NAT_MIN_FRAME > data_end)
    return PKT_SHORT;
  struct iphdr *ip = data + ETH_HLEN;
  if (ip->version != 4 || ip->ihl < 5)
    return PKT_NOT_IPV4;

  p->frag.saddr = ip->saddr;
  p->frag.daddr = ip->daddr;
  p->frag.id = ip->id;
  p->frag.protocol = ip->protocol;
  p->frag.stage = stage;
  p->l4_off = ETH_HLEN + ipv4_hdrlen(ip);
  if (ipv4_is_not_first_fragment(ip))
    return PKT_LATER_FRAGMENT;
  p->record_fragment = (ip->frag_off & bpf_htons(IP_MF)) != 0;

  p->tuple.daddr = ip->daddr;
  p->tuple.saddr = ip->saddr;
  p->tuple.nexthdr = ip->protocol;
  p->tuple.flags = dir;
  p->tuple.pad = 0;
  p->action = NAT_ACTION_NONE;

  __u32 l4_off = p->l4_off;
  switch (p->tuple.nexthdr) {
  case IPPROTO_TCP: {
    __be16 ports[2];
    __u8 word[4];
    if (bpf_skb_load_bytes(skb, l4_off, ports, sizeof(ports)) < 0)
      return PKT_LOAD_ERROR;
    if (bpf_skb_load_bytes(skb, l4_off + TCP_FLAG_OFFSET, word, sizeof(word)) < 0)
      return PKT_LOAD_ERROR;
    p->tuple.sport = ports[0];
    p->tuple.dport = ports[1];
    if (word[1] & (TCP_FIN | TCP_RST))
      p->action = NAT_ACTION_CLOSE;
    else if (word[1] & TCP_SYN)
      p->action = NAT_ACTION_CREATE;
    return PKT_TUPLE;
  }
  case IPPROTO_UDP: {
    __be16 ports[2];
    if (bpf_skb_load_bytes(skb, l4_off, ports, sizeof(ports)) < 0)
      return PKT_LOAD_ERROR;
    p->tuple.sport = ports[0];
    p->tuple.dport = ports[1];
    return PKT_TUPLE;
  }
  case IPPROTO_ICMP: {
    struct icmp_echo_hdr icmp;
    if (bpf_skb_load_bytes(skb, l4_off, &icmp, sizeof(icmp)) < 0)
      return PKT_LOAD_ERROR;
    p->icmp_type = icmp.type;
    if (icmp.type == ICMP_ECHO) {
      p->tuple.dport = 0;
      p->tuple.sport = icmp.id;
    } else if (icmp.type == ICMP_ECHOREPLY) {
      p->tuple.dport = icmp.id;
      p->tuple.sport = 0;
    } else {
      return PKT_UNSUPPORTED;
    }
    return PKT_TUPLE;
  }
  }
  return PKT_UNSUPPORTED;
}
