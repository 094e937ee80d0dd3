/*
 * Runs init_storage() on the process-wide pool and checks that the stores land in the test
 * binary's private profile and that a second call succeeds without starting workers again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/platform_dirs.h"
#include "storage/init.h"
#include "storage/meta.h"
#include "storage_test_util.h"

using namespace halm::storage;

namespace {

// The one test that touches the process-wide registry.
TEST(InitStorage, FillsTheRegistryOnceAndStartsWorkersAfterIt) {
  auto dir = halm::platform_dirs::app_data_dir();
  ASSERT_TRUE(dir);
  int started = 0;
  bool saw_registry = false;
  // Added before init_storage(), which runs it; a start ahead of the install would leave
  // saw_registry false.
  add_worker_starter("test worker", 50, [&] {
    ++started;
    saw_registry = pool().installed();
  });
  auto r = init_storage();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(saw_registry);
  EXPECT_TRUE(std::filesystem::is_directory(*dir / "audit"));
  EXPECT_EQ(halm::test::sqlite_cli(*dir / "packs.sqlite3", "SELECT value FROM meta WHERE key='route_provenance'"),
            "active");
  EXPECT_EQ(meta_get(pool(), "packs", "route_provenance").value(), "active");
  ASSERT_TRUE(init_storage());
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(dir->string().starts_with(halm::test::private_profile().string())) << dir->string();
}

}  // namespace
