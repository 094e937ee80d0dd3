/*
 * Covers both ends of a second launch. on_second_instance is the running process's reaction and is
 * tried against a fake window host, with its verdict and log lines compared. hand_over plays the
 * new launch and listen the running process; they meet at a socket file in the data directory.
 * NoListener and NotAnswered leave the launch to the instance lock. stop_listening takes no
 * directory, so the listener is state of the whole process.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "app_test_util.h"

using namespace halm;
using single_instance::Handover;
using single_instance::Surfaced;
namespace fs = std::filesystem;

namespace {

// The window host as the second-launch callback sees it: a main window (or
// none) whose showing and focusing may fail.
class FakeHost final : public windows::WindowHost {
 public:
  bool has_main = true;
  bool shows = true;  // the window is visible once shown
  std::optional<std::string> focus_error;
  // Calls are counted even when they fail, which lets a test tell a refused focus from one that
  // was not tried.
  int shown = 0, focused = 0;

  std::vector<std::string> labels() override { return has_main ? std::vector<std::string>{"main"} : std::vector<std::string>{}; }
  bool exists(const std::string& label) override { return has_main && label == "main"; }
  // Turns true only after show has been called, so code that asks before showing gets false.
  std::expected<bool, std::string> is_visible(const std::string&) override { return shown > 0 && shows; }
  std::expected<std::string, std::string> native_handle(const std::string&) override { return "XID(0x1)"; }
  std::expected<std::optional<windows::Monitor>, std::string> current_monitor(const std::string&) override {
    return std::optional<windows::Monitor>{};
  }
  std::vector<windows::Monitor> monitors() override { return {}; }
  std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
  void set_size(const std::string&, double, double) override {}
  void set_position(const std::string&, windows::Point) override {}
  void show(const std::string&) override { ++shown; }
  std::expected<void, std::string> focus(const std::string&) override {
    ++focused;
    if (focus_error) return std::unexpected(*focus_error);
    return {};
  }
  std::expected<bool, std::string> has_focus(const std::string&) override { return false; }
  std::expected<void, std::string> close(const std::string&) override { return {}; }
  std::expected<void, std::string> build_window(windows::WindowBuild) override { return {}; }
  bool post_to_main(std::function<void()> fn) override {
    // Runs the work at once on the calling thread, so no event loop is needed and its effects are
    // there when the call returns.
    fn();
    return true;
  }
};

}  // namespace

TEST(SecondInstance, SurfacesTheMainWindowOrSaysWhyNot) {
  const std::string attempted = "[halm:window] second instance attempted \u2192 surfacing the running one (#1123)";
  struct Case {
    const char* name;
    bool host, has_main, shows;
    std::optional<std::string> focus_error;
    // With no window, ready means that waiting is pointless: the verdict is CannotSurface even at
    // 2 seconds.
    bool ready;
    // Seconds since the start, judged against the bound of 60 passed below. 2.345 is printed as
    // 2.3s and still gives NotYet; 60 gives CannotSurface, so the bound itself is too late.
    double t;
    Surfaced expect;
    std::vector<std::string> lines;
  } cases[] = {
      {"shown and focused", true, true, true, {}, true, 3, Surfaced::Shown,
       {"[halm:window] second-instance: main.show() OK", "[halm:window] second-instance: main.set_focus() OK"}},
      {"focus refused is not fatal", true, true, true, "no focus", true, 3, Surfaced::Shown,
       {"[halm:window] second-instance: main.show() OK",
        "[halm:window] second-instance: main.set_focus() ERR: no focus (not fatal)"}},
      {"no window yet, young start-up", false, false, true, {}, false, 2.345, Surfaced::NotYet,
       {"[halm:window] second-instance: no \"main\" window yet (t=2.3s of 60s) \u2014 the startup watchdog owns "
        "not-ready-yet and ends this process at the bound if it never comes; not exiting (#2487)"}},
      {"no window once ready", true, false, true, {}, true, 2, Surfaced::CannotSurface,
       {"[halm:window] second-instance: no showable \"main\" window (found=false, show_ok=None) \u2014 this process "
        "holds the single-instance lock and cannot surface; exiting so the next launch wins (#2441)"}},
      {"no window past the bound", true, false, true, {}, false, 60, Surfaced::CannotSurface,
       {"(found=false, show_ok=None)"}},
      {"a window that stays hidden", true, true, false, {}, false, 1, Surfaced::CannotSurface,
       {"[halm:window] second-instance: main.show() ERR: the window is still hidden",
        "[halm:window] second-instance: main.set_focus() OK", "(found=true, show_ok=Some(false))"}},
  };
  for (const auto& c : cases) {
    // A fresh log for each case keeps lines of an earlier one from satisfying the search.
    halm::testing::PinnedLog log;
    FakeHost host;
    host.has_main = c.has_main;
    host.shows = c.shows;
    host.focus_error = c.focus_error;
    EXPECT_EQ(single_instance::on_second_instance(c.host ? &host : nullptr, c.ready, c.t, 60), c.expect) << c.name;
    const std::string text = log.text();
    EXPECT_NE(text.find(attempted), std::string::npos) << c.name;
    // Each search starts at the previous hit, so the expected lines must appear in table order.
    std::size_t at = 0;
    for (const auto& l : c.lines) {
      at = text.find(l, at);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << l << "\n" << text;
      if (at == std::string::npos) break;
    }
    // Focus is tried once even if the window stayed hidden or refuses it.
    if (c.has_main) {
      EXPECT_EQ(host.focused, 1) << c.name;
    }
  }
}

TEST(SingleInstance, ALaunchHandsOverToTheListener) {
  halm::testing::PinnedLog log;
  halm::testing::TempDir dir;
  // Nobody listens yet: the launch goes on to the lock.
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::seconds(2)), Handover::NoListener);

  // A socket a crashed process left behind answers nobody and is replaced.
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = (dir.path() / single_instance::kSocketName).string();
    // The path and its terminator have to fit in sun_path, 108 bytes on Linux, so this direct way
    // needs a short temporary directory.
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    // bind creates the file and closing the descriptor leaves it, so the path exists while a
    // connection to it is refused.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);
  }
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::seconds(2)), Handover::NoListener);

  // The callback owns a share of the counter, so a listener that outlives this test does not write
  // to a dead local.
  auto launches = std::make_shared<std::atomic<int>>(0);
  // A plain bind on an existing path fails with EADDRINUSE, so the leftover file has to go before
  // this can succeed.
  ASSERT_TRUE(single_instance::listen(dir.path(), [launches] { ++*launches; }));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / single_instance::kSocketName).c_str(), &st), 0);
  // On Linux connecting needs write permission on the socket file, so 0600 keeps other ordinary
  // users out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::seconds(5)), Handover::Delivered);
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::seconds(5)), Handover::Delivered);
  // Read without waiting: the callback must have run before hand_over gets its answer.
  EXPECT_EQ(launches->load(), 2);

  // A peer that says something else is not a launch; the channel stays open.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = (dir.path() / single_instance::kSocketName).string();
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(fd, "open /etc/passwd\n", 17), 17);
    char c;
    // Blocks until the listener closes; 0 is end of stream, while an answer would give 1.
    EXPECT_EQ(::read(fd, &c, 1), 0);  // closed without an answer
    ::close(fd);
  }
  EXPECT_EQ(launches->load(), 2);
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::seconds(5)), Handover::Delivered);
  EXPECT_EQ(launches->load(), 3);
}

// A data directory deeper than a socket address can name still gets its channel.
TEST(SingleInstance, DeepDataDirectory) {
  halm::testing::PinnedLog log;
  halm::testing::TempDir root;
  // At 200 characters or more the full path cannot go into the 108 bytes of sun_path, so copying
  // it as the other tests do would overrun the field.
  fs::path deep = root.path();
  while (deep.string().size() < 200) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  auto launches = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(single_instance::listen(deep, [launches] { ++*launches; }));
  EXPECT_TRUE(fs::exists(deep / single_instance::kSocketName));
  EXPECT_EQ(single_instance::hand_over(deep, std::chrono::seconds(5)), Handover::Delivered);
  EXPECT_EQ(launches->load(), 1);
}

// A listener that takes the launch and never answers leaves it to the lock.
TEST(SingleInstance, AListenerThatDoesNotAnswer) {
  halm::testing::TempDir dir;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = (dir.path() / single_instance::kSocketName).string();
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into this queue without accept being called. hand_over
  // therefore connects, waits its 300 ms for an answer and reports NotAnswered, not NoListener.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::milliseconds(300)), Handover::NotAnswered);
  ::close(fd);
}

// A quitting Halm takes no more launches: they meet the lock until it is gone.
TEST(SingleInstance, StoppedListenerTakesNoLaunch) {
  halm::testing::PinnedLog log;
  halm::testing::TempDir dir;
  auto launches = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(single_instance::listen(dir.path(), [launches] { ++*launches; }));
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::seconds(5)), Handover::Delivered);
  single_instance::stop_listening();
  // Stopping twice is allowed; the second call finds nothing left to stop.
  single_instance::stop_listening();
  EXPECT_FALSE(fs::exists(dir.path() / single_instance::kSocketName));
  EXPECT_EQ(single_instance::hand_over(dir.path(), std::chrono::seconds(2)), Handover::NoListener);
  EXPECT_EQ(launches->load(), 1);
}
