/*
 * Finds IPv4 connection-tracking flows by dumping the kernel's table over netlink and deletes the
 * ones a filter accepts. The dump callback only gathers copies in a shared state; the deletions
 * start once the dump has ended, on the same handle. The first error stops further deletions and
 * is the one returned.
 */
#include "pkg/networkmanager/networkacl/conntrack.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
}

#include "pkg/errord/format.h"

namespace corvalod::networkacl {

namespace {

struct dumpState {
  const conntrackFlowFilter* match;
  std::vector<nf_conntrack*> found;
};

// The library hands the address over in network byte order, so a plain copy yields its four bytes
// in written order.
std::array<uint8_t, 4> Addr(const nf_conntrack* ct, nf_conntrack_attr attr) {
  std::array<uint8_t, 4> out{};
  uint32_t v = nfct_get_attr_u32(ct, attr);
  std::memcpy(out.data(), &v, 4);
  return out;
}

int Collect(enum nf_conntrack_msg_type, nf_conntrack* ct, void* data) {
  auto* s = static_cast<dumpState*>(data);
  if (nfct_get_attr_u8(ct, ATTR_L3PROTO) != AF_INET) return NFCT_CB_CONTINUE;
  if ((*s->match)(Addr(ct, ATTR_ORIG_IPV4_SRC), Addr(ct, ATTR_ORIG_IPV4_DST),
                  Addr(ct, ATTR_REPL_IPV4_SRC), Addr(ct, ATTR_REPL_IPV4_DST))) {
    // The library frees its own entry after the callback, so a clone is kept; deleteConntrackFlows
    // destroys it.
    if (nf_conntrack* copy = nfct_clone(ct)) s->found.push_back(copy);
  }
  return NFCT_CB_CONTINUE;
}

}  // namespace

errord::Error deleteConntrackFlows(const conntrackFlowFilter& match) {
  nfct_handle* h = nfct_open(CONNTRACK, 0);
  if (h == nullptr) {
    return errord::Errorf("open conntrack netlink: %w", errord::Error::FromErrno(errno));
  }
  dumpState state{&match, {}};
  nfct_callback_register(h, NFCT_T_ALL, Collect, &state);
  uint32_t family = AF_INET;
  errord::Error err;
  if (nfct_query(h, NFCT_Q_DUMP, &family) != 0) {
    err = errord::Errorf("list conntrack flows: %w", errord::Error::FromErrno(errno));
  }
  nfct_callback_unregister(h);
  for (nf_conntrack* ct : state.found) {
    // After a failed dump or deletion the loop goes on only to free the clones.
    if (!err && nfct_query(h, NFCT_Q_DESTROY, ct) != 0 && errno != ENOENT) {
      err = errord::Errorf("delete conntrack flow: %w", errord::Error::FromErrno(errno));
    }
    nfct_destroy(ct);
  }
  nfct_close(h);
  return err;
}

}  // namespace corvalod::networkacl
