/* The bpfnat datapath: source NAT of the sandbox range behind the external device, destination
 * NAT of published host ports, and the reverse translation of both, on tc's clsact hooks.
 *
 * Built twice: without BPFNAT_TIMER into the legacy object (the daemon expires idle pairs), with
 * it into the timer object (kernel timers expire them). */
#include "common.h"
#include "nat.h"

SEC("tc/corvalod_egress")
int corvalod_egress_bpfnat(struct __sk_buff *skb)
{
  if (dnat_v4_rev_nat(skb) == STEP_FAIL)
    return TC_ACT_SHOT;
  if (snat_v4(skb) == STEP_FAIL)
    return TC_ACT_SHOT;
  return TC_ACT_OK;
}

SEC("tc/corvalod_ingress")
int corvalod_ingress_bpfnat(struct __sk_buff *skb)
{
  if (snat_v4_rev_nat(skb) == STEP_FAIL)
    return TC_ACT_SHOT;
  if (dnat_v4(skb) == STEP_FAIL)
    return TC_ACT_SHOT;
  return TC_ACT_OK;
}

/* Connections the host opens to its own address and a published port: translated on "lo" and
 * sent out of the sandbox bridge, with the sandbox's MAC resolved by the kernel. */
SEC("tc/corvalod_local_ingress")
int corvalod_local_ingress_bpfnat(struct __sk_buff *skb)
{
  int r = dnat_v4(skb);
  if (r == STEP_FAIL)
    return TC_ACT_SHOT;
  if (r == STEP_UNTOUCHED)
    return TC_ACT_OK;
  __u32 key = 0;
  __u32 *ifindex = bpf_map_lookup_elem(&LOCAL_REDIRECT_MAP, &key);
  if (!ifindex || *ifindex == 0)
    return TC_ACT_SHOT;
  return bpf_redirect_neigh(*ifindex, NULL, 0, 0);
}

SEC("tc/corvalod_bridge_ingress")
int corvalod_bridge_ingress_bpfnat(struct __sk_buff *skb)
{
  if (dnat_v4_rev_nat(skb) == STEP_FAIL)
    return TC_ACT_SHOT;
  return TC_ACT_OK;
}

char LICENSE[] SEC("license") = "GPL";
