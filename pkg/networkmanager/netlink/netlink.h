// A thin rtnetlink layer on libmnl: links (bridges, veth pairs, TAP devices), their state, MTU,
// master and namespace, addresses, routes, and clsact queueing disciplines with cls_bpf filters.
//
// A netlink socket acts in the network namespace where it was created, so a Handle belongs to one
// namespace: Handle::Open() binds to the calling thread's namespace, Handle::OpenInNetNS() to the
// namespace behind a descriptor. Each failure keeps the kernel's errno in its error (IsErrno), and
// a link that does not exist gives ErrLinkNotFound, whose text holds "not found".
//
// A Handle serialises its own requests, so one Handle may be shared by any number of tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"

struct mnl_socket;
struct nlmsghdr;

namespace corvalod::netlink {

inline constexpr errord::Sentinel ErrLinkNotFound{"link not found"};

// True for the error of a lookup whose link does not exist.
bool IsLinkNotFound(const errord::Error& err);

struct Link {
  int index = 0;
  std::string name;
  uint32_t mtu = 0;
  uint32_t flags = 0;  // the kernel's IFF_* bits
  std::vector<uint8_t> hardware_addr;
  int master_index = 0;  // 0: no master
  int parent_index = 0;  // IFLA_LINK: a veth's peer index, 0 when the kernel gives none
  // The link kind as the kernel names it ("bridge", "veth", "tun", ...); empty for a device
  // without one (loopback, a physical NIC).
  std::string kind;

  bool IsUp() const;
  // The kind in the form operators know it from: "tuntap" for the kernel's "tun", "device" for a
  // link without kind, otherwise the kernel's kind.
  std::string Type() const;
};

struct Address {
  int family = 0;       // AF_INET or AF_INET6
  int link_index = 0;
  std::string ip;       // text form
  int prefix_len = 0;

  bool operator==(const Address&) const = default;
};

struct Route {
  std::string dst;      // "a.b.c.d/n"; empty: the default route
  std::string gateway;  // empty: none
  int link_index = 0;   // 0: none
};

// Where a classifier sits on a clsact queueing discipline.
enum class TcDirection { kIngress, kEgress };

// One cls_bpf filter of a link (FilterList also reports filters of other kinds in this form).
struct BpfFilter {
  TcDirection direction = TcDirection::kIngress;
  uint16_t priority = 1;      // the filter's preference; 0 lets the kernel choose
  uint32_t handle = 1;
  std::string name;           // the program's name as tc shows it
  uint32_t program_id = 0;    // filled by FilterList
  bool direct_action = true;
  std::string kind = "bpf";   // the classifier's kind as the kernel names it ("bpf", "u32", ...)
};

struct TapOptions {
  std::string name;
  bool persist = true;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mtu = 0;  // 0: the kernel's default
};

class Handle {
 public:
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // A handle in the calling thread's network namespace.
  [[nodiscard]] static errord::Result<std::unique_ptr<Handle>> Open();
  // A handle in the namespace of `netns_fd` (an open /proc/<pid>/ns/net or /run/netns/<name>).
  [[nodiscard]] static errord::Result<std::unique_ptr<Handle>> OpenInNetNS(int netns_fd);

  [[nodiscard]] errord::Result<Link> LinkByName(const std::string& name);
  [[nodiscard]] errord::Result<Link> LinkByIndex(int index);
  [[nodiscard]] errord::Result<std::vector<Link>> LinkList();

  // Creates a bridge (create, exclusive, acknowledged; no other attribute).
  [[nodiscard]] errord::Error LinkAddBridge(const std::string& name);
  // Creates a veth pair `name` <-> `peer`; the peer is created straight into the namespace of
  // `peer_netns_fd` when it is not -1.
  [[nodiscard]] errord::Error LinkAddVeth(const std::string& name, const std::string& peer,
                                          int peer_netns_fd = -1);
  // Creates a TAP device through the TUN driver, without packet-information header, one queue.
  // The device is made in the namespace of the calling thread (the TUN driver's rule), so call it
  // on this handle's namespace. A failure after the device exists deletes it again.
  [[nodiscard]] errord::Error LinkAddTap(const TapOptions& options);

  [[nodiscard]] errord::Error LinkDel(int index);
  [[nodiscard]] errord::Error LinkSetUp(int index);
  [[nodiscard]] errord::Error LinkSetDown(int index);
  [[nodiscard]] errord::Error LinkSetMTU(int index, uint32_t mtu);
  // 0 detaches the link from its master.
  [[nodiscard]] errord::Error LinkSetMaster(int index, int master_index);
  [[nodiscard]] errord::Error LinkSetHardwareAddr(int index, const std::vector<uint8_t>& mac);
  [[nodiscard]] errord::Error LinkSetName(int index, const std::string& name);
  [[nodiscard]] errord::Error LinkSetNsFd(int index, int netns_fd);

  // Adds `ip`/`prefix_len` (IPv4 or IPv6) to the link.
  [[nodiscard]] errord::Error AddrAdd(int index, const std::string& ip, int prefix_len);
  // Adds the address, or replaces the attributes of the same address.
  [[nodiscard]] errord::Error AddrReplace(int index, const std::string& ip, int prefix_len);
  [[nodiscard]] errord::Error AddrDel(int index, const std::string& ip, int prefix_len);
  // The addresses of one link (index > 0) or of every link (0).
  [[nodiscard]] errord::Result<std::vector<Address>> AddrList(int index = 0);

  [[nodiscard]] errord::Error RouteAdd(const Route& route);
  // The kernel's answer to "which route takes a packet to the IPv4 address `dst`": the routes of
  // that lookup (normally one), with their output link and gateway.
  [[nodiscard]] errord::Result<std::vector<Route>> RouteGet(const std::string& dst);

  // Adds the clsact queueing discipline to a link; EEXIST when it has one.
  [[nodiscard]] errord::Error QdiscAddClsact(int index);
  // Removes it with every filter on it.
  [[nodiscard]] errord::Error QdiscDelClsact(int index);
  // Whether the link carries a clsact queueing discipline.
  [[nodiscard]] errord::Result<bool> HasClsact(int index);
  // Attaches the eBPF program behind `program_fd` as a cls_bpf filter (ETH_P_ALL) on the link's
  // clsact hook; an existing filter of the same priority and handle is replaced.
  [[nodiscard]] errord::Error FilterReplaceBpf(int index, const BpfFilter& filter, int program_fd);
  [[nodiscard]] errord::Error FilterDelBpf(int index, const BpfFilter& filter);
  [[nodiscard]] errord::Result<std::vector<BpfFilter>> FilterListBpf(int index, TcDirection direction);
  // Every filter on the hook whatever its kind, so a caller can tell a handle and priority that
  // another classifier holds; name, program and flags are filled for "bpf" filters only.
  [[nodiscard]] errord::Result<std::vector<BpfFilter>> FilterList(int index, TcDirection direction);
  // Adds the route, or replaces the route to the same destination.
  [[nodiscard]] errord::Error RouteReplace(const Route& route);

 private:
  explicit Handle(mnl_socket* sock);
  using Callback = std::function<void(const nlmsghdr*)>;
  // Sends the request in `buf` and reads the answer until its ack or its dump's end.
  [[nodiscard]] errord::Error Exchange(nlmsghdr* nlh, const Callback& on_message);
  [[nodiscard]] errord::Result<Link> FetchLink(nlmsghdr* nlh, const std::string& missing,
                                               const std::string& label);
  [[nodiscard]] errord::Error LinkSetFlags(int index, uint32_t change, uint32_t flags,
                                           std::string_view what);
  [[nodiscard]] errord::Error AddrNew(int index, const std::string& ip, int prefix_len,
                                      uint16_t flags);
  [[nodiscard]] errord::Error RouteNew(const Route& route, uint16_t flags);

  std::mutex mu_;  // guards sock_ and seq_ for a whole request
  mnl_socket* sock_;
  uint32_t portid_;
  uint32_t seq_;
};

// Runs `fn` on a fresh thread moved into the namespace of `netns_fd`, and waits for it. The
// calling thread's namespace never changes.
[[nodiscard]] errord::Error RunInNetNS(int netns_fd, const std::function<errord::Error()>& fn);

}  // namespace corvalod::netlink
