/*
 * Writes the embedded relay script into the app data folder and reports where it lies.
 * install_shim and shim_path_command both go through shim_path, which creates the folder through
 * app_data_folder, so even asking for the path can touch the disk. Failures come back as text with
 * the path elided.
 */
#include "mcp/script_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "mcp/relay_script_text.h"

namespace halm::mcp::scripts {

namespace fs = std::filesystem;

void keep_private(const fs::path& dir) {
  struct stat st {};
  // The 07777 mask also covers the setuid, setgid and sticky bits, so 02700 is reset to 0700 as
  // well. A missing folder is left alone.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
}

int write_script(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The result is kept before close, which therefore cannot change the error reported.
  const int err = os_io::write_all(fd, text);
  ::close(fd);
  return err;
}

std::string_view relay_script() { return kRelayScript; }

std::expected<fs::path, std::string> app_data_folder(std::string_view rel, const platform_dirs::EnvReader& env) {
  const auto dir = platform_dirs::app_data_subdir(rel, env);
  if (!dir) return std::unexpected(std::string("app-data dir unavailable"));
  std::error_code ec;
  // With the error code passed in, a failed check does not throw but counts as missing and leads
  // to creation.
  if (!fs::is_directory(*dir, ec)) {
    if (!platform_dirs::create_private_dirs(*dir))
      return std::unexpected(fmt::format("create {}: {}", hostlog::elide_path(*dir), os_io::os_error_text(errno)));
  }
  return *dir;
}

std::expected<fs::path, std::string> shim_path(const platform_dirs::EnvReader& env) {
  return HALM_TRY(app_data_folder("mcp-servers/morphview", env)) / "index.ts";
}

std::expected<std::optional<std::string>, std::string> shim_path_command(const platform_dirs::EnvReader& env) {
  const fs::path path = HALM_TRY(shim_path(env));
  struct stat st {};
  // Any stat failure, not just a missing file, is answered as "not written out" rather than as an
  // error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  return std::optional<std::string>(text::lossy_utf8(path.string()));
}

std::expected<std::string, std::string> install_shim(const platform_dirs::EnvReader& env) {
  const fs::path path = HALM_TRY(shim_path(env));
  if (const int err = write_script(path, relay_script()); err != 0)
    return std::unexpected(fmt::format("write {}: {}", hostlog::elide_path(path), os_io::os_error_text(err)));
  return text::lossy_utf8(path.string());
}

}  // namespace halm::mcp::scripts
