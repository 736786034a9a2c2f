#include "pkg/runtime/default_seccomp.h"

#include <errno.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace corvalod::runtime {
namespace {

constexpr char kAllow[] = "SCMP_ACT_ALLOW";
constexpr char kErrno[] = "SCMP_ACT_ERRNO";
constexpr uint64_t kLow32 = 0xffffffff;

// The namespace flags of clone(2). CLONE_NEWTIME is missing on purpose: clone(2) reads the low
// byte of its flags as the exit signal, so only clone3 and unshare can ask for a time namespace,
// and both are refused.
constexpr uint64_t kCloneNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                          CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                          CLONE_NEWNET;
static_assert(kCloneNamespaceFlags == 0x7E020000);

LinuxSyscall Allow(std::initializer_list<const char*> names) {
  LinuxSyscall s{.action = kAllow};
  for (const char* n : names) s.names.emplace_back(n);
  return s;
}

// `name` allowed when argument `index` (an int) has the value `value`.
LinuxSyscall AllowWhenArgIs(const char* name, uint64_t index, uint64_t value) {
  return LinuxSyscall{
      .names = {name},
      .action = kAllow,
      .args = {LinuxSeccompArg{
          .index = index, .value = kLow32, .valueTwo = value, .op = "SCMP_CMP_MASKED_EQ"}},
  };
}

LinuxSyscall FailWith(std::initializer_list<const char*> names, int err) {
  LinuxSyscall s{.action = kErrno, .errnoRet = static_cast<uint64_t>(err)};
  for (const char* n : names) s.names.emplace_back(n);
  return s;
}

}  // namespace

// What is not listed is refused with EPERM. The refusals a reader may look for, and why:
//   keyctl, add_key, request_key: keyrings are not namespaced, so uid 0 in a sandbox reads and
//     writes the host root's user keyring and joins any other sandbox's session keyring by name;
//   unshare, setns, clone with a namespace flag, clone3: a user namespace gives the workload every
//     capability inside it, and with them the code paths of most local root exploits (mount,
//     nf_tables, raw and packet sockets); setns would enter another process's namespaces;
//   mount, umount2, pivot_root and the new mount API (open_tree, move_mount, fsopen, fsconfig,
//     fsmount, fspick, mount_setattr): the mount table is the sandbox's own to keep;
//   userfaultfd: stalls kernel page faults at will, the usual means of widening a kernel race;
//   perf_event_open: kernel profiling, a leak of kernel addresses and a long record of bugs;
//   bpf: loading programs into the host kernel;
//   io_uring_setup, io_uring_enter, io_uring_register: a second system call interface the filter
//     cannot see into, and the source of many recent kernel faults;
//   socket with AF_VSOCK: on a host with vhost-vsock it reaches the guest agents of Kata and
//     Firecracker virtual machines, which trust their vsock peer;
//   kexec_load, kexec_file_load, init_module, finit_module, delete_module: the host's kernel;
//   open_by_handle_at: a file handle opens a file by its inode, outside the sandbox's root
//     (name_to_handle_at, which only makes a handle, is allowed as engines allow it);
//   acct, swapon, swapoff, reboot, settimeofday, clock_settime, quotactl, syslog, iopl, ioperm,
//     lookup_dcookie: host-wide state, the kernel log and I/O ports;
//   personality beyond the values below: ADDR_NO_RANDOMIZE and READ_IMPLIES_EXEC weaken the
//     workload's own hardening and have served exploits;
//   kcmp, process_madvise, the NUMA policy calls (mbind, set_mempolicy, migrate_pages, ...),
//     fanotify, sethostname and setdomainname, vm86, vhangup and the obsolete calls (sysfs,
//     ustat, _sysctl, uselib, nfsservctl): held back by capabilities a workload lacks, or
//     nothing an ordinary workload calls.
//
// The capabilities of the built-in base are the default set of container engines less
// CAP_NET_RAW: CHOWN, DAC_OVERRIDE, FOWNER, FSETID, KILL, MKNOD, NET_BIND_SERVICE, SETFCAP,
// SETGID, SETPCAP, SETUID, SYS_CHROOT and AUDIT_WRITE. Of the calls the engines' default filter
// grants only with a capability, the one these open is chroot (CAP_SYS_CHROOT), allowed here as
// there: the sandbox's root is the root of its own mount namespace, so a chroot, or a way out of
// one, never leads above it. The rest act within what the sandbox already holds: files of its
// own view (the read-only mounts stay read-only, the device cgroup decides which device nodes
// open, whoever made them), its own processes, and its own credentials (a uid it changes to is
// still no one outside its pid, IPC and network namespaces, and the keyrings stay refused). None
// of them governs a call the engines' filter would then have to refuse.
LinuxSeccomp DefaultSeccomp() {
  LinuxSeccomp f;
  f.defaultAction = kErrno;
  f.defaultErrnoRet = EPERM;
  f.architectures = {"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"};

  // Memory: mappings, protection, locking (bounded by RLIMIT_MEMLOCK without CAP_IPC_LOCK),
  // protection keys and shadow stacks, anonymous files.
  f.syscalls.push_back(Allow({
      "brk", "mmap", "mmap2", "munmap", "mremap", "mprotect", "madvise", "msync", "mincore",
      "remap_file_pages", "mlock", "mlock2", "munlock", "mlockall", "munlockall", "membarrier",
      "memfd_create", "memfd_secret", "pkey_alloc", "pkey_free", "pkey_mprotect",
      "map_shadow_stack", "mseal",
  }));

  // Processes and threads: creation without namespaces (clone below), exec, exit and reaping,
  // thread-local storage, futexes, restartable sequences, scheduling and resource limits (raising
  // a hard limit or a priority needs a capability the workload lacks).
  f.syscalls.push_back(Allow({
      "fork", "vfork", "execve", "execveat", "exit", "exit_group", "wait4", "waitid", "waitpid",
      "set_tid_address", "set_robust_list", "get_robust_list", "futex", "futex_time64",
      "futex_waitv", "futex_wake", "futex_wait", "futex_requeue", "rseq", "arch_prctl",
      "set_thread_area", "get_thread_area", "modify_ldt", "prctl", "restart_syscall", "getpid", "getppid",
      "gettid", "getpgid", "getpgrp", "setpgid", "getsid", "setsid", "sched_yield",
      "sched_getaffinity", "sched_setaffinity", "sched_getparam", "sched_setparam",
      "sched_getscheduler", "sched_setscheduler", "sched_get_priority_max",
      "sched_get_priority_min", "sched_rr_get_interval", "sched_rr_get_interval_time64",
      "sched_getattr", "sched_setattr", "getpriority", "setpriority", "nice", "ioprio_get",
      "ioprio_set", "getrlimit", "ugetrlimit", "setrlimit", "prlimit64", "getrusage", "times",
      "getcpu", "uname", "sysinfo", "umask", "getrandom",
  }));

  // Credentials: reading them, and the changes runc's init makes after the filter is loaded (the
  // kernel allows no change beyond the capabilities held).
  f.syscalls.push_back(Allow({
      "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups",
      "getuid32", "geteuid32", "getgid32", "getegid32", "getresuid32", "getresgid32",
      "getgroups32", "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid",
      "setfsuid", "setfsgid", "setgroups", "setuid32", "setgid32", "setreuid32", "setregid32",
      "setresuid32", "setresgid32", "setfsuid32", "setfsgid32", "setgroups32", "capget",
      "capset",
  }));

  // Signals, and processes signalled or traced within the sandbox's pid namespace. ptrace is
  // safe under a filter on kernels 4.8 and later, which check the filter again after a tracer
  // changed a call; the process_vm calls ask for the same rights as ptrace.
  f.syscalls.push_back(Allow({
      "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigpending", "rt_sigsuspend",
      "rt_sigtimedwait", "rt_sigtimedwait_time64", "rt_sigqueueinfo", "rt_tgsigqueueinfo",
      "sigaction", "sigprocmask", "sigreturn", "sigpending", "sigsuspend", "sigaltstack",
      "signalfd", "signalfd4", "kill", "tkill", "tgkill", "pidfd_open", "pidfd_send_signal",
      "pidfd_getfd", "process_mrelease", "pause", "ptrace", "process_vm_readv",
      "process_vm_writev",
  }));

  // Files and directories: what the file's own permissions and the capabilities govern (a device
  // node the workload makes opens only when the device cgroup lets it), file handles made (never
  // opened, above), page cache statistics, and chroot (CAP_SYS_CHROOT).
  f.syscalls.push_back(Allow({
      "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2",
      "pwritev2", "open", "openat", "openat2", "creat", "close", "close_range", "lseek",
      "_llseek", "dup", "dup2", "dup3", "pipe", "pipe2", "fcntl", "fcntl64", "flock", "ioctl",
      "stat", "fstat", "lstat", "newfstatat", "stat64", "fstat64", "lstat64", "fstatat64",
      "statx", "statfs", "fstatfs", "statfs64", "fstatfs64", "access", "faccessat",
      "faccessat2", "getdents", "getdents64", "getcwd", "chdir", "fchdir", "rename",
      "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "link", "linkat", "unlink",
      "unlinkat", "symlink", "symlinkat", "readlink", "readlinkat", "chmod", "fchmod",
      "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat", "chown32", "fchown32",
      "lchown32", "mknod", "mknodat", "truncate", "ftruncate", "truncate64", "ftruncate64",
      "fallocate", "fadvise64", "fadvise64_64", "readahead", "fsync", "fdatasync", "sync",
      "syncfs", "sync_file_range", "sendfile", "sendfile64", "splice", "tee", "vmsplice",
      "copy_file_range", "utime", "utimes", "futimesat", "utimensat", "utimensat_time64",
      "getxattr", "lgetxattr", "fgetxattr", "getxattrat", "setxattr", "lsetxattr", "fsetxattr",
      "setxattrat", "listxattr", "llistxattr", "flistxattr", "listxattrat", "removexattr",
      "lremovexattr", "fremovexattr", "removexattrat", "inotify_init", "inotify_init1",
      "inotify_add_watch", "inotify_rm_watch", "landlock_create_ruleset", "landlock_add_rule",
      "landlock_restrict_self", "name_to_handle_at", "cachestat", "chroot",
  }));

  // Waiting, timers and clocks (reading the clocks only), and Linux AIO. io_uring stays out.
  // adjtimex and clock_adjtime read the kernel's clock discipline (ntp_gettime, chronyc, the
  // monitoring agents) when their modes are 0 and change it otherwise. The modes lie in the
  // struct the call points to, which no filter can read: as in the engines' default filter both
  // are allowed, and a change is refused by the kernel itself, which asks for CAP_SYS_TIME, a
  // capability the workload never has (the setters of the clock stay refused here as well).
  f.syscalls.push_back(Allow({
      "select", "_newselect", "pselect6", "pselect6_time64", "poll", "ppoll", "ppoll_time64",
      "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2",
      "eventfd", "eventfd2", "timerfd_create", "timerfd_settime", "timerfd_settime64",
      "timerfd_gettime", "timerfd_gettime64", "timer_create", "timer_settime",
      "timer_settime64", "timer_gettime", "timer_gettime64", "timer_getoverrun", "timer_delete",
      "nanosleep", "clock_nanosleep", "clock_nanosleep_time64", "clock_gettime",
      "clock_gettime64", "clock_getres", "clock_getres_time64", "adjtimex", "clock_adjtime",
      "clock_adjtime64", "gettimeofday", "time",
      "alarm", "getitimer", "setitimer", "io_setup", "io_destroy", "io_submit", "io_cancel",
      "io_getevents", "io_pgetevents", "io_pgetevents_time64",
  }));

  // Sockets once made (socket and socketpair are filtered below), and System V and POSIX IPC,
  // which the sandbox's own IPC namespace holds.
  f.syscalls.push_back(Allow({
      "bind", "connect", "listen", "accept", "accept4", "getsockname", "getpeername",
      "getsockopt", "setsockopt", "sendto", "recvfrom", "sendmsg", "recvmsg", "sendmmsg",
      "recvmmsg", "recvmmsg_time64", "shutdown", "msgget", "msgsnd", "msgrcv", "msgctl",
      "semget", "semop", "semtimedop", "semtimedop_time64", "semctl", "shmget", "shmat",
      "shmdt", "shmctl", "ipc", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedsend_time64",
      "mq_timedreceive", "mq_timedreceive_time64", "mq_notify", "mq_getsetattr",
  }));

  // The filters a workload adds for itself can only take more away.
  f.syscalls.push_back(Allow({"seccomp"}));

  // New sockets only of the families an ordinary workload uses: local, IPv4, IPv6, netlink (the
  // sandbox's own network namespace; glibc's resolver reads its addresses through it) and packet
  // (which the kernel refuses without CAP_NET_RAW). AF_VSOCK, and the rarely used families whose
  // protocol modules the kernel would load on demand, stay out. An allow-list of values rather
  // than "not AF_VSOCK": a 64-bit inequality is passed by a family with high bits set, which the
  // kernel then cuts down to AF_VSOCK.
  for (int family : {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET}) {
    f.syscalls.push_back(AllowWhenArgIs("socket", 0, static_cast<uint64_t>(family)));
  }
  f.syscalls.push_back(AllowWhenArgIs("socketpair", 0, AF_UNIX));
  // The x86 (32-bit) multiplexer keeps its arguments in memory, where no filter can read the
  // family; refused with ENOSYS, so a C library that can uses the direct calls of Linux 4.3 and
  // later, which the rules above see. Listed without a condition, it also replaces the rule a
  // filter library makes for it from the socket rules above.
  f.syscalls.push_back(FailWith({"socketcall"}, ENOSYS));

  // clone creates processes and threads, never namespaces: allowed when none of the namespace
  // flags is set. clone3 passes its flags in memory: ENOSYS, on which glibc falls back to clone.
  f.syscalls.push_back(LinuxSyscall{
      .names = {"clone"},
      .action = kAllow,
      .args = {LinuxSeccompArg{
          .index = 0, .value = kCloneNamespaceFlags, .valueTwo = 0, .op = "SCMP_CMP_MASKED_EQ"}},
  });
  f.syscalls.push_back(FailWith({"clone3"}, ENOSYS));

  // personality: the Linux domain, PER_LINUX32, UNAME26, both, and the query (0xffffffff), as
  // container engines allow.
  for (uint64_t persona : {0x0ULL, 0x8ULL, 0x20000ULL, 0x20008ULL, 0xffffffffULL}) {
    f.syscalls.push_back(LinuxSyscall{
        .names = {"personality"},
        .action = kAllow,
        .args = {LinuxSeccompArg{.index = 0, .value = persona, .op = "SCMP_CMP_EQ"}},
    });
  }
  return f;
}

}  // namespace corvalod::runtime
