/*
 * Opens, holds and replaces files relative to folder descriptors, which stay on the same folder
 * when its path is renamed or swapped. Descriptors travel in an owning wrapper that closes them on
 * early returns. Holding a folder reads its real path back through /proc, and regular-file opens
 * all end in one type check on the opened descriptor. Opens beneath a folder try openat2 and fall
 * back to a walk, remembering a kernel without the call in one process-wide flag. Replacement
 * writes a temporary sibling and renames it over the target. Errors start as errno, so it must be
 * read before another call changes it.
 */
#include "common/held_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/os_io.h"

namespace halm::held_dir {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  // A self-move would otherwise close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

class HeldCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "held_dir"; }
  std::string message(int ev) const override {
    if (ev == static_cast<int>(HeldError::not_regular)) return "not a regular file";
    return "held folder error";
  }
};

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Name limit of one path component on the file systems this runs on.
constexpr std::size_t kNameMax = NAME_MAX;
// "." + name + "." + 8 digits + ".tmp"
constexpr std::size_t kTempOverhead = 1 + 1 + 8 + 4;

// The longest prefix of `s` of at most `max` bytes that does not split a
// UTF-8 sequence (bytes that are not UTF-8 are cut anywhere).
std::string_view cut_name(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte cut off; while it is a continuation byte the cut moves left. For "aé"
  // (61 C3 A9) and max 2, n goes from 2 to 1 and "a" remains. If n reaches 0 no boundary was
  // found, and the cut falls at max.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n == 0 ? max : n);
}

}  // namespace

const std::error_category& held_error_category() {
  // Error categories are compared by address, so there must be a single instance.
  static const HeldCategory cat;
  return cat;
}

std::error_code make_error_code(HeldError e) { return {static_cast<int>(e), held_error_category()}; }

std::expected<fs::path, int> location(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    // readlink neither terminates the text nor reports truncation. A completely filled buffer may
    // hold a cut path, so it is doubled and read again.
    if (static_cast<std::size_t>(n) < buf.size()) {
      fs::path real(std::string(buf.data(), static_cast<std::size_t>(n)));
      // A removed folder reads as "<path> (deleted)" and a foreign mount's
      // file may not be reachable by that name: the name must lead back to
      // the very file the descriptor holds.
      struct stat held {}, named {};
      // Pipes and sockets read as names like "pipe:[123]", which are not paths.
      if (real.native().empty() || real.native()[0] != '/') return std::unexpected(ENOENT);
      if (::fstat(fd, &held) != 0) return std::unexpected(errno);
      if (::stat(real.c_str(), &named) != 0) return std::unexpected(errno == ENOENT ? ENOENT : errno);
      if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return std::unexpected(ESTALE);
      return real;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<Held, int> hold(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // The descriptor is owned from here on, so a failing location() closes it.
  Held h{Fd(fd), {}};
  auto real = location(fd);
  if (!real) return std::unexpected(real.error());
  h.real = std::move(*real);
  return h;
}

std::expected<Held, int> hold_at(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // ELOOP is folded into ENOTDIR, so a link and a plain file give the caller the same error.
  if (fd < 0) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
  Held h{Fd(fd), {}};
  auto real = location(fd);
  if (!real) return std::unexpected(real.error());
  h.real = std::move(*real);
  return h;
}

std::expected<Held, int> hold_below(const Held& base, const std::vector<std::string>& names, bool create,
                                   mode_t mode) {
  // The walk closes each folder it leaves, so it starts from a duplicate and the caller's
  // descriptor stays open.
  const int dup = ::fcntl(base.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(errno);
  Held cur{Fd(dup), base.real};
  for (const auto& name : names) {
    // EEXIST is let through because the folder may already be there or have just been made by
    // another process; hold_at then refuses the entry if it is not a folder.
    if (create && ::mkdirat(cur.fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
    auto next = hold_at(cur.fd.get(), name);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  return cur;
}

namespace {

// O_NOFOLLOW covers just the last component of a name, so a "/" inside one would let a link before
// it be followed, and ".." would climb out. An empty list passes.
bool plain_names(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return false;
  return true;
}

}  // namespace

std::expected<Fd, int> open_beneath_walk(int base_fd, const std::vector<std::string>& names, int flags) {
  if (!plain_names(names)) return std::unexpected(EINVAL);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (names.empty()) {
    const int fd = ::openat(base_fd, ".", flags);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
  }
  // A link met on the way answers as openat2 answers it.
  auto failed = [](int at, const std::string& name) {
    // Saved first, since fstatat may overwrite errno. The open can report ENOTDIR for both a link
    // and a plain file, and the unfollowed stat tells them apart.
    const int e = errno;
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(ELOOP);
    return std::unexpected(e);
  };
  Fd cur;
  int at = base_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int fd = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(at, names[i]);
    // The child is already open, so its parent can be closed by this assignment. `at` only
    // borrows: first the caller's descriptor, then the one `cur` owns.
    cur = Fd(fd);
    at = fd;
  }
  const int fd = ::openat(at, names.back().c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

namespace {
// Whether this kernel lacks openat2: learnt on the first call, kept after.
std::atomic<bool> no_openat2{false};
}  // namespace

std::expected<Fd, int> open_beneath(int base_fd, const std::vector<std::string>& names, int flags) {
  if (!plain_names(names)) return std::unexpected(EINVAL);
  if (!no_openat2.load(std::memory_order_relaxed)) {
    std::string rel = names.empty() ? std::string(".") : std::string();
    for (const auto& n : names) {
      if (!rel.empty()) rel += '/';
      rel += n;
    }
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, base_fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // A rename elsewhere on the system may make the kernel ask for a retry.
      if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
      // ENOSYS alone leads to the walk. Any other error, including EAGAIN after 16 retries, goes
      // to the caller.
      if (errno != ENOSYS) return std::unexpected(errno);
      break;
    }
    // Relaxed order is enough because the flag guards no other data; a thread that misses it makes
    // one more failing call.
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_walk(base_fd, names, flags);
}

std::optional<Split> split(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<std::string_view> comps;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view c(s.data() + i, j - i);
    if (!c.empty() && c != ".") comps.push_back(c);
    i = j + 1;
  }
  // "/a//b/./" leaves a and b, giving parent "/a" and name "b"; a lone "b" gets parent ".". A ".."
  // before the last name stays in the parent, because dropping it textually could name another
  // folder when links are involved.
  if (comps.empty() || comps.back() == "..") return std::nullopt;
  const bool absolute = !s.empty() && s[0] == '/';
  std::string parent = absolute ? "/" : "";
  for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += comps[k];
  }
  if (parent.empty()) parent = ".";
  return Split{fs::path(parent), std::string(comps.back())};
}

namespace {

// Takes over the raw result of an open, so nothing may touch errno between that open and this
// call. The type is checked on the descriptor, not the path, so the file checked is the file
// returned.
std::expected<Fd, std::error_code> checked_regular(int fd) {
  if (fd < 0) return std::unexpected(errno_code(errno));
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
  // A folder answers as reading one does everywhere else.
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(HeldError::not_regular));
  // Reads of a regular file never wait anyway; later readers expect blocking reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

// O_NONBLOCK keeps the open from waiting for a named pipe's writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::expected<Fd, std::error_code> open_regular(int dir_fd, const std::string& name) {
  return checked_regular(::openat(dir_fd, name.c_str(), kReadFlags | O_NOFOLLOW));
}

std::expected<Fd, std::error_code> open_regular_beneath(int base_fd, const std::vector<std::string>& names) {
  auto fd = open_beneath(base_fd, names, kReadFlags);
  if (!fd) return std::unexpected(errno_code(fd.error()));
  return checked_regular(fd->release());
}

std::expected<Fd, std::error_code> open_regular_below(const fs::path& root, const fs::path& path) {
  auto comps = [](const fs::path& p) {
    std::vector<std::string> out;
    const std::string& s = p.native();
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      std::string c = s.substr(i, j - i);
      if (!c.empty() && c != ".") out.push_back(std::move(c));
      i = j + 1;
    }
    return out;
  };
  const auto base = comps(root), all = comps(path);
  const bool both_absolute = !root.native().empty() && root.native()[0] == '/' && !path.native().empty() &&
                             path.native()[0] == '/';
  // Whole components are compared, so "/a/bc" is not below "/a/b". The size test comes first to
  // keep std::equal inside `all`, and it also refuses the root itself.
  if (!both_absolute || all.size() <= base.size() || !std::equal(base.begin(), base.end(), all.begin()))
    return std::unexpected(errno_code(EXDEV));
  std::vector<std::string> names(all.begin() + static_cast<std::ptrdiff_t>(base.size()), all.end());
  auto held = hold(root);
  if (!held) return std::unexpected(errno_code(held.error()));
  return open_regular_beneath(held->fd.get(), names);
}

std::expected<Fd, std::error_code> open_regular(const fs::path& path, LastLink last) {
  return checked_regular(::open(path.c_str(), kReadFlags | (last == LastLink::refuse ? O_NOFOLLOW : 0)));
}

std::expected<std::string, int> random_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(n);
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from what
  // it has.
  while (got < n) {
    const ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(r);
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string temp_prefix(std::string_view name) {
  // With NAME_MAX at 255 and 14 bytes of overhead, at most 241 bytes of the name are kept.
  return "." + std::string(cut_name(name, kNameMax - kTempOverhead)) + ".";
}

std::string temp_name(std::string_view name) {
  auto digits = random_hex(4);
  // Without the kernel's randomness the O_EXCL create still refuses a taken name.
  return temp_prefix(name) + (digits ? *digits : std::string("00000000")) + ".tmp";
}

std::expected<void, std::error_code> replace(int dir_fd, const std::string& name, std::string_view bytes,
                                             const ReplaceOptions& opts) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = opts.temp.empty() ? temp_name(name) : opts.temp;
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
    // A taken random name is worth another try, up to 16 in all; a caller's fixed name would only
    // collide again, so it fails at once.
    if (fd < 0 && (errno != EEXIST || !opts.temp.empty())) return std::unexpected(errno_code(errno));
  }
  if (fd < 0) return std::unexpected(errno_code(EEXIST));
  Fd file(fd);
  // `e` is passed by value, so the close and unlink here cannot change the error reported.
  auto fail = [&](int e) -> std::expected<void, std::error_code> {
    file = Fd();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(errno_code(e));
  };
  // The umask trims the mode given to openat but not the one given to fchmod.
  if (opts.exact_mode && ::fchmod(fd, opts.mode) != 0) return fail(errno);
  if (int e = os_io::write_all(fd, bytes); e != 0) return fail(e);
  // The data must reach the disk before the rename, or a crash could leave `name` on an incomplete
  // file.
  if (opts.sync && ::fsync(fd) != 0) return fail(errno);
  // Closed by hand because some file systems report write errors only here; release() keeps the
  // destructor from closing the number again.
  if (::close(file.release()) != 0) return fail(errno);
  if (opts.before_rename) opts.before_rename(tmp);
  // RENAME_NOREPLACE makes the kernel check and rename in one step, so no entry can appear in
  // between.
  const int r = opts.no_replace ? ::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE)
                                : ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str());
  if (r != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(std::string(what) + " holds a NUL byte");
}

}  // namespace halm::held_dir

namespace halm::held_dir_testing {

// Sets the flag an ENOSYS answer sets; it affects the whole process.
void set_walk_only(bool on) { held_dir::no_openat2.store(on); }

}  // namespace halm::held_dir_testing
