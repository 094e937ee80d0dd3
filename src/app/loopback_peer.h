// Who is on the other end of a loopback TCP connection: the owner of the
// peer's socket, read from the kernel's socket tables (/proc/net/tcp{,6}).
// The loopback servers (the MCP bridge, the OAuth redirect listener) serve
// only programs of the account they run as.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halm::loopback_peer {

struct TcpRow {
  std::array<std::uint8_t, 4> local_addr{};  // IPv4, or the IPv4 inside an IPv4-mapped IPv6 address
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 4> remote_addr{};
  std::uint16_t remote_port = 0;
  bool v4 = false;  // false: a native IPv6 row (its addresses are left zero)
  unsigned state = 0;  // 0x0A is LISTEN
  uid_t uid = 0;
};

// Parses the text of /proc/net/tcp or /proc/net/tcp6; rows that do not parse are skipped.
std::vector<TcpRow> parse_tcp_table(std::string_view text, bool v6);

// The owner of the socket at peer_addr:peer_port that is connected to
// 127.0.0.1:server_port (our accepted connection's other end), looked up in
// both tables. None when no such row exists.
std::optional<uid_t> peer_uid(const std::array<std::uint8_t, 4>& peer_addr, std::uint16_t peer_port,
                              std::uint16_t server_port, const std::string& proc_net = "/proc/net");

// True when the IPv4 peer of a connection accepted on 127.0.0.1:server_port
// belongs to the account this process runs as.
bool is_own_account(const sockaddr_in& peer, std::uint16_t server_port);

}  // namespace halm::loopback_peer
