// Our recursive change notifier over inotify: one watch per folder, one
// thread that reads the events and hands them to the callback of the watched
// root they belong to.
//
// A new folder is watched first and then walked, so files written into it
// before its watch existed are still reported (as Create). Links below a
// root are not followed. A folder that cannot be watched (the watch limit,
// permissions) is skipped and counted; only the root's own watch is a failure.
// When the kernel's queue overflowed (events were lost) the overflow handler
// is called, once per overflow.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halm::photos {

struct FsEvent {
  enum class Kind { Create, Modify, Remove, Other };
  Kind kind = Kind::Other;
  std::vector<std::filesystem::path> paths;
};

class Notifier {
 public:
  using Callback = std::function<void(const FsEvent&)>;
  using OverflowHandler = std::function<void()>;

  // Starts the notifier thread ("halm-photo-notify").
  static std::expected<std::unique_ptr<Notifier>, std::string> create(OverflowHandler on_overflow);
  ~Notifier();  // stops the thread and drops every watch
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  struct WatchReport {
    std::size_t folders = 0;        // folders watched
    std::size_t skipped = 0;        // folders below the root that could not be watched
    std::string first_skip_error;   // the reason of the first one
  };
  // Watches `root` (a link there is followed) and every folder below it;
  // `callback` receives the events of this tree. Fails only when the root
  // itself cannot be watched.
  std::expected<WatchReport, std::string> watch_tree(const std::filesystem::path& root, Callback callback);

  // Handles one raw event as the thread does (a seam for tests that cannot make
  // the kernel lose events).
  void dispatch(const inotify_event& ev, const std::string& name);

  std::size_t watch_count() const;

 private:
  struct Root {
    std::filesystem::path path;
    Callback callback;
  };
  struct Watch {
    std::filesystem::path dir;
    std::vector<std::size_t> roots;  // indexes into roots_
  };
  Notifier(int fd, int wake_fd, OverflowHandler on_overflow);
  void run();
  // Watches dir (and, when `recursive`, the folders below it); reports the
  // files found under a folder that was new to us as Create when `announce`.
  void add_tree(const std::filesystem::path& dir, std::size_t root, bool follow_root, WatchReport& report, bool announce,
                std::string* root_error);
  void forget_below(const std::filesystem::path& dir);
  void emit(const std::vector<std::size_t>& roots, const FsEvent& e);

  int fd_;
  int wake_fd_;
  OverflowHandler on_overflow_;
  mutable std::mutex mu_;  // roots_ and watches_
  std::vector<Root> roots_;
  std::map<int, Watch> watches_;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace halm::photos
