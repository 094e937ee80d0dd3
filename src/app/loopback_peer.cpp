/*
 * Finds which account owns the far end of a loopback connection by searching the kernel's TCP
 * tables for the peer's own socket row. is_own_account() turns the socket address into bytes and
 * plain port numbers, and peer_uid() reads the IPv4 table, then the IPv6 one, through
 * parse_tcp_table(). Nothing is kept between calls, so each lookup reads the tables afresh. A peer
 * that is not found has no uid and does not count as the own account.
 */
#include "app/loopback_peer.h"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <unistd.h>

#include "common/os_io.h"
#include "common/text.h"

namespace halm::loopback_peer {
namespace {

// Takes one to eight hex digits and nothing else; eight digits are the most that fit in 32 bits.
std::optional<std::uint32_t> hex_u32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops quietly at the first character it cannot use, so the end is compared too:
  // "1F9x" is refused, not read as 1F9.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kernel prints each 32-bit word of an address as it sits in memory, read
// as a host-order integer; copying the integer back out restores the bytes.
std::array<std::uint8_t, 4> word_bytes(std::uint32_t word) {
  // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00 00
  // 01, that is 127.0.0.1.
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &word, 4);
  return b;
}

// "ADDR:PORT" of either table; v4 false for a native IPv6 address.
bool parse_endpoint(std::string_view field, bool v6, std::array<std::uint8_t, 4>& addr, std::uint16_t& port,
                    bool& v4) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  // The port is already in host order, so it needs no byte swap: "1F90" is 8080.
  const auto p = hex_u32(field.substr(colon + 1));
  if (!p || *p > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(*p);
  const std::string_view a = field.substr(0, colon);
  if (!v6) {
    const auto w = hex_u32(a);
    // hex_u32 also takes shorter text, so the full width of eight digits is checked here.
    if (!w || a.size() != 8) return false;
    addr = word_bytes(*w);
    v4 = true;
    return true;
  }
  if (a.size() != 32) return false;
  std::array<std::uint8_t, 16> bytes{};
  // An IPv6 address is four such words of eight digits, each restored to memory order on its own.
  for (int i = 0; i < 4; ++i) {
    const auto w = hex_u32(a.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!w) return false;
    const auto b = word_bytes(*w);
    std::memcpy(bytes.data() + i * 4, b.data(), 4);
  }
  // The prefix of ::ffff:a.b.c.d, the form in which an IPv6 socket talking to an IPv4 address is
  // listed.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  v4 = std::memcmp(bytes.data(), kMapped, 12) == 0;
  if (v4) std::memcpy(addr.data(), bytes.data() + 12, 4);
  else addr = {};
  return true;
}

// Runs of blanks count as one separator. The views point into the line, so they last only as long
// as the table's text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<TcpRow> parse_tcp_table(std::string_view text, bool v6) {
  std::vector<TcpRow> rows;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    const std::string_view line = text::next_line(text, pos);
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields_of(line);
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8) continue;
    TcpRow r;
    bool local_v4 = false, remote_v4 = false;
    if (!parse_endpoint(f[1], v6, r.local_addr, r.local_port, local_v4)) continue;
    if (!parse_endpoint(f[2], v6, r.remote_addr, r.remote_port, remote_v4)) continue;
    const auto st = hex_u32(f[3]);
    if (!st) continue;
    // Column 7 is decimal, unlike the hex addresses, ports and state.
    unsigned uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) continue;
    r.v4 = local_v4 && remote_v4;
    r.state = *st;
    r.uid = static_cast<uid_t>(uid);
    rows.push_back(r);
  }
  return rows;
}

bool is_own_account(const sockaddr_in& peer, std::uint16_t server_port) {
  const std::uint32_t a = ntohl(peer.sin_addr.s_addr);
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
  const auto uid = peer_uid(bytes, ntohs(peer.sin_port), server_port);
  return uid && *uid == ::geteuid();
}

std::optional<uid_t> peer_uid(const std::array<std::uint8_t, 4>& peer_addr, std::uint16_t peer_port,
                              std::uint16_t server_port, const std::string& proc_net) {
  static constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
  for (const bool v6 : {false, true}) {
    const auto text = os_io::read_file_bytes(proc_net + (v6 ? "/tcp6" : "/tcp"));
    // A table that cannot be read is skipped, and the other may still hold the row.
    if (!text) continue;
    for (const auto& r : parse_tcp_table(*text, v6)) {
      // The row is seen from the peer's side, so its remote end is our server. Our accepted socket
      // has a row with the two ends swapped, which does not match.
      if (r.v4 && r.local_port == peer_port && r.local_addr == peer_addr && r.remote_port == server_port &&
          r.remote_addr == kLoopback)
        return r.uid;
    }
  }
  return std::nullopt;
}

}  // namespace halm::loopback_peer
