// The owner of a loopback connection's other end, read from the kernel's
// socket tables (written here as files in their format).
#include <gtest/gtest.h>

#include <filesystem>

#include "app/loopback_peer.h"
#include "support/files.h"

using namespace halm::loopback_peer;

TEST(LoopbackPeer, TableRowsAndLookup) {
  halm::testing::TempDir tmp("loopback-peer");
  const std::filesystem::path dir = tmp.path();
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 127.0.0.1:40000 -> 127.0.0.1:9878 owned by 1000; the server's own row; a LISTEN row.
  const std::string v4 = head +
                         "   0: 0100007F:2696 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
                         "   1: 0100007F:9C40 0100007F:2696 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
                         "   2: 0100007F:2696 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n"
                         "   3: garbage\n";
  // An IPv6 socket speaking IPv4: 127.0.0.1:40001 owned by 1001.
  const std::string v6 = head +
                         "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:2696 01 "
                         "00000000:00000000 00:00000000 00000000  1001        0 4 1\n";
  halm::testing::write_file(dir / "tcp", v4);
  halm::testing::write_file(dir / "tcp6", v6);

  const auto rows = parse_tcp_table(v4, false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].state, 0x0Au);
  EXPECT_EQ(rows[0].local_port, 9878);
  EXPECT_EQ(rows[0].local_addr, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(rows[1].uid, 1000u);

  EXPECT_EQ(peer_uid({127, 0, 0, 1}, 40000, 9878, dir.string()), std::optional<uid_t>(1000));
  EXPECT_EQ(peer_uid({127, 0, 0, 1}, 40001, 9878, dir.string()), std::optional<uid_t>(1001));
  EXPECT_EQ(peer_uid({127, 0, 0, 1}, 40002, 9878, dir.string()), std::nullopt);
  EXPECT_EQ(peer_uid({127, 0, 0, 1}, 40000, 9999, dir.string()), std::nullopt);
}
