#include "pkg/networkmanager/bpfhost/memlock.h"

#include <bpf/bpf.h>
#include <sys/resource.h>

#include <cerrno>

#include "internal/util/unique_fd.h"

namespace corvalod::networkmanager::bpfhost {

namespace {

// One map made under a zero limit tells whether the kernel ignores the limit for eBPF memory.
bool memcgAccountsBPF() {
  rlimit old{};
  if (getrlimit(RLIMIT_MEMLOCK, &old) != 0) return false;
  rlimit zero{0, old.rlim_max};
  if (setrlimit(RLIMIT_MEMLOCK, &zero) != 0) return false;
  util::UniqueFd map(bpf_map_create(BPF_MAP_TYPE_ARRAY, nullptr, 4, 4, 1, nullptr));
  (void)setrlimit(RLIMIT_MEMLOCK, &old);
  return static_cast<bool>(map);
}

}  // namespace

errord::Error RemoveMemlockLimit() {
  if (memcgAccountsBPF()) return {};
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
    return errord::Errorf("remove BPF memlock limit: %w", errord::Error::FromErrno(errno));
  }
  return {};
}

}  // namespace corvalod::networkmanager::bpfhost
