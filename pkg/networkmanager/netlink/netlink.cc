/*
 * Turns calls on links, addresses, routes and traffic-control filters into rtnetlink messages and
 * turns the kernel's answers back into plain structs. A typical method fills a Request on its
 * stack: the type-specific header first, then the attributes. It hands the message to Exchange,
 * which numbers it, sends it and feeds reply messages to a callback until an ack, an error or the
 * end of a dump. The methods of one Handle share its socket and sequence counter, so Exchange
 * holds the mutex for the whole round trip. TAP creation is the exception: it uses ioctls on the
 * TUN driver and netlink only for lookup and MTU.
 */
#include "pkg/networkmanager/netlink/netlink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"

namespace corvalod::netlink {
namespace {

// A dump packs many messages into one datagram. If a datagram does not fit the buffer, libmnl
// reports ENOSPC and the whole request fails.
constexpr size_t kRecvBufferSize = 64 * 1024;

// Takes the error number as an argument, not from errno, so a caller can save it before a clean-up
// call overwrites it.
errord::Error ErrnoError(std::string_view what, int e) {
  return errord::Errorf("%s: %w", what, errord::Error::FromErrno(e));
}

// The attribute table of one message level, indexed by type.
template <size_t N>
struct AttrTable {
  // One slot more than N because the kernel's *_MAX constants are themselves valid types. A slot
  // stays null when the message lacks that attribute, and callers test for that.
  const nlattr* attr[N + 1] = {};
};

// Callback for libmnl's attribute walkers. It stores pointers into the message, not copies, so a
// table may be used only while the receive buffer still holds that message. If a type occurs
// twice, the last one wins.
template <size_t N>
int CollectAttr(const nlattr* attr, void* data) {
  auto* table = static_cast<AttrTable<N>*>(data);
  uint16_t type = mnl_attr_get_type(attr);
  // A newer kernel may send types beyond the headers this was built with. They are skipped, since
  // storing them would write past the table.
  if (type <= N) table->attr[type] = attr;
  return MNL_CB_OK;
}

// Expects an RTM_NEWLINK message. Fields whose attribute is absent keep the defaults of Link, so a
// link without master reports master_index 0. Strings and the hardware address are copied out, so
// the result outlives the receive buffer.
Link ParseLink(const nlmsghdr* nlh) {
  Link link;
  const auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  link.index = ifm->ifi_index;
  link.flags = ifm->ifi_flags;
  AttrTable<IFLA_MAX> tb;
  mnl_attr_parse(nlh, sizeof(*ifm), CollectAttr<IFLA_MAX>, &tb);
  if (const nlattr* a = tb.attr[IFLA_IFNAME]) link.name = mnl_attr_get_str(a);
  if (const nlattr* a = tb.attr[IFLA_MTU]) link.mtu = mnl_attr_get_u32(a);
  if (const nlattr* a = tb.attr[IFLA_MASTER]) link.master_index = static_cast<int>(mnl_attr_get_u32(a));
  if (const nlattr* a = tb.attr[IFLA_LINK]) link.parent_index = static_cast<int>(mnl_attr_get_u32(a));
  if (const nlattr* a = tb.attr[IFLA_ADDRESS]) {
    const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
    link.hardware_addr.assign(p, p + mnl_attr_get_payload_len(a));
  }
  // The kind sits one level deeper, nested inside IFLA_LINKINFO. Devices such as loopback have no
  // such nest and keep an empty kind, which Link::Type() reports as "device".
  if (const nlattr* a = tb.attr[IFLA_LINKINFO]) {
    AttrTable<IFLA_INFO_MAX> info;
    mnl_attr_parse_nested(a, CollectAttr<IFLA_INFO_MAX>, &info);
    if (const nlattr* k = info.attr[IFLA_INFO_KIND]) link.kind = mnl_attr_get_str(k);
  }
  return link;
}

// Parses `ip` into its family and bytes.
bool ParseIP(const std::string& ip, int* family, unsigned char out[16]) {
  if (inet_pton(AF_INET, ip.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// Inverse of ParseIP for one address. A family that inet_ntop does not know yields an empty
// string, not an error.
std::string FormatIP(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, text, sizeof(text))) return "";
  return text;
}

// A request buffer with its header in place.
struct Request {
  // The struct pointers handed out by Request point into this array, hence the alignment. `nlh`
  // points here too, so a copied Request would still refer to the buffer of the original.
  alignas(nlmsghdr) char buf[8192];
  nlmsghdr* nlh;

  Request(uint16_t type, uint16_t flags) {
    // Callers rely on the zeroing: header fields they do not set, such as the family in LinkSetMTU
    // or the flags in LinkSetName, go out as 0.
    std::memset(buf, 0, sizeof(buf));
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  }
  // Appends the type-specific header and grows nlmsg_len by its aligned size. It must come before
  // the first attribute, because the kernel expects this header straight after the nlmsghdr.
  template <typename T>
  T* Extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  }
};

}  // namespace

bool IsLinkNotFound(const errord::Error& err) { return errord::Is(err, ErrLinkNotFound); }

// Tests the administrative state that LinkSetUp and LinkSetDown change. It does not say whether
// the link has a carrier.
bool Link::IsUp() const { return (flags & IFF_UP) != 0; }

std::string Link::Type() const {
  if (kind == "tun") return "tuntap";
  if (kind.empty()) return "device";
  return kind;
}

// The socket must already be bound: the port id read here is the one assigned by the bind, and
// Exchange uses it to check that replies are meant for this socket. The handle takes ownership of
// the socket.
Handle::Handle(mnl_socket* sock)
    : sock_(sock), portid_(mnl_socket_get_portid(sock)), seq_(static_cast<uint32_t>(time(nullptr))) {}

Handle::~Handle() {
  if (sock_) mnl_socket_close(sock_);
}

errord::Result<std::unique_ptr<Handle>> Handle::Open() {
  mnl_socket* sock = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!sock) return errord::Unexpected(ErrnoError("open rtnetlink socket", errno));
  if (mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Closing the socket may change errno, so the bind's error is saved first.
    int e = errno;
    mnl_socket_close(sock);
    return errord::Unexpected(ErrnoError("bind rtnetlink socket", e));
  }
  return std::unique_ptr<Handle>(new Handle(sock));
}

// Only the opening has to happen inside the target namespace. The socket stays tied to it after
// the worker thread has ended, so the handle can then be used from threads in other namespaces.
errord::Result<std::unique_ptr<Handle>> Handle::OpenInNetNS(int netns_fd) {
  std::unique_ptr<Handle> handle;
  errord::Error err = RunInNetNS(netns_fd, [&]() -> errord::Error {
    auto h = Open();
    if (!h) return h.error();
    handle = std::move(*h);
    return {};
  });
  if (err) return errord::Unexpected(err);
  return handle;
}

// Returns an empty error on success. A request must carry NLM_F_ACK or NLM_F_DUMP, because only an
// ack, an error or the end of a dump leaves the loop; without them it would wait for ever after
// the last reply. `on_message` runs with the mutex held, so it must not call back into the same
// Handle, which would deadlock.
errord::Error Handle::Exchange(nlmsghdr* nlh, const Callback& on_message) {
  // Held until the answer is complete. Otherwise two threads could read each other's replies from
  // the shared socket.
  std::lock_guard lock(mu_);
  nlh->nlmsg_seq = ++seq_;
  const uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0) return ErrnoError("netlink send", errno);
  std::vector<char> buf(kRecvBufferSize);
  struct Ctx {
    const Callback* cb;
  } ctx{&on_message};
  auto data_cb = [](const nlmsghdr* m, void* data) -> int {
    auto* c = static_cast<Ctx*>(data);
    // Requests that expect only an ack pass nullptr, which becomes an empty std::function. Calling
    // that would throw.
    if (*c->cb) (*c->cb)(m);
    return MNL_CB_OK;
  };
  while (true) {
    ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
    if (n < 0) {
      // The request has already been sent, so a signal only restarts the wait for its answer.
      if (errno == EINTR) continue;
      return ErrnoError("netlink receive", errno);
    }
    // Checks port id and sequence number of each message and calls data_cb for the data ones. An
    // ack or the end of a dump gives MNL_CB_STOP; an error message sets errno to the kernel's code
    // and gives a negative value. MNL_CB_OK means more is to come, so the loop reads again.
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid_, data_cb, &ctx);
    // Returned without context so that callers can wrap it with their own text and FetchLink can
    // test it for ENODEV.
    if (ret < 0) return errord::Error::FromErrno(errno);
    if (ret == MNL_CB_STOP) return {};
  }
}

errord::Result<Link> Handle::LinkByName(const std::string& name) {
  // IFNAMSIZ is 16 and counts the terminating zero, so the longest possible name has 15
  // characters. No link can have a longer or empty name, so the answer is "not found" without
  // asking the kernel.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return errord::Unexpected(errord::Errorf("%w: %q", ErrLinkNotFound, name));
  }
  // The link itself arrives as a data message, which does not end Exchange. The ack requested here
  // does.
  Request req(RTM_GETLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(req.nlh, IFLA_IFNAME, name.c_str());
  mnl_attr_put_u32(req.nlh, IFLA_EXT_MASK, RTEXT_FILTER_VF);
  return FetchLink(req.nlh, name, name);
}

// For index 7, a missing link is reported as "index 7" and other failures as "get link 7".
errord::Result<Link> Handle::LinkByIndex(int index) {
  Request req(RTM_GETLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  return FetchLink(req.nlh, errord::Sprintf("index %d", index), std::to_string(index));
}

// Sends one RTM_GETLINK request and reads back its link; `missing` names the link in the
// not-found error, `label` in any other.
errord::Result<Link> Handle::FetchLink(nlmsghdr* nlh, const std::string& missing,
                                       const std::string& label) {
  Link link;
  bool found = false;
  errord::Error err = Exchange(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK) {
      link = ParseLink(m);
      found = true;
    }
  });
  if (err) {
    // ENODEV is the kernel's answer for an unknown name or index. Mapping it to the sentinel lets
    // IsLinkNotFound tell absence from a failed lookup, which LinkAddTap depends on.
    if (errord::IsErrno(err, ENODEV)) {
      return errord::Unexpected(errord::Errorf("%w: %s", ErrLinkNotFound, missing));
    }
    return errord::Unexpected(errord::Errorf("get link %s: %w", label, err));
  }
  // An ack without any link message also counts as not found, so callers never get a
  // default-constructed Link as a success.
  if (!found) return errord::Unexpected(errord::Errorf("%w: %s", ErrLinkNotFound, missing));
  return link;
}

// The dump is spread over several messages, each adding one link. If it fails part way, the links
// gathered so far are dropped and only the error is returned.
errord::Result<std::vector<Link>> Handle::LinkList() {
  Request req(RTM_GETLINK, NLM_F_DUMP);
  req.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  errord::Error err = Exchange(req.nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK) links.push_back(ParseLink(m));
  });
  if (err) return errord::Unexpected(errord::Errorf("list links: %w", err));
  return links;
}

// NLM_F_EXCL makes an existing link of that name an EEXIST error instead of a request to modify
// it.
errord::Error Handle::LinkAddBridge(const std::string& name) {
  Request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  req.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(req.nlh, IFLA_IFNAME, name.c_str());
  nlattr* info = mnl_attr_nest_start(req.nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(req.nlh, IFLA_INFO_KIND, "bridge");
  mnl_attr_nest_end(req.nlh, info);
  if (auto err = Exchange(req.nlh, nullptr)) return errord::Errorf("add bridge %s: %w", name, err);
  return {};
}

// Builds three nests: IFLA_LINKINFO holds the kind and IFLA_INFO_DATA, which holds VETH_INFO_PEER
// with the description of the other end. They must be closed innermost first, since each closing
// call computes the length from the current end of the message.
errord::Error Handle::LinkAddVeth(const std::string& name, const std::string& peer,
                                  int peer_netns_fd) {
  Request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  req.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(req.nlh, IFLA_IFNAME, name.c_str());
  nlattr* info = mnl_attr_nest_start(req.nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(req.nlh, IFLA_INFO_KIND, "veth");
  nlattr* data = mnl_attr_nest_start(req.nlh, IFLA_INFO_DATA);
  nlattr* peer_nest = mnl_attr_nest_start(req.nlh, VETH_INFO_PEER);
  // The peer's attributes follow an ifinfomsg of its own.
  mnl_nlmsg_put_extra_header(req.nlh, sizeof(ifinfomsg));
  mnl_attr_put_strz(req.nlh, IFLA_IFNAME, peer.c_str());
  // Placed inside the peer's nest, so only the peer goes to that namespace. At the outer level the
  // attribute would apply to `name` instead. A negative descriptor leaves both ends in the
  // handle's namespace.
  if (peer_netns_fd >= 0) mnl_attr_put_u32(req.nlh, IFLA_NET_NS_FD, static_cast<uint32_t>(peer_netns_fd));
  mnl_attr_nest_end(req.nlh, peer_nest);
  mnl_attr_nest_end(req.nlh, data);
  mnl_attr_nest_end(req.nlh, info);
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("add veth %s peer %s: %w", name, peer, err);
  }
  return {};
}

errord::Error Handle::LinkAddTap(const TapOptions& options) {
  // Unlike LinkByName, which treats such a name as not found, creation has to refuse it, because
  // ifr_name holds at most 15 characters and a terminator.
  if (options.name.empty() || options.name.size() >= IFNAMSIZ) {
    return errord::Errorf("invalid TAP name %q", options.name);
  }
  // TUNSETIFF attaches to an existing TAP of the same name instead of failing, and the clean-up
  // below would then delete a device that is not ours.
  if (auto existing = LinkByName(options.name)) {
    return errord::Errorf("create TAP %s: %w", options.name, errord::Error::FromErrno(EEXIST));
  } else if (!IsLinkNotFound(existing.error())) {
    return existing.error();
  }
  util::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return ErrnoError("open /dev/net/tun", errno);
  ifreq ifr{};
  // The structure is zeroed and at most 15 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, options.name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // Every failure closes the descriptor. Once TUNSETPERSIST succeeded the device outlives it, so
  // persistence is turned off again first, and the device goes with the descriptor. That needs no
  // lookup, which may be the very step that failed.
  util::Undo undo;
  undo.Add([&] { fd.Reset(); });
  // The caller's errno is read as an argument, before the undo steps make system calls that could
  // change it.
  auto fail = [&](std::string_view what, int e) { return undo.Run(ErrnoError(what, e)); };
  if (ioctl(fd.Get(), TUNSETIFF, &ifr) < 0) return fail("TUNSETIFF", errno);
  if (ioctl(fd.Get(), TUNSETOWNER, static_cast<unsigned long>(options.owner)) < 0) {
    return fail("TUNSETOWNER", errno);
  }
  if (ioctl(fd.Get(), TUNSETGROUP, static_cast<unsigned long>(options.group)) < 0) {
    return fail("TUNSETGROUP", errno);
  }
  // Until TUNSETPERSIST the device lives only as long as the descriptor.
  if (options.persist) {
    if (ioctl(fd.Get(), TUNSETPERSIST, 1UL) < 0) return fail("TUNSETPERSIST", errno);
    // Added after the step that closes the descriptor and run before it, because the ioctl needs
    // the descriptor open.
    undo.Add([&] { (void)ioctl(fd.Get(), TUNSETPERSIST, 0UL); });
  }
  // The MTU is set over netlink, which addresses links by index, so the new device has to be
  // looked up first. An MTU of 0 skips this and keeps the driver's default.
  if (options.mtu > 0) {
    auto link = LinkByName(options.name);
    if (!link) return undo.Run(errord::Errorf("find created TAP %s: %w", options.name, link.error()));
    if (auto err = LinkSetMTU(link->index, options.mtu)) return undo.Run(err);
  }
  undo.Dismiss();
  return {};
}

errord::Error Handle::LinkDel(int index) {
  Request req(RTM_DELLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  if (auto err = Exchange(req.nlh, nullptr)) return errord::Errorf("delete link %d: %w", index, err);
  return {};
}

// `change` is the mask of flag bits the kernel may touch and `flags` gives their new values.
// Setting a link down sends change IFF_UP with flags 0, which clears that bit and leaves the
// others alone. Without NLM_F_CREATE, RTM_NEWLINK modifies an existing link and does not make a
// new one.
errord::Error Handle::LinkSetFlags(int index, uint32_t change, uint32_t flags,
                                   std::string_view what) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  ifm->ifi_change = change;
  ifm->ifi_flags = flags;
  if (auto err = Exchange(req.nlh, nullptr)) return errord::Errorf("%s link %d: %w", what, index, err);
  return {};
}

errord::Error Handle::LinkSetUp(int index) { return LinkSetFlags(index, IFF_UP, IFF_UP, "set up"); }

errord::Error Handle::LinkSetDown(int index) { return LinkSetFlags(index, IFF_UP, 0, "set down"); }

// Flags and change mask both stay 0 in the header, so the kernel alters the MTU and not the up or
// down state. The other single-attribute setters below work the same way.
errord::Error Handle::LinkSetMTU(int index, uint32_t mtu) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_index = index;
  mnl_attr_put_u32(req.nlh, IFLA_MTU, mtu);
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("set mtu %d of link %d: %w", mtu, index, err);
  }
  return {};
}

errord::Error Handle::LinkSetMaster(int index, int master_index) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_index = index;
  // Sent even for 0, which detaches the link. Leaving the attribute out would mean "no change".
  mnl_attr_put_u32(req.nlh, IFLA_MASTER, static_cast<uint32_t>(master_index));
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("set master %d of link %d: %w", master_index, index, err);
  }
  return {};
}

errord::Error Handle::LinkSetHardwareAddr(int index, const std::vector<uint8_t>& mac) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_index = index;
  // The raw bytes go out in the order of the vector, which also gives the attribute its length:
  // six bytes for an Ethernet device.
  mnl_attr_put(req.nlh, IFLA_ADDRESS, mac.size(), mac.data());
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("set hardware address of link %d: %w", index, err);
  }
  return {};
}

// The index does not change with the name, so indexes that callers already hold stay valid.
errord::Error Handle::LinkSetName(int index, const std::string& name) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_index = index;
  mnl_attr_put_strz(req.nlh, IFLA_IFNAME, name.c_str());
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("rename link %d to %s: %w", index, name, err);
  }
  return {};
}

// Once moved, the link is no longer visible through this handle. It has to be looked up again by a
// handle of the target namespace, where its index may differ.
errord::Error Handle::LinkSetNsFd(int index, int netns_fd) {
  Request req(RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = req.Extra<ifinfomsg>();
  ifm->ifi_index = index;
  mnl_attr_put_u32(req.nlh, IFLA_NET_NS_FD, static_cast<uint32_t>(netns_fd));
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("move link %d to namespace: %w", index, err);
  }
  return {};
}

namespace {
// Shared by adding and deleting. It checks its input before it writes to the request, and callers
// return its error without sending anything. It needs a fresh Request, because it appends the
// ifaddrmsg that must come right after the netlink header.
errord::Error PutAddr(Request& req, int index, const std::string& ip, int prefix_len) {
  int family = 0;
  unsigned char bytes[16] = {};
  if (!ParseIP(ip, &family, bytes)) return errord::Errorf("invalid IP address %q", ip);
  const int max = family == AF_INET ? 32 : 128;
  if (prefix_len < 0 || prefix_len > max) return errord::Errorf("invalid prefix length %d", prefix_len);
  auto* ifa = req.Extra<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(family);
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix_len);
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  const size_t len = family == AF_INET ? 4 : 16;
  // IFA_LOCAL and IFA_ADDRESS carry the same value. Different values would describe a
  // point-to-point link with the peer in IFA_ADDRESS.
  mnl_attr_put(req.nlh, IFA_LOCAL, len, bytes);
  mnl_attr_put(req.nlh, IFA_ADDRESS, len, bytes);
  return {};
}
}  // namespace

// Fails with EEXIST if the link already has the address; AddrReplace differs only in asking for
// replacement instead of exclusivity.
errord::Error Handle::AddrAdd(int index, const std::string& ip, int prefix_len) {
  return AddrNew(index, ip, prefix_len, NLM_F_CREATE | NLM_F_EXCL);
}

errord::Error Handle::AddrReplace(int index, const std::string& ip, int prefix_len) {
  return AddrNew(index, ip, prefix_len, NLM_F_CREATE | NLM_F_REPLACE);
}

errord::Error Handle::AddrNew(int index, const std::string& ip, int prefix_len, uint16_t flags) {
  // The ack is added here for both callers, since Exchange waits for it.
  Request req(RTM_NEWADDR, flags | NLM_F_ACK);
  if (auto err = PutAddr(req, index, ip, prefix_len)) return err;
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("add address %s/%d to link %d: %w", ip, prefix_len, index, err);
  }
  return {};
}

errord::Error Handle::AddrDel(int index, const std::string& ip, int prefix_len) {
  Request req(RTM_DELADDR, NLM_F_ACK);
  if (auto err = PutAddr(req, index, ip, prefix_len)) return err;
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("delete address %s/%d from link %d: %w", ip, prefix_len, index, err);
  }
  return {};
}

errord::Result<std::vector<Address>> Handle::AddrList(int index) {
  Request req(RTM_GETADDR, NLM_F_DUMP);
  req.Extra<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  std::vector<Address> out;
  errord::Error err = Exchange(req.nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    // The request names no link, so the selection happens here on the messages of the dump. An
    // index of 0 keeps the addresses of all links.
    if (index > 0 && static_cast<int>(ifa->ifa_index) != index) return;
    AttrTable<IFA_MAX> tb;
    mnl_attr_parse(m, sizeof(*ifa), CollectAttr<IFA_MAX>, &tb);
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a point-to-point
    // link and the only one for IPv6.
    const nlattr* a = tb.attr[IFA_LOCAL] ? tb.attr[IFA_LOCAL] : tb.attr[IFA_ADDRESS];
    if (!a) return;
    Address addr;
    addr.family = ifa->ifa_family;
    addr.link_index = static_cast<int>(ifa->ifa_index);
    addr.prefix_len = ifa->ifa_prefixlen;
    addr.ip = FormatIP(ifa->ifa_family, mnl_attr_get_payload(a));
    out.push_back(std::move(addr));
  });
  if (err) return errord::Unexpected(errord::Errorf("list addresses: %w", err));
  return out;
}

errord::Error Handle::RouteAdd(const Route& route) { return RouteNew(route, NLM_F_CREATE | NLM_F_EXCL); }

errord::Error Handle::RouteReplace(const Route& route) {
  return RouteNew(route, NLM_F_CREATE | NLM_F_REPLACE);
}

// Asks the kernel to resolve one host address instead of dumping the table. IPv6 addresses are
// refused before anything is sent.
errord::Result<std::vector<Route>> Handle::RouteGet(const std::string& dst) {
  int family = 0;
  unsigned char bytes[16] = {};
  if (!ParseIP(dst, &family, bytes) || family != AF_INET) {
    return errord::Unexpected(errord::Errorf("invalid route lookup address %q", dst));
  }
  Request req(RTM_GETROUTE, NLM_F_ACK);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  mnl_attr_put(req.nlh, RTA_DST, 4, bytes);
  std::vector<Route> out;
  errord::Error err = Exchange(req.nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    AttrTable<RTA_MAX> tb;
    mnl_attr_parse(m, sizeof(*r), CollectAttr<RTA_MAX>, &tb);
    Route route;
    if (tb.attr[RTA_DST]) {
      route.dst = FormatIP(r->rtm_family, mnl_attr_get_payload(tb.attr[RTA_DST])) + "/" +
                  std::to_string(r->rtm_dst_len);
    }
    if (tb.attr[RTA_GATEWAY]) route.gateway = FormatIP(r->rtm_family, mnl_attr_get_payload(tb.attr[RTA_GATEWAY]));
    if (tb.attr[RTA_OIF]) route.link_index = static_cast<int>(mnl_attr_get_u32(tb.attr[RTA_OIF]));
    out.push_back(std::move(route));
  });
  if (err) return errord::Unexpected(errord::Errorf("get route to %s: %w", dst, err));
  return out;
}

errord::Error Handle::RouteNew(const Route& route, uint16_t flags) {
  Request req(RTM_NEWROUTE, flags | NLM_F_ACK);
  auto* rtm = req.Extra<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_BOOT;
  // Without a gateway the destination is reached directly on the link, which is link scope. A
  // route through a gateway leads beyond it and gets universe scope.
  rtm->rtm_scope = route.gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNICAST;
  int family = 0;
  unsigned char bytes[16] = {};
  // An empty destination leaves the length at 0 and sends no RTA_DST, which is how the kernel
  // recognises a default route.
  if (!route.dst.empty()) {
    auto slash = route.dst.find('/');
    std::string ip = route.dst.substr(0, slash);
    int len = slash == std::string::npos ? 32 : std::atoi(route.dst.c_str() + slash + 1);
    if (!ParseIP(ip, &family, bytes) || family != AF_INET || len < 0 || len > 32) {
      return errord::Errorf("invalid route destination %q", route.dst);
    }
    rtm->rtm_dst_len = static_cast<uint8_t>(len);
    mnl_attr_put(req.nlh, RTA_DST, 4, bytes);
  }
  if (!route.gateway.empty()) {
    // `bytes` can be reused here because mnl_attr_put has already copied the destination into the
    // message.
    if (!ParseIP(route.gateway, &family, bytes) || family != AF_INET) {
      return errord::Errorf("invalid route gateway %q", route.gateway);
    }
    mnl_attr_put(req.nlh, RTA_GATEWAY, 4, bytes);
  }
  // Without an output link the kernel derives it from the gateway.
  if (route.link_index > 0) mnl_attr_put_u32(req.nlh, RTA_OIF, static_cast<uint32_t>(route.link_index));
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("add route %s via %s: %w", route.dst.empty() ? "default" : route.dst,
                          route.gateway, err);
  }
  return {};
}

namespace {

// Combines the major number of the clsact qdisc with the minor number of one of its two hooks:
// 0xFFFFFFF2 for ingress, 0xFFFFFFF3 for egress.
uint32_t ClsactParent(TcDirection d) {
  return TC_H_MAKE(TC_H_CLSACT, d == TcDirection::kIngress ? TC_H_MIN_INGRESS : TC_H_MIN_EGRESS);
}

std::string_view DirectionName(TcDirection d) { return d == TcDirection::kIngress ? "ingress" : "egress"; }

// Fills in the same identification for adding and removing. The handle is the qdisc's major number
// with minor 0, 0xFFFF0000, and the parent is the fixed clsact attachment point, so a link has
// room for only one.
tcmsg* PutClsact(Request& req, int index) {
  auto* tcm = req.Extra<tcmsg>();
  tcm->tcm_family = AF_UNSPEC;
  tcm->tcm_ifindex = index;
  tcm->tcm_handle = TC_H_MAKE(TC_H_CLSACT, 0);
  tcm->tcm_parent = TC_H_CLSACT;
  mnl_attr_put_strz(req.nlh, TCA_KIND, "clsact");
  return tcm;
}

// Direction, priority and handle together identify a filter, so replacing and deleting must build
// them alike. That is why both go through here.
tcmsg* PutFilter(Request& req, int index, const BpfFilter& f) {
  auto* tcm = req.Extra<tcmsg>();
  tcm->tcm_family = AF_UNSPEC;
  tcm->tcm_ifindex = index;
  tcm->tcm_parent = ClsactParent(f.direction);
  tcm->tcm_handle = f.handle;
  // The upper 16 bits hold the priority and the lower 16 the protocol in network byte order.
  // Priority 1 with ETH_P_ALL (0x0003) gives 0x00010300 on a little-endian machine.
  tcm->tcm_info = TC_H_MAKE(static_cast<uint32_t>(f.priority) << 16, htons(ETH_P_ALL));
  mnl_attr_put_strz(req.nlh, TCA_KIND, "bpf");
  return tcm;
}

}  // namespace

errord::Error Handle::QdiscAddClsact(int index) {
  Request req(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  PutClsact(req, index);
  if (auto err = Exchange(req.nlh, nullptr)) return errord::Errorf("add clsact to link %d: %w", index, err);
  return {};
}

errord::Error Handle::QdiscDelClsact(int index) {
  Request req(RTM_DELQDISC, NLM_F_ACK);
  PutClsact(req, index);
  if (auto err = Exchange(req.nlh, nullptr)) return errord::Errorf("delete clsact of link %d: %w", index, err);
  return {};
}

errord::Result<bool> Handle::HasClsact(int index) {
  Request req(RTM_GETQDISC, NLM_F_DUMP);
  auto* tcm = req.Extra<tcmsg>();
  tcm->tcm_family = AF_UNSPEC;
  tcm->tcm_ifindex = index;
  bool found = false;
  errord::Error err = Exchange(req.nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWQDISC) return;
    const auto* t = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(m));
    // Checked on each message so that a qdisc of another link in the dump cannot count for this
    // one.
    if (t->tcm_ifindex != index) return;
    AttrTable<TCA_MAX> tb;
    mnl_attr_parse(m, sizeof(*t), CollectAttr<TCA_MAX>, &tb);
    if (tb.attr[TCA_KIND] && std::string_view(mnl_attr_get_str(tb.attr[TCA_KIND])) == "clsact") found = true;
  });
  if (err) return errord::Unexpected(errord::Errorf("list qdiscs of link %d: %w", index, err));
  return found;
}

// The link needs its clsact qdisc first, see QdiscAddClsact, as the filter's parent is one of that
// qdisc's hooks. The kernel takes its own reference to the program, so the caller may close
// `program_fd` after success.
errord::Error Handle::FilterReplaceBpf(int index, const BpfFilter& filter, int program_fd) {
  Request req(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  PutFilter(req, index, filter);
  nlattr* opts = mnl_attr_nest_start(req.nlh, TCA_OPTIONS);
  mnl_attr_put_u32(req.nlh, TCA_BPF_FD, static_cast<uint32_t>(program_fd));
  mnl_attr_put_strz(req.nlh, TCA_BPF_NAME, filter.name.c_str());
  // In direct-action mode the program's return value is itself the verdict on the packet, with no
  // separate action attached.
  if (filter.direct_action) mnl_attr_put_u32(req.nlh, TCA_BPF_FLAGS, TCA_BPF_FLAG_ACT_DIRECT);
  mnl_attr_nest_end(req.nlh, opts);
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("attach bpf filter %s to %s of link %d: %w", filter.name,
                          DirectionName(filter.direction), index, err);
  }
  return {};
}

// The kernel finds the filter by direction, priority and handle. The name is used only in the
// error text, so it need not match the attached program.
errord::Error Handle::FilterDelBpf(int index, const BpfFilter& filter) {
  Request req(RTM_DELTFILTER, NLM_F_ACK);
  PutFilter(req, index, filter);
  if (auto err = Exchange(req.nlh, nullptr)) {
    return errord::Errorf("delete bpf filter %s from %s of link %d: %w", filter.name,
                          DirectionName(filter.direction), index, err);
  }
  return {};
}

errord::Result<std::vector<BpfFilter>> Handle::FilterList(int index, TcDirection direction) {
  Request req(RTM_GETTFILTER, NLM_F_DUMP);
  auto* tcm = req.Extra<tcmsg>();
  tcm->tcm_family = AF_UNSPEC;
  tcm->tcm_ifindex = index;
  tcm->tcm_parent = ClsactParent(direction);
  std::vector<BpfFilter> out;
  errord::Error err = Exchange(req.nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWTFILTER) return;
    const auto* t = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(m));
    AttrTable<TCA_MAX> tb;
    mnl_attr_parse(m, sizeof(*t), CollectAttr<TCA_MAX>, &tb);
    // The dump also reports each priority's chain head without options.
    if (!tb.attr[TCA_KIND] || !tb.attr[TCA_OPTIONS]) return;
    BpfFilter f;
    f.kind = mnl_attr_get_str(tb.attr[TCA_KIND]);
    // Taken from the request, since the dump was asked for this one hook only.
    f.direction = direction;
    // Reverses the packing in PutFilter: 0x00010300 is masked to 0x00010000 and shifted down to
    // priority 1.
    f.priority = static_cast<uint16_t>(TC_H_MAJ(t->tcm_info) >> 16);
    f.handle = t->tcm_handle;
    // BpfFilter defaults this to true, which would be wrong for classifiers of other kinds and for
    // bpf filters without the flag.
    f.direct_action = false;
    if (f.kind == "bpf") {
      AttrTable<TCA_BPF_MAX> opts;
      mnl_attr_parse_nested(tb.attr[TCA_OPTIONS], CollectAttr<TCA_BPF_MAX>, &opts);
      if (opts.attr[TCA_BPF_NAME]) f.name = mnl_attr_get_str(opts.attr[TCA_BPF_NAME]);
      if (opts.attr[TCA_BPF_ID]) f.program_id = mnl_attr_get_u32(opts.attr[TCA_BPF_ID]);
      f.direct_action = opts.attr[TCA_BPF_FLAGS] &&
                        (mnl_attr_get_u32(opts.attr[TCA_BPF_FLAGS]) & TCA_BPF_FLAG_ACT_DIRECT);
    }
    out.push_back(std::move(f));
  });
  if (err) {
    return errord::Unexpected(
        errord::Errorf("list filters on %s of link %d: %w", DirectionName(direction), index, err));
  }
  return out;
}

// Narrows FilterList to cls_bpf entries, moving them out of the full list and keeping the kernel's
// order.
errord::Result<std::vector<BpfFilter>> Handle::FilterListBpf(int index, TcDirection direction) {
  auto all = FilterList(index, direction);
  if (!all) {
    return errord::Unexpected(
        errord::Errorf("list bpf filters on %s of link %d: %w", DirectionName(direction), index, all.error()));
  }
  std::vector<BpfFilter> out;
  for (auto& f : *all) {
    if (f.kind == "bpf") out.push_back(std::move(f));
  }
  return out;
}

// If the namespace cannot be entered, `fn` is not run and the setns error is returned. Otherwise
// the result is that of `fn`, which may use the caller's locals by reference because the caller
// waits here. `fn` must not throw: an exception leaving a std::thread terminates the process.
errord::Error RunInNetNS(int netns_fd, const std::function<errord::Error()>& fn) {
  errord::Error result;
  // setns changes only the calling thread; a thread of its own keeps the caller's namespace, and
  // the thread ends with the namespace it was moved to.
  std::thread worker([&] {
    if (setns(netns_fd, CLONE_NEWNET) != 0) {
      result = ErrnoError("enter network namespace", errno);
      return;
    }
    result = fn();
  });
  // The join also makes the worker's write to `result` visible to this thread, so no lock is
  // needed.
  worker.join();
  return result;
}

}  // namespace corvalod::netlink
