#include "service/runtimecatalog/runtime_catalog.h"

#include <gtest/gtest.h>

#include "test/fakes/fake_handler.h"

namespace corvalod::server {
namespace {

// A handler that declares traits of its own under any name.
class DeclaringHandler : public fakes::FakeHandler, public runtime::TraitsProvider {
 public:
  const runtime::Traits& RuntimeTraits() const override { return traits; }
  runtime::Traits traits{.Name = "custom", .AccessControl = false, .KVM = true};
};

TEST(RuntimeCatalogTest, DeclaredTraitsWinThenTheKnownRuntimeThenTheDefaults) {
  DeclaringHandler declaring;
  const runtime::Traits declared = runtimeTraits("runsc", &declaring);
  EXPECT_EQ(declared.Name, "custom");
  EXPECT_FALSE(declared.AccessControl);
  EXPECT_TRUE(declared.KVM);

  // A handler that declares nothing (a stand-in) is taken for the known runtime of its name.
  fakes::FakeHandler plain;
  const runtime::Traits known = runtimeTraits("runsc", &plain);
  EXPECT_EQ(known.Name, "runsc");
  EXPECT_TRUE(known.GPU);

  const runtime::Traits unknown = runtimeTraits("weird");
  EXPECT_TRUE(unknown.Name.empty());
  EXPECT_TRUE(unknown.AccessControl);
  EXPECT_FALSE(unknown.KVM || unknown.GPU || unknown.NetworkStack || unknown.WritableLayerLimit);
  EXPECT_TRUE(unknown.AcceptsID("any id/at all"));

  EXPECT_EQ(defaultRuntime(), "runsc");
}

TEST(RuntimeCatalogTest, IdentifierPunctuation) {
  const runtime::Traits runc = runtimeTraits("runc");
  for (const char* ok : {"sbox-1", "a_b+c.d", "ABC123"}) EXPECT_TRUE(runc.AcceptsID(ok)) << ok;
  for (const char* bad : {"a b", "a/b", "a:b", "ü"}) EXPECT_FALSE(runc.AcceptsID(bad)) << bad;
}

}  // namespace
}  // namespace corvalod::server
