#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/watchdog.h"
#include "common/os_io.h"
#include "common/threads.h"

namespace halm::single_instance {
namespace {

// One line each way: the launch asks, the running Halm answers once it acted.
constexpr std::string_view kRequest = "halm-launch 1\n";
constexpr std::string_view kAnswer = "surfaced\n";
// A peer that connects and says nothing does not hold the channel up.
constexpr int kRequestWaitMs = 2000;

// The socket's address. A data directory too deep for sun_path is reached
// through a descriptor of it (/proc/self/fd/N/…), held while the address is used.
class Address {
 public:
  explicit Address(const std::filesystem::path& dir) {
    std::string path = (dir / kSocketName).string();
    if (path.size() >= sizeof addr_.sun_path) {
      dirfd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dirfd_ < 0) return;
      path = fmt::format("/proc/self/fd/{}/{}", dirfd_, kSocketName);
      if (path.size() >= sizeof addr_.sun_path) return;
    }
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    path_ = std::move(path);
    ok_ = true;
  }
  ~Address() {
    if (dirfd_ >= 0) ::close(dirfd_);
  }
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;
  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }
  const std::string& path() const { return path_; }

 private:
  sockaddr_un addr_{};
  std::string path_;
  int dirfd_ = -1;
  bool ok_ = false;
};

// The other end runs as this user: the folder is private, but a socket is
// trusted only once the kernel says who holds its other end.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of at most 64 bytes within the wait; nullopt on time-out, EOF or error.
std::optional<std::string> read_line(int fd, int wait_ms) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (got.size() < 64) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.push_back(c);
    if (c == '\n') return got;
  }
  return std::nullopt;
}

// The one listening socket of the process and its file, for stop_listening.
std::atomic<int> g_listener{-1};
std::mutex g_path_mu;
std::filesystem::path g_path;

void serve(int listener, const std::function<void()>& on_launch) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (g_listener.load() != listener) return;  // stopped
      hostlog::line(fmt::format("[halm:window] second-instance channel closed: {}", os_io::os_error_text(errno)));
      return;
    }
    if (!same_user(fd)) {
      hostlog::line("[halm:window] second-instance: refused a launch of another user");
    } else if (auto line = read_line(fd, kRequestWaitMs); line && *line == kRequest) {
      on_launch();
      send_all(fd, kAnswer);
    }
    ::close(fd);
  }
}

}  // namespace

Handover hand_over(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  Address addr(dir);
  if (!addr.ok()) return Handover::NoListener;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::NoListener;
  int r;
  do r = ::connect(fd, addr.get(), addr.size());
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return Handover::NoListener;
  }
  Handover out = Handover::NotAnswered;
  if (same_user(fd) && send_all(fd, kRequest)) {
    auto answer = read_line(fd, static_cast<int>(wait.count()));
    if (answer && *answer == kAnswer) out = Handover::Delivered;
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> listen(const std::filesystem::path& dir, std::function<void()> on_launch) {
  Address addr(dir);
  if (!addr.ok()) return std::unexpected(fmt::format("no socket address in {}", hostlog::elide_path(dir)));
  // Whatever a former process left there is no listener any more: the lock,
  // which this process holds, is what says who runs.
  ::unlink(addr.path().c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + os_io::os_error_text(errno));
  if (::bind(fd, addr.get(), addr.size()) != 0 || ::chmod(addr.path().c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", kSocketName, os_io::os_error_text(e)));
  }
  {
    std::lock_guard lk(g_path_mu);
    g_path = dir / kSocketName;
  }
  g_listener.store(fd);
  try {
    spawn_named("halm-single-instance", [fd, on_launch = std::move(on_launch)] { serve(fd, on_launch); });
  } catch (const std::exception& e) {
    g_listener.store(-1);
    ::close(fd);
    return std::unexpected(std::string("thread: ") + e.what());
  }
  return {};
}

void stop_listening() {
  const int fd = g_listener.exchange(-1);
  if (fd < 0) return;
  {
    std::lock_guard lk(g_path_mu);
    ::unlink(g_path.c_str());
  }
  // Wakes the accepting thread, which then ends; the descriptor stays open
  // (closing it under a blocked accept could hand its number to another file).
  ::shutdown(fd, SHUT_RDWR);
}

Surfaced on_second_instance(windows::WindowHost* host, bool ready, double since_start_s, std::uint64_t bound_s) {
  hostlog::line("[halm:window] second instance attempted \u2192 surfacing the running one (#1123)");
  const bool found = host && host->exists("main");
  std::optional<bool> show_ok;
  if (found) {
    host->show("main");
    // The host shows without an answer; whether the window is up is what it reports after.
    auto visible = host->is_visible("main");
    show_ok = visible && *visible;
    if (*show_ok) hostlog::line("[halm:window] second-instance: main.show() OK");
    else
      hostlog::line("[halm:window] second-instance: main.show() ERR: " +
                    (visible ? std::string("the window is still hidden") : visible.error()));
    if (auto f = host->focus("main"); f) hostlog::line("[halm:window] second-instance: main.set_focus() OK");
    else hostlog::line("[halm:window] second-instance: main.set_focus() ERR: " + f.error() + " (not fatal)");
    if (*show_ok) return Surfaced::Shown;
  } else if (!ready && since_start_s < static_cast<double>(bound_s)) {
    hostlog::line(fmt::format("[halm:window] second-instance: no \"main\" window yet (t={}s of {}s) \u2014 the startup "
                              "watchdog owns not-ready-yet and ends this process at the bound if it never comes; not "
                              "exiting (#2487)",
                              watchdog::one_decimal(since_start_s), bound_s));
    return Surfaced::NotYet;
  }
  hostlog::line(fmt::format("[halm:window] second-instance: no showable \"main\" window (found={}, show_ok={}) \u2014 "
                            "this process holds the single-instance lock and cannot surface; exiting so the next launch "
                            "wins (#2441)",
                            found ? "true" : "false",
                            show_ok ? (*show_ok ? "Some(true)" : "Some(false)") : "None"));
  return Surfaced::CannotSurface;
}

}  // namespace halm::single_instance
