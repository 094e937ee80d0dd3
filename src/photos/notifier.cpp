/*
 * Turns raw inotify events into FsEvents with full paths and passes them to the callbacks of the
 * roots that cover the folder. watch_tree registers a root and add_tree sets its watches; run
 * reads events on its own thread, and dispatch finds the folder by its watch descriptor. A new
 * folder sends dispatch back into add_tree. roots_ and watches_ are shared between threads under
 * mu_, which is released before a callback runs.
 */
#include "photos/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/os_io.h"
#include "common/paths.h"
#include "common/threads.h"
#include "common/walk.h"

namespace halm::photos {

namespace {

// Writes are reported at IN_CLOSE_WRITE rather than at every IN_MODIFY, so a file still being
// written causes no stream of events.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

std::expected<std::unique_ptr<Notifier>, std::string> Notifier::create(OverflowHandler on_overflow) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected("inotify_init1: " + os_io::os_error_text(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // close may change errno, so the eventfd failure is saved first.
    const int e = errno;
    ::close(fd);
    return std::unexpected("eventfd: " + os_io::os_error_text(e));
  }
  std::unique_ptr<Notifier> n(new Notifier(fd, wake, std::move(on_overflow)));
  Notifier* raw = n.get();
  // Started last, once the object owns both descriptors; raw stays valid for the thread because
  // the destructor joins it.
  n->thread_ = std::make_unique<std::thread>(spawn_named_joinable("halm-photo-notify", [raw] { raw->run(); }));
  return n;
}

Notifier::Notifier(int fd, int wake_fd, OverflowHandler on_overflow)
    : fd_(fd), wake_fd_(wake_fd), on_overflow_(std::move(on_overflow)) {}

Notifier::~Notifier() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Joined before the descriptors are closed, so run never polls a closed or reused number. A
  // callback must not destroy the notifier, as the thread would then join itself.
  if (thread_ && thread_->joinable()) thread_->join();
  ::close(fd_);
  ::close(wake_fd_);
}

std::size_t Notifier::watch_count() const {
  std::lock_guard lk(mu_);
  return watches_.size();
}

std::expected<Notifier::WatchReport, std::string> Notifier::watch_tree(const std::filesystem::path& root,
                                                                        Callback callback) {
  std::size_t index;
  {
    std::lock_guard lk(mu_);
    index = roots_.size();
    // Registered before its watches exist, since an event may arrive at once and emit finds the
    // callback by this index. roots_ only grows, so indexes stay valid.
    roots_.push_back(Root{root, std::move(callback)});
  }
  WatchReport report;
  std::string root_error;
  add_tree(root, index, true, report, false, &root_error);
  if (!root_error.empty()) return std::unexpected(root_error);
  return report;
}

void Notifier::add_tree(const std::filesystem::path& dir, std::size_t root, bool follow_root, WatchReport& report,
                        bool announce, std::string* root_error) {
  std::vector<std::filesystem::path> found;
  walk::walk(dir, {}, [&](const walk::Entry& e) {
    if (e.kind != walk::Kind::Dir) {
      if (announce) found.push_back(e.path);
      return walk::Visit::Continue;
    }
    const std::uint32_t mask = kMask | (e.depth == 0 && follow_root ? 0 : IN_DONT_FOLLOW);
    const int wd = ::inotify_add_watch(fd_, e.path.c_str(), mask);
    if (wd < 0) {
      const std::string why = os_io::os_error_text(errno);
      if (e.depth == 0 && root_error) {
        *root_error = why;
        return walk::Visit::Stop;
      }
      if (report.skipped++ == 0) report.first_skip_error = why;
      return walk::Visit::SkipDir;
    }
    ++report.folders;
    std::lock_guard lk(mu_);
    Watch& w = watches_[wd];
    w.dir = e.path;  // a moved folder keeps its watch; its new path replaces the old one
    // inotify gives one descriptor per folder, so overlapping roots share an entry; a root listed
    // twice would get each event twice.
    if (std::find(w.roots.begin(), w.roots.end(), root) == w.roots.end()) w.roots.push_back(root);
    return walk::Visit::Continue;
  });
  if (root_error && root_error->empty() && report.folders == 0 && !announce) {
    // The walk could not even read the root.
    *root_error = "cannot watch " + dir.string();
  }
  if (!found.empty()) emit({root}, FsEvent{FsEvent::Kind::Create, std::move(found)});
}

// The watches of a moved folder follow it and would go on reporting under the old path. The
// IN_IGNORED that a removal causes later finds no entry and is dropped.
void Notifier::forget_below(const std::filesystem::path& dir) {
  std::lock_guard lk(mu_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (paths::within(it->second.dir, dir)) {
      ::inotify_rm_watch(fd_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void Notifier::emit(const std::vector<std::size_t>& roots, const FsEvent& e) {
  for (std::size_t r : roots) {
    Callback cb;
    {
      std::lock_guard lk(mu_);
      if (r >= roots_.size()) continue;
      // Copied so that the call runs without mu_, which a callback reaching watch_tree would
      // otherwise lock twice.
      cb = roots_[r].callback;
    }
    if (cb) cb(e);
  }
}

void Notifier::dispatch(const inotify_event& ev, const std::string& name) {
  // An overflow event carries no valid watch descriptor, so it is handled before the lookup.
  if (ev.mask & IN_Q_OVERFLOW) {
    if (on_overflow_) on_overflow_();
    return;
  }
  std::filesystem::path dir;
  std::vector<std::size_t> roots;
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(ev.wd);
    if (it == watches_.end()) return;
    if (ev.mask & IN_IGNORED) {
      watches_.erase(it);
      return;
    }
    dir = it->second.dir;
    roots = it->second.roots;
  }
  if (name.empty()) return;  // an event of the watched folder itself
  const std::filesystem::path path = dir / name;
  if (ev.mask & IN_ISDIR) {
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      for (std::size_t r : roots) {
        WatchReport report;
        add_tree(path, r, false, report, true, nullptr);
      }
    } else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
      // A deleted folder's watch ends through IN_IGNORED, so only a moved one is forgotten here.
      // The one Remove names the folder, not the files in it.
      if (ev.mask & IN_MOVED_FROM) forget_below(path);
      emit(roots, FsEvent{FsEvent::Kind::Remove, {path}});
    }
    return;
  }
  FsEvent e;
  if (ev.mask & (IN_CREATE | IN_MOVED_TO)) e.kind = FsEvent::Kind::Create;
  else if (ev.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) e.kind = FsEvent::Kind::Modify;
  else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) e.kind = FsEvent::Kind::Remove;
  else return;
  e.paths.push_back(path);
  emit(roots, e);
}

void Notifier::run() {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // The descriptor does not block, so read fails once the queue is empty and control returns to
    // poll.
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) break;
      for (char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // ev->len counts the NUL padding: "a.jpg" with a len of 16 gives a name of 5 characters,
        // while p still moves on by 16 + 16 bytes.
        std::string name = ev->len ? std::string(ev->name, strnlen(ev->name, ev->len)) : std::string();
        dispatch(*ev, name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
}

}  // namespace halm::photos
