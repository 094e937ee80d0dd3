// Work inside a folder through a descriptor held on it, so a path checked once
// cannot be redirected afterwards: a folder swapped for a link between the
// check and the write leaves the held descriptor on the folder that was
// checked, and the last component is opened, created and renamed relative to
// it without following a link.
//
//   auto dir = held_dir::hold(parent);                      // O_PATH, links in `parent` followed
//   if (!paths::within(dir->real, root)) ...               // where it really is, from /proc/self/fd
//   auto fd = held_dir::open_regular(dir->fd.get(), name);  // no link, no pipe, no device
//   held_dir::replace(dir->fd.get(), name, bytes, {});      // short O_EXCL temporary, then renameat
//
// A path below a granted folder is opened from the folder held, one plain
// name after another, never through a link and never out of it:
//
//   auto fd = held_dir::open_beneath(root->fd.get(), {"a", "b.txt"}, O_RDONLY);  // openat2, else the walk
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace halm::held_dir {

// An owned file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Errors of this layer's own making (the rest are the system's errno codes).
enum class HeldError {
  not_regular = 1,  // "not a regular file"
};
const std::error_category& held_error_category();
std::error_code make_error_code(HeldError e);

// A folder held open (O_PATH) and where it really is at the time it was opened.
struct Held {
  Fd fd;
  std::filesystem::path real;
};

// Holds the folder at `dir` (links in the path followed) and reads its real
// place back from the descriptor. The error is errno.
std::expected<Held, int> hold(const std::filesystem::path& dir);
// Holds the folder `name` inside `dir_fd`; a link there is refused (ENOTDIR).
std::expected<Held, int> hold_at(int dir_fd, const std::string& name);
// Holds the folder reached from `base` through `names`, one plain name at a
// time and never through a link; with `create`, missing folders are made
// (`mode` less the umask) on the way. No names: a second hold on `base`.
std::expected<Held, int> hold_below(const Held& base, const std::vector<std::string>& names, bool create,
                                    mode_t mode = 0777);
// Opens what `names` reach from the folder `base_fd` holds, never leaving
// that folder and never through a link: openat2 with RESOLVE_BENEATH where the
// kernel has it, else the walk below. `flags` are open(2)'s for the last name
// (O_NOFOLLOW and O_CLOEXEC always added): a link there is ELOOP, or the link
// itself with O_PATH. No names opens the held folder anew. A name that is
// empty, "." or "..", or holds a "/", is EINVAL; the error is errno.
std::expected<Fd, int> open_beneath(int base_fd, const std::vector<std::string>& names, int flags);
// The same one name at a time with O_NOFOLLOW at every step, as on kernels
// without openat2.
std::expected<Fd, int> open_beneath_walk(int base_fd, const std::vector<std::string>& names, int flags);
// Where an open descriptor's file is now, as the kernel names it.
std::expected<std::filesystem::path, int> location(int fd);

// The parent folder and the final name of a path, as the file system sees
// them: trailing "/" and "." steps carry no meaning. No name (a root, a path
// ending in "..") is none.
struct Split {
  std::filesystem::path parent;
  std::string name;
};
std::optional<Split> split(const std::filesystem::path& p);

// Opens `name` inside `dir_fd` for reading without following a link and
// without waiting on a named pipe or a device: a folder is EISDIR, anything
// else but a regular file HeldError::not_regular.
std::expected<Fd, std::error_code> open_regular(int dir_fd, const std::string& name);
// The same for the file `names` reach beneath `base_fd`, as open_beneath
// reaches it: a link anywhere on the way is ELOOP.
std::expected<Fd, std::error_code> open_regular_beneath(int base_fd, const std::vector<std::string>& names);
// The regular file at `path`, which must lie below the folder `root` by its
// components (else EXDEV; a ".." step is EINVAL): `root` is held as named,
// links in its own path followed as the one who chose it meant, and the rest
// is opened beneath it as open_beneath does, never through a link.
std::expected<Fd, std::error_code> open_regular_below(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);
// The same for a path whose links have already been checked; a link as the
// last component is followed or refused (ELOOP) as asked.
enum class LastLink { follow, refuse };
std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path,
                                                LastLink last = LastLink::follow);

// A temporary sibling's name for `name` that always fits the file-system's
// name limit: "." + name (cut on a character boundary) + "." + 8 random
// hexadecimal digits + ".tmp".
std::string temp_name(std::string_view name);
// The part of temp_name before the random digits: "." + cut name + ".".
std::string temp_prefix(std::string_view name);

struct ReplaceOptions {
  mode_t mode = 0666;         // the new file's permission bits (less the umask unless `exact_mode`)
  bool exact_mode = false;    // set the bits as given, whatever the umask
  bool sync = true;           // fsync the file before the rename
  bool no_replace = false;    // fail with EEXIST rather than replace an existing entry
  // The temporary's exact name; empty: temp_name(name), a fresh one per try.
  std::string temp;
  // Runs between the flushed temporary and the rename, given the temporary's name.
  std::function<void(const std::string&)> before_rename;
};
// Writes `bytes` into a new temporary inside `dir_fd` (O_EXCL|O_NOFOLLOW,
// temp_name unless given) and renames it over `name`, a link there replaced, never
// followed. On failure the temporary is removed and `name` untouched. The
// error is the failing step's errno.
std::expected<void, std::error_code> replace(int dir_fd, const std::string& name, std::string_view bytes,
                                             const ReplaceOptions& opts);

// `n` random bytes from the kernel as 2n lower-case hexadecimal digits. The error is errno.
std::expected<std::string, int> random_hex(std::size_t n);

// Refuses text that would be cut at a NUL byte when handed to the system as a
// path: "<what> holds a NUL byte".
std::expected<void, std::string> refuse_nul(std::string_view text, std::string_view what);

}  // namespace halm::held_dir

namespace halm::held_dir_testing {
// With `on`, open_beneath takes the walk as on a kernel without openat2, so
// the tests hold both ways to the same cases; off, it tries openat2 again.
void set_walk_only(bool on);
}  // namespace halm::held_dir_testing

template <>
struct std::is_error_code_enum<halm::held_dir::HeldError> : std::true_type {};
