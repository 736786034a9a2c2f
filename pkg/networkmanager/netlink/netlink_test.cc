/*
 * Exercises the netlink Handle against the running kernel: bridges, TAPs, veth pairs, addresses,
 * routes and traffic-control filters are created, read back and removed. The mutating calls return
 * an error that is true on failure, so ASSERT_FALSE on such a call demands success. State is read
 * back through the same handle or, as a second opinion, through the ip and tc commands. Lookups by
 * name yield the index that later calls take, so the steps inside a test depend on their order. A
 * Link is a snapshot and must be looked up again to see a change.
 */
#include "pkg/networkmanager/netlink/netlink.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if.h>
#include <linux/pkt_cls.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>

#include <gtest/gtest.h>

#include "test/support/command.h"
#include "test/support/isolation.h"

namespace corvalod::netlink {
namespace {

using testsupport::RunCommand;
using testsupport::RunIsolated;

// Returns null after recording a non-fatal failure, because the ASSERT macros cannot be used in a
// function that returns a value. Callers must therefore assert on the pointer before using it.
std::unique_ptr<Handle> MustOpen() {
  auto h = Handle::Open();
  EXPECT_TRUE(h.has_value()) << h.error().Message();
  return h ? std::move(*h) : nullptr;
}

TEST(NetlinkTest, BridgeTapAndAddresses) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    auto h = MustOpen();
    ASSERT_TRUE(h);

    auto missing = h->LinkByName("br-none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsLinkNotFound(missing.error()));
    EXPECT_NE(missing.error().Message().find("not found"), std::string::npos);

    ASSERT_FALSE(h->LinkAddBridge("br-t"));
    auto dup = h->LinkAddBridge("br-t");
    ASSERT_TRUE(dup);
    EXPECT_TRUE(errord::IsErrno(dup, EEXIST)) << dup.Message();

    auto br = h->LinkByName("br-t");
    ASSERT_TRUE(br.has_value()) << br.error().Message();
    EXPECT_EQ(br->kind, "bridge");
    EXPECT_EQ(br->Type(), "bridge");
    // The first octet 0x02 marks a locally administered unicast address; the kernel refuses a
    // multicast address for a device.
    const std::vector<uint8_t> mac{0x02, 0x3f, 0xe1, 0xbd, 0x13, 0xb8};
    ASSERT_FALSE(h->LinkSetHardwareAddr(br->index, mac));
    ASSERT_FALSE(h->LinkSetMTU(br->index, 1400));
    ASSERT_FALSE(h->AddrAdd(br->index, "10.20.0.1", 22));
    ASSERT_FALSE(h->LinkSetUp(br->index));
    // The earlier snapshot predates the setters, so the link is read again before its address, MTU
    // and state are compared.
    br = h->LinkByIndex(br->index);
    ASSERT_TRUE(br.has_value());
    EXPECT_EQ(br->hardware_addr, mac);
    EXPECT_EQ(br->mtu, 1400u);
    EXPECT_TRUE(br->IsUp());

    auto addrs = h->AddrList(br->index);
    ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
    // Exactly one entry shows that the list is limited to the given index; without an index, the
    // call further down also returns the loopback address.
    ASSERT_EQ(addrs->size(), 1u);
    EXPECT_EQ((*addrs)[0].ip, "10.20.0.1");
    EXPECT_EQ((*addrs)[0].prefix_len, 22);
    auto all = h->AddrList();
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const Address& a) { return a.ip == "127.0.0.1"; }));

    // A persistent TAP outlives its descriptor and takes the MTU asked for.
    ASSERT_FALSE(h->LinkAddTap({.name = "tap.t0", .mtu = 1400}));
    auto tap = h->LinkByName("tap.t0");
    ASSERT_TRUE(tap.has_value()) << tap.error().Message();
    EXPECT_EQ(tap->Type(), "tuntap");
    EXPECT_EQ(tap->mtu, 1400u);
    EXPECT_FALSE(tap->IsUp());
    ASSERT_FALSE(h->LinkSetMaster(tap->index, br->index));
    ASSERT_FALSE(h->LinkSetUp(tap->index));
    tap = h->LinkByName("tap.t0");
    EXPECT_EQ(tap->master_index, br->index);
    EXPECT_TRUE(tap->IsUp());
    // The driver's own flags are read through ip: no packet information header, no vnet header,
    // and persistence on.
    auto out = RunCommand({"ip", "-d", "link", "show", "tap.t0"});
    EXPECT_NE(out.output.find("tun type tap pi off vnet_hdr off persist on"), std::string::npos) << out.output;
    ASSERT_FALSE(h->LinkSetDown(tap->index));
    // Master index 0 detaches the link from its bridge, and the same 0 is read back for a link
    // without a master.
    ASSERT_FALSE(h->LinkSetMaster(tap->index, 0));
    tap = h->LinkByName("tap.t0");
    EXPECT_EQ(tap->master_index, 0);
    EXPECT_FALSE(tap->IsUp());

    // A name the kernel already has is refused, and the device stays.
    auto again = h->LinkAddTap({.name = "tap.t0"});
    EXPECT_TRUE(errord::IsErrno(again, EEXIST)) << again.Message();
    auto kept = h->LinkByName("tap.t0");
    ASSERT_TRUE(kept.has_value());
    // An equal index proves it is the same device, not one deleted and created again under the
    // same name.
    EXPECT_EQ(kept->index, tap->index);

    auto links = h->LinkList();
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(std::count_if(links->begin(), links->end(),
                            [](const Link& l) { return l.name == "tap.t0" || l.name == "br-t"; }),
              2);

    ASSERT_FALSE(h->LinkDel(tap->index));
    EXPECT_TRUE(IsLinkNotFound(h->LinkByName("tap.t0").error()));
    // Deleting by a stale index gives the kernel's ENODEV, whereas the lookup by name above gives
    // the error that IsLinkNotFound recognises.
    auto gone = h->LinkDel(tap->index);
    EXPECT_TRUE(errord::IsErrno(gone, ENODEV)) << gone.Message();
  });
}

// A TAP made persistent goes again when a later step of its creation fails: its lookup (here
// the handle belongs to another namespace than the one the TUN driver creates in) or its MTU.
TEST(NetlinkTest, FailedTapCreationLeavesNoDevice) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    auto h = MustOpen();
    ASSERT_TRUE(h);
    auto made = RunCommand({"ip", "netns", "add", "nl-elsewhere"});
    ASSERT_TRUE(made.ok()) << made.output;
    const int nsfd = open("/run/netns/nl-elsewhere", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    auto elsewhere = Handle::OpenInNetNS(nsfd);
    // The handle is used after this close, so it must not depend on the descriptor staying open; a
    // netlink socket stays in the namespace it was created in.
    close(nsfd);
    ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().Message();

    auto lost = (*elsewhere)->LinkAddTap({.name = "tap.lost", .mtu = 1400});
    ASSERT_TRUE(lost);
    // The message names the failing step, which shows that creation got as far as the lookup
    // instead of failing earlier.
    EXPECT_NE(lost.Message().find("find created TAP tap.lost"), std::string::npos) << lost.Message();
    // The check goes through h, because a leftover TAP would sit in the calling thread's namespace
    // and not in the one that elsewhere talks to.
    EXPECT_TRUE(IsLinkNotFound(h->LinkByName("tap.lost").error())) << "the device was left";

    // An MTU of 70000 is above what the TUN driver accepts for a TAP, so the device already exists
    // when this step fails.
    auto refused = h->LinkAddTap({.name = "tap.big", .mtu = 70000});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(IsLinkNotFound(h->LinkByName("tap.big").error())) << "the device was left";

    // Both names are free again.
    EXPECT_FALSE(h->LinkAddTap({.name = "tap.lost", .mtu = 1400}));
    EXPECT_FALSE(h->LinkAddTap({.name = "tap.big"}));
  });
}

TEST(NetlinkTest, VethIntoNamedNamespace) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    ASSERT_TRUE(RunCommand({"ip", "netns", "add", "nl-peer"}).ok());
    // Stays open until the end of the body, since it serves the veth creation, the inner handle
    // and the later move of pv.u.
    int nsfd = open("/run/netns/nl-peer", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    auto h = MustOpen();
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->LinkAddBridge("br-v"));
    auto br = h->LinkByName("br-v");
    ASSERT_TRUE(br.has_value());
    ASSERT_FALSE(h->AddrAdd(br->index, "10.30.0.1", 24));
    ASSERT_FALSE(h->LinkSetUp(br->index));

    ASSERT_FALSE(h->LinkAddVeth("hv.t", "pv.t", nsfd));
    auto host = h->LinkByName("hv.t");
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->Type(), "veth");
    EXPECT_TRUE(IsLinkNotFound(h->LinkByName("pv.t").error()));
    ASSERT_FALSE(h->LinkSetMaster(host->index, br->index));
    ASSERT_FALSE(h->LinkSetUp(host->index));

    // Inside the namespace: rename, address, default route through the bridge address.
    auto inner = Handle::OpenInNetNS(nsfd);
    ASSERT_TRUE(inner.has_value()) << inner.error().Message();
    auto peer = (*inner)->LinkByName("pv.t");
    ASSERT_TRUE(peer.has_value());
    // The rename comes before the link is set up, as older kernels refuse to rename an interface
    // that is up. The index does not change with the name, so peer->index stays valid.
    ASSERT_FALSE((*inner)->LinkSetName(peer->index, "eth0"));
    ASSERT_FALSE((*inner)->AddrAdd(peer->index, "10.30.0.2", 24));
    ASSERT_FALSE((*inner)->LinkSetUp(peer->index));
    auto lo = (*inner)->LinkByName("lo");
    ASSERT_TRUE(lo.has_value());
    ASSERT_FALSE((*inner)->LinkSetUp(lo->index));
    ASSERT_FALSE((*inner)->RouteAdd({.gateway = "10.30.0.1", .link_index = peer->index}));
    auto twice = (*inner)->RouteAdd({.gateway = "10.30.0.1", .link_index = peer->index});
    EXPECT_TRUE(errord::IsErrno(twice, EEXIST)) << twice.Message();
    // Where a second add fails with EEXIST, the replace calls must accept an entry that is already
    // there, so they can be repeated.
    ASSERT_FALSE((*inner)->RouteReplace({.gateway = "10.30.0.1", .link_index = peer->index}));
    ASSERT_FALSE((*inner)->AddrReplace(peer->index, "10.30.0.2", 24));
    auto routes = RunCommand({"ip", "-n", "nl-peer", "route", "show", "default"});
    EXPECT_NE(routes.output.find("default via 10.30.0.1 dev eth0"), std::string::npos) << routes.output;
    // The lookup of an outside address answers the default route's link and gateway.
    auto looked = (*inner)->RouteGet("1.1.1.1");
    ASSERT_TRUE(looked.has_value()) << looked.error().Message();
    ASSERT_EQ(looked->size(), 1u);
    EXPECT_EQ((*looked)[0].link_index, peer->index);
    EXPECT_EQ((*looked)[0].gateway, "10.30.0.1");
    EXPECT_EQ((*looked)[0].dst, "1.1.1.1/32");
    EXPECT_FALSE((*inner)->RouteGet("fd00::1").has_value());

    // Moving a link back out by descriptor, and the pair goes with either end.
    ASSERT_FALSE(h->LinkAddVeth("hv.u", "pv.u"));
    auto pu = h->LinkByName("pv.u");
    ASSERT_TRUE(pu.has_value());
    ASSERT_FALSE(h->LinkSetNsFd(pu->index, nsfd));
    EXPECT_TRUE(IsLinkNotFound(h->LinkByName("pv.u").error()));
    ASSERT_TRUE((*inner)->LinkByName("pv.u").has_value());

    ASSERT_FALSE(h->LinkDel(host->index));
    EXPECT_TRUE(IsLinkNotFound((*inner)->LinkByName("eth0").error()));
    close(nsfd);
  });
}

// A classifier that passes every packet: r0 = TC_ACT_OK; exit.
int LoadPassProgram() {
  // Zeroed first because the verifier rejects instructions whose unused fields are not zero.
  bpf_insn insns[2] = {};
  insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
  insns[0].dst_reg = BPF_REG_0;
  insns[0].imm = TC_ACT_OK;
  insns[1].code = BPF_JMP | BPF_EXIT;
  static const char license[] = "GPL";
  bpf_attr attr;
  // The kernel rejects a bpf_attr with stray non-zero bytes in fields the command does not use, so
  // the whole union is cleared.
  std::memset(&attr, 0, sizeof(attr));
  attr.prog_type = BPF_PROG_TYPE_SCHED_CLS;
  // Counts instructions, not bytes: two of 8 bytes each.
  attr.insn_cnt = 2;
  attr.insns = reinterpret_cast<uint64_t>(insns);
  attr.license = reinterpret_cast<uint64_t>(license);
  // Gives a descriptor that the caller must close, or -1 with errno set.
  return static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof(attr)));
}

TEST(NetlinkTest, ClsactAndBpfFilters) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    auto h = MustOpen();
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->LinkAddVeth("tc0", "tc1"));
    auto link = h->LinkByName("tc0");
    ASSERT_TRUE(link.has_value());
    EXPECT_FALSE(h->HasClsact(link->index).value());
    // The clsact qdisc provides the ingress and egress hooks, so it has to exist before a filter
    // is attached to either.
    ASSERT_FALSE(h->QdiscAddClsact(link->index));
    EXPECT_TRUE(h->HasClsact(link->index).value());
    EXPECT_TRUE(errord::IsErrno(h->QdiscAddClsact(link->index), EEXIST));

    int prog = LoadPassProgram();
    ASSERT_GE(prog, 0) << strerror(errno);
    BpfFilter in{.direction = TcDirection::kIngress, .priority = 1, .handle = 1, .name = "pass_in"};
    BpfFilter out{.direction = TcDirection::kEgress, .priority = 2, .handle = 1, .name = "pass_out"};
    ASSERT_FALSE(h->FilterReplaceBpf(link->index, in, prog));
    ASSERT_FALSE(h->FilterReplaceBpf(link->index, in, prog));  // replaced, not added twice
    ASSERT_FALSE(h->FilterReplaceBpf(link->index, out, prog));
    // An attached filter holds its own reference to the program, so the filters keep working, and
    // still report a program id, after this close.
    close(prog);

    auto ingress = h->FilterListBpf(link->index, TcDirection::kIngress);
    ASSERT_TRUE(ingress.has_value()) << ingress.error().Message();
    ASSERT_EQ(ingress->size(), 1u);
    EXPECT_EQ((*ingress)[0].name, "pass_in");
    EXPECT_EQ((*ingress)[0].priority, 1);
    EXPECT_EQ((*ingress)[0].handle, 1u);
    // With direct action the program's return value is itself the verdict, here TC_ACT_OK, instead
    // of a class match.
    EXPECT_TRUE((*ingress)[0].direct_action);
    EXPECT_GT((*ingress)[0].program_id, 0u);
    auto shown = RunCommand({"tc", "filter", "show", "dev", "tc0", "egress"});
    EXPECT_NE(shown.output.find("pass_out"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("direct-action"), std::string::npos) << shown.output;

    // A classifier of another kind shows in the full list with its priority, not in the bpf one.
    auto u32 = RunCommand({"tc", "filter", "add", "dev", "tc0", "ingress", "prio", "32000", "u32", "match",
                           "u32", "0", "0", "flowid", "1:1"});
    ASSERT_TRUE(u32.ok()) << u32.output;
    auto all = h->FilterList(link->index, TcDirection::kIngress);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    EXPECT_TRUE(std::any_of(all->begin(), all->end(),
                            [](const BpfFilter& f) { return f.kind == "u32" && f.priority == 32000; }));
    EXPECT_TRUE(std::any_of(all->begin(), all->end(),
                            [](const BpfFilter& f) { return f.kind == "bpf" && f.name == "pass_in"; }));
    EXPECT_EQ(h->FilterListBpf(link->index, TcDirection::kIngress)->size(), 1u);

    ASSERT_FALSE(h->FilterDelBpf(link->index, in));
    EXPECT_TRUE(h->FilterListBpf(link->index, TcDirection::kIngress)->empty());
    // The egress filter must survive, which shows that the deletion is confined to the direction
    // given in its argument.
    EXPECT_EQ(h->FilterListBpf(link->index, TcDirection::kEgress)->size(), 1u);
    // The egress filter is still attached here; the kernel drops it together with the qdisc.
    ASSERT_FALSE(h->QdiscDelClsact(link->index));
    EXPECT_FALSE(h->HasClsact(link->index).value());
  });
}

}  // namespace
}  // namespace corvalod::netlink
