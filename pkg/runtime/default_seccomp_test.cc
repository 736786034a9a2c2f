#include "pkg/runtime/default_seccomp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace corvalod::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string FilterJson() {
  Spec s{.ociVersion = "1.0.0"};
  s.linux = Linux{.seccomp = DefaultSeccomp()};
  const std::string doc = MarshalSpec(s);
  const std::string head = R"({"ociVersion":"1.0.0","linux":{"seccomp":)";
  EXPECT_THAT(doc, StartsWith(head));
  return doc.substr(head.size(), doc.size() - head.size() - 2);
}

// The members runc, runsc and the shims read, by the names and in the forms they read them: the
// default action and errno, the architectures, and the argument filters (`value` is the mask and
// `valueTwo` the value compared for SCMP_CMP_MASKED_EQ; a `valueTwo` of 0 is left out).
TEST(DefaultSeccompTest, WrittenInTheFormRuntimesRead) {
  const std::string json = FilterJson();
  EXPECT_THAT(json, StartsWith(R"({"defaultAction":"SCMP_ACT_ERRNO","defaultErrnoRet":1,)"
                               R"("architectures":["SCMP_ARCH_X86_64","SCMP_ARCH_X86","SCMP_ARCH_X32"],)"
                               R"("syscalls":[{"names":["brk",)"));
  for (const char* entry : {
           R"({"names":["clone"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":2114060288,"op":"SCMP_CMP_MASKED_EQ"}]})",
           R"({"names":["clone3"],"action":"SCMP_ACT_ERRNO","errnoRet":38})",
           R"({"names":["socketcall"],"action":"SCMP_ACT_ERRNO","errnoRet":38})",
           R"({"names":["socket"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":4294967295,"valueTwo":2,"op":"SCMP_CMP_MASKED_EQ"}]})",
           R"({"names":["socketpair"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":4294967295,"valueTwo":1,"op":"SCMP_CMP_MASKED_EQ"}]})",
           R"({"names":["personality"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":0,"op":"SCMP_CMP_EQ"}]})",
           R"({"names":["personality"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":4294967295,"op":"SCMP_CMP_EQ"}]})",
       }) {
    EXPECT_THAT(json, HasSubstr(entry));
  }
  EXPECT_EQ(json.find(R"("valueTwo":40)"), std::string::npos);  // no rule admits AF_VSOCK
}

// What the filter exists to refuse is never allowed outright, and the calls allowed with a
// condition are allowed with it only.
TEST(DefaultSeccompTest, RefusesWhatTheKernelDoesNotNamespace) {
  std::set<std::string> unconditional, conditional;
  for (const auto& s : DefaultSeccomp().syscalls) {
    if (s.action != "SCMP_ACT_ALLOW") continue;
    for (const auto& n : s.names) (s.args.empty() ? unconditional : conditional).insert(n);
  }
  for (const char* refused :
       {"keyctl", "add_key", "request_key", "unshare", "setns", "clone3", "mount", "umount",
        "umount2", "pivot_root", "move_mount", "open_tree", "fsopen", "fsconfig", "fsmount",
        "fspick", "mount_setattr", "userfaultfd", "perf_event_open", "bpf", "io_uring_setup",
        "io_uring_enter", "io_uring_register", "kexec_load", "kexec_file_load", "init_module",
        "finit_module", "delete_module", "open_by_handle_at", "acct", "swapon", "swapoff",
        "reboot", "settimeofday", "stime", "clock_settime", "clock_settime64", "quotactl",
        "quotactl_fd", "syslog", "iopl", "ioperm", "lookup_dcookie", "socketcall"}) {
    EXPECT_FALSE(unconditional.contains(refused)) << refused;
    EXPECT_FALSE(conditional.contains(refused)) << refused;
  }
  // What container engines allow and a workload calls: reading the clock discipline (a change
  // needs CAP_SYS_TIME, which no sandbox holds), making file handles (opening them stays
  // refused), chroot (CAP_SYS_CHROOT), LDT entries, secret memory, reaping a killed process's
  // memory and page cache statistics.
  for (const char* allowed :
       {"adjtimex", "clock_adjtime", "clock_adjtime64", "name_to_handle_at", "chroot",
        "modify_ldt", "memfd_secret", "process_mrelease", "cachestat"}) {
    EXPECT_TRUE(unconditional.contains(allowed)) << allowed;
  }
  for (const char* filtered : {"clone", "socket", "socketpair", "personality"}) {
    EXPECT_TRUE(conditional.contains(filtered)) << filtered;
    EXPECT_FALSE(unconditional.contains(filtered)) << filtered;
  }
}

// A filter library refuses two rules that give one call different actions under the same
// condition, and runc then starts no container at all: every call has one action.
TEST(DefaultSeccompTest, EveryCallHasOneAction) {
  std::map<std::string, std::string> action;
  for (const auto& s : DefaultSeccomp().syscalls) {
    const std::string a = s.action + "/" + std::to_string(s.errnoRet.value_or(0));
    for (const auto& n : s.names) {
      auto [it, added] = action.emplace(n, a);
      EXPECT_TRUE(added || it->second == a) << n << ": " << it->second << " and " << a;
    }
  }
}

}  // namespace
}  // namespace corvalod::runtime
