// Root reads and watches every file whatever its mode, so tests of folders
// and files that cannot be read run in a child process (a death test) that
// first becomes the unprivileged "nobody". For other users it does nothing.
//
//   EXPECT_EXIT(std::exit(halm::testing::drop_root() ? child_body() : 3), ::testing::ExitedWithCode(0), "");
#pragma once

#include <grp.h>
#include <unistd.h>

namespace halm::testing {

inline bool drop_root() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
}

}  // namespace halm::testing
