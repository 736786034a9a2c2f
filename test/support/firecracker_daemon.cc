/*
 * Replaces /dev with a small private one and composes the daemon's TOML configuration as text.
 */
#include "test/support/firecracker_daemon.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

namespace corvalod::testsupport {

void PrivateDevWithKvm(const TempDir& dir) {
  const std::string old = dir.Sub("olddev");
  std::filesystem::create_directories(old);
  // The old /dev is bound elsewhere first, since the tmpfs mounted next hides it and the binds
  // below need its devices as sources.
  ASSERT_EQ(::mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
  std::filesystem::create_directories("/dev/net");
  for (auto [name, from] : {std::pair{"null", "null"}, {"zero", "zero"}, {"urandom", "urandom"},
                            {"net/tun", "net/tun"}, {"kvm", "null"}}) {
    const std::string to = std::string("/dev/") + name;
    // A bind mount needs an existing target, and a device can be bound over a plain file.
    std::ofstream(to) << "";
    ASSERT_EQ(::mount((old + "/" + from).c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
  }
}

std::string FirecrackerDaemonConfig(const TempDir& dir, const FirecrackerDaemonSettings& s) {
  for (const char* f : {"vmlinux", "initrd.img"}) std::ofstream(dir.Sub(f)) << f;
  // firecracker_lines must stay before the [plugin.resource] header to belong to the Firecracker
  // table. extra follows the keys of [plugin.resource], so it has to open its own table unless its
  // keys are meant for that one.
  return "[plugin.network]\nip_range = \"10.213.0.1/22\"\n"
         "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
         "[plugin.runtime.runtime_binary]\nfirecracker = \"" + s.firecracker + "\"\n"
         "[plugin.runtime.firecracker]\nkernel_image_path = \"" + dir.Sub("vmlinux") + "\"\n"
         "initrd_path = \"" + dir.Sub("initrd.img") + "\"\nvirtiofs_enabled = " +
         (s.virtiofs ? "true" : "false") + "\nvirtiofsd_path = \"" + s.virtiofsd + "\"\n" + s.firecracker_lines +
         "[plugin.resource]\nmax_instance_num = 4\ncgroup_root_name = \"" + s.cgroupRoot +
         "\"\ncgroup_cache_size = 2\ninterface_cache_size = 1\n" + s.extra;
}

}  // namespace corvalod::testsupport
