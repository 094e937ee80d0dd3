// The attachment store of the page's documents: <data root>/projects/<doc>/files/<file>.<ext>.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/held_dir.h"
#include "common/os_io.h"
#include "common/try.h"
#include "projects/files.h"

namespace halm::projects {

namespace {

// Plain ASCII ranges keep the answer the same in every locale, and the bytes of a multi-byte UTF-8
// character match none of them.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A combining mark printed raw would attach itself to the opening quote, so quoted_char shows code
// points in these blocks as escapes.
bool is_combining(char32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

// The character at i as a quoted character literal: 'x', '\n', '\u{301}'.
std::string quoted_char(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length: 110xxxxx starts two bytes, 1110xxxx three, 11110xxx
  // four. The bytes CC 81 give length 2 and (0x0C << 6) | 0x01 = 0x301, which lies in the
  // combining range and is therefore escaped.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the string is treated as one byte, which keeps the loop below
  // from reading past the end.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  switch (cp) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    default: break;
  }
  // Control characters and combining marks would be invisible or garbled in an error message, so
  // they appear as hex code points.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_combining(cp)) return fmt::format("'\\u{{{:x}}}'", unsigned(cp));
  return fmt::format("'{}'", s.substr(i, len));
}

std::string elided(const fs::path& p) { return hostlog::elide_path(p); }

}  // namespace

// Both ids become path components, so the allowed set leaves out '/' and '.'; "a/b" and ".." are
// refused at their first bad character. An empty id is refused too, since it would drop a level
// from the path.
std::expected<void, std::string> validate_store_segment(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("empty path segment"));
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!ascii_alnum(s[i]) && s[i] != '-' && s[i] != '_')
      return std::unexpected("invalid char in segment: " + quoted_char(s, i));
  return {};
}

std::expected<fs::path, std::string> project_file_store_path(std::string_view doc_id, std::string_view file_id,
                                                             std::string_view ext,
                                                             const platform_dirs::EnvReader& env) {
  // All three name parts are checked before the data root is looked up or a folder made, so a
  // refused name leaves nothing on disk.
  HALM_TRY_VOID(validate_store_segment(doc_id));
  HALM_TRY_VOID(validate_store_segment(file_id));
  if (ext.size() > 16) return std::unexpected(std::string("extension too long"));
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (!ascii_alnum(ext[i])) return std::unexpected("invalid char in ext: " + quoted_char(ext, i));
  auto root = platform_dirs::app_data_root(env);
  if (!root) return std::unexpected(std::string("HOME unavailable"));
  fs::path dir = *root / "projects" / std::string(doc_id) / "files";
  // The folder is created while the path is built, so a first write needs no setup; reads,
  // existence checks and deletes come through here as well and also create it.
  if (!platform_dirs::create_private_dirs(dir))
    return std::unexpected(fmt::format("mkdir {}: {}", elided(dir), os_io::os_error_text(errno)));
  std::string name(file_id);
  // The dot is added here: "a1" with "png" gives "a1.png", and with an empty extension just "a1".
  if (!ext.empty()) name += "." + std::string(ext);
  return dir / name;
}

std::expected<void, std::string> store_write(std::string_view doc_id, std::string_view file_id, std::string_view ext,
                                             std::string_view bytes, const platform_dirs::EnvReader& env) {
  auto path = HALM_TRY(project_file_store_path(doc_id, file_id, ext, env));
  if (auto w = atomic_write(path, bytes, WriteOptions{.secret = true}); !w)
    return std::unexpected(fmt::format("write {}: {}", elided(path), os_io::os_error_text(w.error())));
  return {};
}

std::expected<std::string, std::string> store_read(std::string_view doc_id, std::string_view file_id,
                                                   std::string_view ext, const platform_dirs::EnvReader& env) {
  auto path = HALM_TRY(project_file_store_path(doc_id, file_id, ext, env));
  struct stat st {};
  // lstat looks at the last component itself, so a dangling link passes this test and is left to
  // the open below, which is told to refuse a link there.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected("not found: " + elided(path));
  // The bytes are read from the descriptor opened here, so a change of the name after the open
  // does not redirect the read.
  auto fd = held_dir::open_regular(path, held_dir::LastLink::refuse);
  if (!fd) return std::unexpected(fmt::format("read {}: {}", elided(path), os_io::os_error_text(fd.error())));
  auto bytes = os_io::read_fd(fd->get());
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", elided(path), os_io::os_error_text(bytes.error())));
  return std::move(*bytes);
}

std::expected<bool, std::string> store_exists(std::string_view doc_id, std::string_view file_id, std::string_view ext,
                                              const platform_dirs::EnvReader& env) {
  auto path = HALM_TRY(project_file_store_path(doc_id, file_id, ext, env));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only these two errors mean that there is no such file. Others, such as a denied permission,
  // are returned as errors so that the caller does not take them for absence.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(fmt::format("exists {}: {}", elided(path), os_io::os_error_text(errno)));
}

std::expected<void, std::string> store_delete(std::string_view doc_id, std::string_view file_id, std::string_view ext,
                                              const platform_dirs::EnvReader& env) {
  auto path = HALM_TRY(project_file_store_path(doc_id, file_id, ext, env));
  struct stat st {};
  // Deleting an absent file counts as success, so a repeated delete of the same attachment is no
  // error.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(fmt::format("delete {}: {}", elided(path), os_io::os_error_text(errno)));
  return {};
}

}  // namespace halm::projects
