// The seccomp filter of the built-in base specification.
//
// A runc workload is uid 0 of the host with no user namespace of its own: whatever the kernel does
// not namespace (keyrings, new namespaces, io_uring, vsock, module, mount and clock calls) it
// would reach as the host's root, held back by its capabilities alone. The filter is an
// allow-list: every call not named in it fails with EPERM, and a call that is new to a C library
// which falls back to an older one (clone3) fails with ENOSYS, so the library takes its old road.
//
// runc without noNewPrivileges loads the filter before its init drops capabilities and changes
// ids, so what that init calls afterwards (capset, prctl, setgroups, setresuid and setresgid,
// chdir and fchdir, close_range, execve and execveat, and the Go runtime's own calls) is allowed.
//
// Argument filters compare the low 32 bits of an int argument (SCMP_CMP_MASKED_EQ with the mask
// 0xffffffff): the kernel reads only those bits, so a filter that compared all 64 would let a
// caller with garbage in the high half past an inequality.
#pragma once

#include "pkg/runtime/oci_spec.h"

namespace corvalod::runtime {

// The filter: default action SCMP_ACT_ERRNO with errno 1, for the x86-64, x86 and x32
// architectures.
LinuxSeccomp DefaultSeccomp();

}  // namespace corvalod::runtime
