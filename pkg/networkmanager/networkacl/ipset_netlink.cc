/*
 * Adds and deletes set elements by speaking ipset's netlink protocol over one libmnl socket. Apply
 * packs changes into buf_, one request per change, and exchange sends the batch and matches
 * acknowledgements to requests by sequence number, so both must number from seq_ + 1. The buffers
 * and the counter are shared by all calls on a client, which therefore must not overlap.
 * ipsetElementCommands is the other route: it puts the same changes into words for the ipset
 * program.
 */
#include "pkg/networkmanager/networkacl/ipset_netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/ipset/ip_set_hash.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/ipv4.h"

namespace corvalod::networkacl {

namespace {

// Changes sent in one datagram: their acknowledgements fit the socket's receive buffer.
constexpr size_t kChangesPerSend = 256;

// The texts of ipset's own error numbers (linux/netfilter/ipset/ip_set.h), as the program's.
std::string ipsetErrorText(int code) {
  // ipset's own numbers start above the errno range, so one switch can hold both; what is not
  // listed goes to strerror.
  switch (code) {
    case ENOENT:
      return "the set does not exist";
    case IPSET_ERR_PROTOCOL:
      return "kernel error received: ipset protocol error";
    case IPSET_ERR_FIND_TYPE:
      return "the set type is not supported";
    case IPSET_ERR_TIMEOUT:
      return "the set was created without timeout support";
    case IPSET_ERR_INVALID_FAMILY:
      return "the address family does not match the set";
    case IPSET_ERR_HASH_FULL:
      return "the set is full";
    default:
      break;
  }
  return std::strerror(code);
}

class netlinkIPSetElements final : public ipsetElements {
 public:
  // Takes over a socket that is already bound, since the port id is read here. A full batch fits
  // buf_ with room to spare: a request is at most 88 bytes, and 256 of them make 22,528 of the
  // 131,072.
  explicit netlinkIPSetElements(mnl_socket* sock)
      : sock_(sock), portid_(mnl_socket_get_portid(sock)), buf_(1 << 17), rx_(1 << 16) {}
  ~netlinkIPSetElements() override { mnl_socket_close(sock_); }

  // Changes no set: it asks for the protocol alone, so a kernel that refuses ipset requests is
  // noticed before the client is handed out.
  errord::Error probe() {
    nlmsghdr* nlh = header(buf_.data(), IPSET_CMD_PROTOCOL, seq_ + 1);
    mnl_attr_put_u8(nlh, IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
    const size_t len = nlh->nlmsg_len;
    std::vector<int> results;
    if (auto err = exchange(len, 1, results)) return err;
    if (results[0] != 0) {
      return errord::Errorf("ipset netlink protocol: %w", errord::Error::FromErrno(results[0]));
    }
    return {};
  }

  errord::Error Apply(const std::vector<ipsetElement>& elements) override {
    errord::Error first;
    // 600 elements go out as 256, 256 and 88. A change the kernel refuses is kept in first and
    // later batches still go; a failed exchange ends the call.
    for (size_t start = 0; start < elements.size(); start += kChangesPerSend) {
      const size_t count = std::min(kChangesPerSend, elements.size() - start);
      size_t len = 0;
      const uint32_t base = seq_ + 1;
      for (size_t i = 0; i < count; ++i) {
        const ipsetElement& e = elements[start + i];
        // IPSET_MAXNAMELEN counts the closing NUL, so a name must be shorter than it.
        if (e.set.empty() || e.set.size() >= IPSET_MAXNAMELEN) {
          return errord::Errorf("ipset set name %q is not valid", e.set);
        }
        nlmsghdr* nlh = header(buf_.data() + len, e.remove ? IPSET_CMD_DEL : IPSET_CMD_ADD,
                               base + static_cast<uint32_t>(i));
        mnl_attr_put_u8(nlh, IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
        mnl_attr_put_strz(nlh, IPSET_ATTR_SETNAME, e.set.c_str());
        nlattr* data = mnl_attr_nest_start(nlh, IPSET_ATTR_DATA);
        nlattr* ip = mnl_attr_nest_start(nlh, IPSET_ATTR_IP);
        uint32_t addr;
        std::memcpy(&addr, e.ip.data(), 4);  // already in network order
        mnl_attr_put_u32(nlh, IPSET_ATTR_IPADDR_IPV4 | NLA_F_NET_BYTEORDER, addr);
        mnl_attr_nest_end(nlh, ip);
        if (!e.remove) {
          mnl_attr_put_u32(nlh, IPSET_ATTR_TIMEOUT | NLA_F_NET_BYTEORDER, htonl(e.timeoutSeconds));
        }
        mnl_attr_nest_end(nlh, data);
        // The next request must start on a netlink alignment boundary.
        len += NLMSG_ALIGN(nlh->nlmsg_len);
      }
      std::vector<int> results;
      if (auto err = exchange(len, count, results)) return err;
      for (size_t i = 0; i < count && !first; ++i) {
        if (results[i] == 0) continue;
        const ipsetElement& e = elements[start + i];
        first = errord::Errorf("ipset %s %s %s: %s", e.remove ? "del" : "add", e.set,
                               ipv4Text(e.ip), ipsetErrorText(results[i]));
      }
    }
    return first;
  }

 private:
  // mnl_nlmsg_put_header clears the header and sets its length, so it comes before the fields. The
  // type holds the subsystem in the high byte and the ipset command in the low one.
  nlmsghdr* header(char* at, int command, uint32_t seq) {
    // The buffer is sized for a whole batch of the largest message.
    nlmsghdr* nlh = mnl_nlmsg_put_header(at);
    nlh->nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | command;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;  // without NLM_F_EXCL: as "-exist"
    nlh->nlmsg_seq = seq;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = AF_INET;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = htons(0);
    return nlh;
  }

  // Sends `len` bytes of `count` requests numbered from seq_ + 1 and collects each one's
  // acknowledgement (0 or a positive error number) in request order.
  errord::Error exchange(size_t len, size_t count, std::vector<int>& results) {
    // The counter moves before the send, so answers to a call that failed midway fall below the
    // next call's base and are passed over.
    const uint32_t base = seq_ + 1;
    seq_ += static_cast<uint32_t>(count);
    // -1 stands for no answer yet. Kernel errors arrive negative and are stored negated, so an
    // answer is 0 or more, and a second answer to one request is not counted.
    results.assign(count, -1);
    if (mnl_socket_sendto(sock_, buf_.data(), len) < 0) {
      return errord::Errorf("send ipset netlink request: %w", errord::Error::FromErrno(errno));
    }
    size_t acked = 0;
    while (acked < count) {
      // One read may bring several acknowledgements. With the receive timeout set on the socket, a
      // wait that runs out comes back as an error here and ends the exchange.
      const ssize_t n = mnl_socket_recvfrom(sock_, rx_.data(), rx_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errord::Errorf("read ipset netlink answer: %w", errord::Error::FromErrno(errno));
      }
      int left = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rx_.data()); mnl_nlmsg_ok(nlh, left);
           nlh = mnl_nlmsg_next(nlh, &left)) {
        if (nlh->nlmsg_pid != portid_ && nlh->nlmsg_pid != 0) continue;
        const uint32_t seq = nlh->nlmsg_seq;
        if (seq < base || seq >= base + count) continue;  // a late answer to an earlier call
        // A request that answers with data (the protocol probe) is acknowledged after it.
        if (nlh->nlmsg_type != NLMSG_ERROR) continue;
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (results[seq - base] == -1) {
          results[seq - base] = -err->error;
          ++acked;
        }
      }
    }
    return {};
  }

  mnl_socket* sock_;
  uint32_t portid_;
  uint32_t seq_ = 0;
  std::vector<char> buf_;
  std::vector<char> rx_;
};

}  // namespace

errord::Result<std::unique_ptr<ipsetElements>> newNetlinkIPSetElements() {
  mnl_socket* sock = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (sock == nullptr) {
    return errord::Unexpected(
        errord::Errorf("open ipset netlink socket: %w", errord::Error::FromErrno(errno)));
  }
  if (mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved because closing the socket may change errno.
    const int e = errno;
    mnl_socket_close(sock);
    return errord::Unexpected(
        errord::Errorf("bind ipset netlink socket: %w", errord::Error::FromErrno(e)));
  }
  int one = 1;
  // Acknowledgements without a copy of the request.
  (void)mnl_socket_setsockopt(sock, NETLINK_CAP_ACK, &one, sizeof(one));
  // The kernel acknowledges at once; a bound keeps a lost answer from holding the caller.
  const timeval bound{5, 0};
  (void)::setsockopt(mnl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  // The client owns the socket from here on and closes it when the probe fails.
  auto client = std::make_unique<netlinkIPSetElements>(sock);
  if (auto err = client->probe()) return errord::Unexpected(err);
  return std::unique_ptr<ipsetElements>(std::move(client));
}

std::vector<std::vector<std::string>> ipsetElementCommands(
    const std::vector<ipsetElement>& elements) {
  // -exist gives both commands the netlink client's meaning: a present element takes the new
  // timeout, and deleting a missing one is no failure.
  std::vector<std::vector<std::string>> out;
  out.reserve(elements.size());
  for (const ipsetElement& e : elements) {
    if (e.remove) {
      out.push_back({"del", e.set, ipv4Text(e.ip), "-exist"});
    } else {
      out.push_back({"add", e.set, ipv4Text(e.ip), "timeout", std::to_string(e.timeoutSeconds),
                     "-exist"});
    }
  }
  return out;
}

}  // namespace corvalod::networkacl
