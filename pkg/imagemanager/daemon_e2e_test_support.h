// What the image module's end-to-end tests read of the image state the daemon keeps below its
// state directory.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/imagemanager/api/mount_store.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::testing {

// The mount record of `url` in the store of the daemon that runs below `dir`; none when there is
// no such record, or the store cannot be read (which also fails the calling test).
inline std::optional<api::MountRecord> StoredMountRecord(const testsupport::TempDir& dir, const std::string& url) {
  auto store = api::OpenMountStore(dir.Sub("state/image/mount_records.db"));
  EXPECT_TRUE(store) << store.error().Message();
  if (!store) return std::nullopt;
  auto rec = (*store)->Get(url);
  EXPECT_TRUE(rec) << rec.error().Message();
  return rec ? *rec : std::nullopt;
}

}  // namespace corvalod::imagemanager::testing
