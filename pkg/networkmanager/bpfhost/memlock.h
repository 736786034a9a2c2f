// The locked-memory limit that eBPF maps and programs are charged to on older kernels.
#pragma once

#include "pkg/errord/errord.h"

namespace corvalod::networkmanager::bpfhost {

// Lifts RLIMIT_MEMLOCK to unlimited, but only while the kernel still charges eBPF memory to it:
// a kernel that charges it to the memory cgroup (5.11 on) needs no raise, which a process without
// CAP_SYS_RESOURCE could not make anyway. Fails with "remove BPF memlock limit: <errno>".
errord::Error RemoveMemlockLimit();

}  // namespace corvalod::networkmanager::bpfhost
