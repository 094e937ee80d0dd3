/*
 * Describes the Linux machine for problem reports and keeps the secret that authenticates their
 * delivery. Environment lookups go through a replaceable function, and the id and version builders
 * take plain text, so both work without the real machine. host_info gathers the facts and replaces
 * most missing ones with a fixed word instead of failing. The secret takes the other path: it
 * returns an error when it cannot be made, stored or kept private.
 */
#include "diagnostics/host_info.h"

#include <limits.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/atomic_write.h"
#include "app/platform_dirs.h"
#include "common/hash.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"

namespace halm::diagnostics::bug_report {

std::optional<std::string> process_env_text(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !text::validate_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The fallback covers only a missing value: with process_env_text, a variable set to "" yields "".
std::string build_sha(const EnvFn& env) { return env("HALM_BUILD_SHA").value_or("unknown"); }
std::string channel(const EnvFn& env) { return env("HALM_CHANNEL").value_or("dev"); }

// The result depends on both names and the prefix, so a change to any of them, or to their order,
// gives the machine a new id.
std::string host_id_for(std::string_view host, std::string_view user) {
  std::string input = "halm-host-v1:";
  input += host;
  input += ':';
  input += user;
  auto digest = hash::sha256(input);
  return hash::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

std::string report_user_name(const EnvFn& env) {
  if (auto u = env("USER")) return *u;
  if (auto u = env("USERNAME")) return *u;
  return "unknown-user";
}

std::string host_name() {
  // The buffer is zeroed and gethostname is told one byte less, so a name that fills the space
  // still ends in a terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0] || !text::validate_utf8(buf)) return "unknown-host";
  return buf;
}

std::string host_id() { return host_id_for(host_name(), report_user_name()); }

namespace {

// One KEY=value line of os-release; quotes and backslash escapes removed.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto line = text::trim(text::next_line(text, pos));
    // The '=' must follow the key directly, so "VERSION" does not match a VERSION_ID line. The
    // size test keeps the index in range.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    auto v = line.substr(key.size() + 1);
    // Two characters are required so that a lone quote is not taken as both the opening and the
    // closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The character after a backslash is kept as it is: a\"b becomes a"b. A backslash at the
      // very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::nullopt;
}

std::string read_file(const char* path) { return os_io::read_file_bytes(path).value_or(""); }

}  // namespace

// NAME=X, VERSION_ID=2 and kernel 6.1 give "X 2 (6.1)"; the kernel alone gives "Linux (6.1)".
std::string os_version_from(std::string_view os_release, std::string_view kernel) {
  std::string os;
  if (auto name = os_release_value(os_release, "NAME")) os = *name;
  if (auto ver = os_release_value(os_release, "VERSION_ID")) os += (os.empty() ? "" : " ") + *ver;
  os = text::lossy_utf8(os);
  const std::string k = text::lossy_utf8(text::trim(kernel));
  if (os.empty() && k.empty()) return "unknown";
  if (k.empty()) return os;
  return (os.empty() ? std::string("Linux") : os) + " (" + k + ")";
}

HostInfo host_info() {
  HostInfo h;
  h.os = "linux";
  utsname u{};
  const bool have_uname = ::uname(&u) == 0;
  std::string os_release = read_file("/etc/os-release");
  // An unreadable first file reads as empty text, which also leads here.
  if (os_release.empty()) os_release = read_file("/usr/lib/os-release");
  h.os_version = os_version_from(os_release, have_uname ? u.release : "");
  h.arch = have_uname && u.machine[0] ? text::lossy_utf8(u.machine) : "x86_64";
  struct sysinfo si {};
  // totalram counts units of mem_unit bytes; both are widened first so the product is computed in
  // 64 bits.
  if (::sysinfo(&si) == 0)
    h.ram_gb = ram_gb_from_bytes(static_cast<std::uint64_t>(si.totalram) * static_cast<std::uint64_t>(si.mem_unit));
  h.disk_free_gb = 0;
  h.host_id = host_id();
  return h;
}

namespace {

bool is_secret_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// A well-formed stored secret is reused; a missing or malformed file leads to a new one, which
// replaces it.
std::expected<std::string, std::string> install_secret(const std::filesystem::path& data_dir) {
  static std::mutex mu;  // one maker per process; the data-directory lock keeps other processes out
  std::lock_guard lk(mu);
  const auto path = data_dir / "report-credential";
  {
    std::ifstream in(path);
    std::string existing;
    if (in && std::getline(in, existing) && is_secret_text(existing)) {
      // Someone widened it (a copy, a restore, a chmod): owner only again.
      struct stat st {};
      // 077 selects the group and other bits: mode 0644 leaves 044 and is tightened, while 0600
      // leaves 0 and is not touched.
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        return std::unexpected("report credential: cannot make " + path.string() + " private");
      return existing;
    }
  }
  unsigned char raw[32];
  // RAND_bytes reports success only with 1; after anything else raw must not be used.
  if (RAND_bytes(raw, sizeof raw) != 1) return std::unexpected(std::string("report credential: no random source"));
  std::string secret = hash::hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  if (!platform_dirs::create_private_dirs(data_dir))
    return std::unexpected("report credential: cannot create " + data_dir.string());
  // getline drops the newline on the next read, so the text still measures 64 characters.
  if (auto w = atomic_write(path, secret + "\n", WriteOptions{.secret = true}); !w)
    return std::unexpected("report credential: " + w.error().message());
  return secret;
}

std::expected<std::string, std::string> delivery_authorization() {
  auto dir = platform_dirs::app_data_dir();
  if (!dir) return std::unexpected(std::string("report credential: no data directory"));
  return "Bearer halm-host-" + HALM_TRY(install_secret(*dir));
}

}  // namespace halm::diagnostics::bug_report
