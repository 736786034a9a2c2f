// The manager's interface lookups on real links, in a namespace of the test's own.

#include <gtest/gtest.h>

#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "test/fakes/acl_backend_fake.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkacl {
namespace {

// Acts out a daemon restart around one interface name: register on the first link, drop the
// manager, delete and remake the link, then restore from the same store. The index kept in the
// entry must be the link's at each of those two moments.
TEST(ManagerRootTest, BindsToTheInterfaceIndexOfTheMoment) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    auto h = netlink::Handle::Open();
    ASSERT_TRUE(h.has_value());
    auto nl = std::move(*h);
    ASSERT_FALSE(nl->LinkAddBridge("acl-a"));
    ASSERT_FALSE(nl->LinkAddBridge("acl-b"));
    // Asks the kernel at every call and caches nothing, so the same name gives the new index once
    // the link has been made again.
    auto indexOf = [&](const std::string& name) {
      auto link = nl->LinkByName(name);
      EXPECT_TRUE(link.has_value());
      return link ? static_cast<int64_t>(link->index) : 0;
    };

    auto log = std::make_shared<fakes::RecordingACLBackend::Log>();
    auto db = store::NewStoreImp(dir.Sub("metadata.db"));
    // Each call reuses the same store, pin directory and backend log, so a second call stands for
    // the next start of the daemon.
    auto build = [&] {
      Config c;
      c.BridgeIP = "10.0.0.1";
      c.Store = db;
      c.DisableProxy = true;
      Options o;  // the daemon's own lookup
      o.newBackend = [&](const std::string&, const std::array<uint8_t, 4>&)
          -> errord::Result<std::unique_ptr<Backend>> {
        return std::unique_ptr<Backend>(new fakes::RecordingACLBackend(log));
      };
      o.pinDir = dir.Sub("pins");
      auto m = New(c, std::move(o));
      EXPECT_TRUE(m.has_value());
      return m ? *m : nullptr;
    };

    auto m = build();
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->Register({"a", "10.0.0.2", "acl-a"}, Policy{}));
    EXPECT_EQ(m->entriesForTest().at("a").IfIndex, indexOf("acl-a"));
    // The tail of the message is the netlink error's own text, so only the start is compared; the
    // check below needs the cause to stay recognisable through the added prefix.
    auto missing = m->Register({"b", "10.0.0.3", "acl-missing"}, Policy{});
    EXPECT_EQ(missing.Message().rfind("find host endpoint acl-missing: ", 0), 0u)
        << missing.Message();
    EXPECT_TRUE(netlink::IsLinkNotFound(missing));
    m.reset();

    // The endpoint was made again while the daemon was down: a new index.
    ASSERT_FALSE(nl->LinkDel(static_cast<int>(indexOf("acl-a"))));
    // Same name, new link: the stored entry still holds the index of the deleted one until Restore
    // looks the name up again.
    ASSERT_FALSE(nl->LinkAddBridge("acl-a"));
    m = build();
    ASSERT_FALSE(m->Restore({{"a", {"a", "10.0.0.2", "acl-a"}}}));
    EXPECT_EQ(m->entriesForTest().at("a").IfIndex, indexOf("acl-a"));
    EXPECT_EQ(m->Restore({{"a", {"a", "10.0.0.2", "acl-b-gone"}}}).Message().rfind(
                  "restore network ACL for a: find host endpoint acl-b-gone: ", 0),
              0u);
  });
}

}  // namespace
}  // namespace corvalod::networkacl
