/* Packet helpers shared by the bpfnat steps: verdicts, step results and the parsed view of one
 * packet. */
#pragma once

#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "records.h"

#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif

/* An Ethernet header and a 20-byte IPv4 header: the least a step reads. */
#define NAT_MIN_FRAME (ETH_HLEN + 20)

/* What a step did with a packet. Any failure drops the packet. */
#define STEP_FAIL (-1)
#define STEP_UNTOUCHED 0
#define STEP_TRANSLATED 1

/* The connection-tracking action of a packet (TCP flags). */
#define NAT_ACTION_NONE 0
#define NAT_ACTION_CREATE 1 /* SYN */
#define NAT_ACTION_CLOSE 2  /* FIN or RST */

/* How reading a packet ended. */
enum nat_pkt_kind {
  PKT_TUPLE = 0,       /* a first fragment or unfragmented TCP, UDP or ICMP echo: tuple built */
  PKT_NOT_IPV4,        /* another ethertype, or no IPv4 header version 4 with IHL >= 5 */
  PKT_SHORT,           /* fewer than NAT_MIN_FRAME bytes of linear data */
  PKT_LATER_FRAGMENT,  /* fragment offset not zero: only the fragment key is valid */
  PKT_UNSUPPORTED,     /* another protocol or ICMP type: only the fragment key is valid */
  PKT_LOAD_ERROR,      /* the transport header could not be read */
};

struct nat_pkt {
  struct ipv4_ct_tuple tuple;
  /* The untranslated (saddr, daddr, id, protocol, stage); saddr and daddr are also the policy
   * lookup's input, so they are set for every kind past PKT_SHORT. */
  struct nat_fragment_key frag;
  __u32 l4_off;
  __u8 action;
  __u8 icmp_type;
  __u8 record_fragment; /* a first fragment with more fragments to come */
};
