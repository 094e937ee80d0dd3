/*
 * Works out the program's folders from an environment reader passed in by the caller, creates or
 * narrows them, and decides whether a URL points at the local daemon. The folder functions build
 * on app_data_dir() and home_dir() and pass on an empty result when no base is known. The URL
 * functions share parse_url(), so normalising, loopback checks and port comparison see the same
 * host and port. The only state kept between calls is the URL synced by the page, guarded by a
 * shared mutex.
 */
#include "app/platform_dirs.h"

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "app/hostlog.h"
#include "common/text.h"

namespace halm::platform_dirs {
namespace fs = std::filesystem;

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<fs::path> user_profile_dir() {
  long cap = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit, so 16384 is a first guess; the loop below
  // doubles the buffer while the entry does not fit.
  std::vector<char> buf(cap > 0 ? static_cast<std::size_t>(cap) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into buf, so the text is copied into the path before buf goes away.
  return fs::path(found->pw_dir);
}

std::optional<fs::path> home_dir(const EnvReader& env, std::optional<fs::path> fallback) {
  if (auto h = env("HOME")) return fs::path(*h);
  if (fallback && !fallback->empty()) return fallback;
  return std::nullopt;
}

std::optional<fs::path> app_data_dir(const EnvReader& env) {
  fs::path base;
  if (auto x = env("XDG_DATA_HOME")) base = *x;
  else if (auto h = env("HOME")) base = fs::path(*h) / ".local" / "share";
  else return std::nullopt;
  return base / hostlog::app_dir_name(env);
}

std::optional<fs::path> app_data_root(const EnvReader& env) { return app_data_dir(env); }

bool create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return false;
  fs::path prefix;
  // For "/a/b" this tries "/a" and then "/a/b", with the root skipped. Each level is made
  // separately so that missing parents get the private mode as well.
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also the answer when a plain file has the name, so the final path is checked to be a
  // directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  // stat() succeeded and left no error of its own, so the reason is set for the caller.
  errno = ENOTDIR;
  return false;
}

void tighten_private_tree(const fs::path& dir) {
  auto narrow = [](const char* path, const struct stat* st, int kind, FTW*) {
    // Only entries owned by this account that have some group or other bit are changed. The mask
    // 07700 clears just those bits: 0644 becomes 0600 and 0755 becomes 0700. FTW_DNR is a folder
    // that could not be read; it is narrowed too, though its contents are not visited.
    if ((kind == FTW_F || kind == FTW_D || kind == FTW_DNR) && st->st_uid == ::geteuid() && (st->st_mode & 077) != 0 &&
        (S_ISDIR(st->st_mode) || S_ISREG(st->st_mode)))
      ::chmod(path, st->st_mode & 07700);
    return 0;  // a failure on one entry leaves the rest to do
  };
  ::nftw(dir.c_str(), narrow, 32, FTW_PHYS);
}

std::optional<fs::path> app_data_subdir(std::string_view rel, const EnvReader& env) {
  auto base = app_data_dir(env);
  if (!base) return std::nullopt;
  auto dir = *base / fs::path(rel);
  create_private_dirs(dir);  // a failure shows up at the caller's own file operation
  return dir;
}

std::optional<fs::path> ensure_app_data_dir(const EnvReader& env) {
  auto dir = app_data_dir(env);
  // create_private_dirs leaves an existing folder's mode alone, hence the chmod that follows.
  if (!dir || !create_private_dirs(*dir)) return std::nullopt;
  // Other accounts have no business listing the stores and secrets in here.
  ::chmod(dir->c_str(), 0700);
  return dir;
}

std::optional<fs::path> webview_data_dir(const EnvReader& env) {
  if (!hostlog::is_custom_profile(env)) return std::nullopt;
  auto base = app_data_dir(env);
  if (!base) return std::nullopt;
  return *base / "webview";
}

std::optional<fs::path> model_cache_dir(const EnvReader& env) {
  auto h = env("HOME");
  if (!h) return std::nullopt;
  return fs::path(*h) / ".cache" / "halm";
}

std::optional<std::string> profile_override_note(const EnvReader& env) {
  if (!hostlog::is_custom_profile(env)) return std::nullopt;
  auto name = hostlog::app_dir_name(env);
  std::string storage;
  // The fallback text appears when neither XDG_DATA_HOME nor HOME is set, as app_data_dir() then
  // has no base.
  if (auto w = webview_data_dir(env)) storage = "webview storage at " + text::lossy_utf8(w->native());
  else storage = "<app data root unavailable>";
  return "[halm:window] HALM_APP_DIR=" + name + ": " + storage +
         ". Data root, SQLite domains, blobs, log, flock, agent-context slots and the projects root (~/Halm Projects (" +
         name +
         "), #2564) follow the override (#2385, #2529). Still shared with every other instance under this login: the "
         "Keychain service (one `.dev` name for every override), the fixed loopback ports (9876 test bridge in debug "
         "builds, 9878 render bridge when enabled) and the bundle identifier \xE2\x80\x94 docs/runbooks/instances.md";
}

std::optional<std::string> platform_home_dir_text(const EnvReader& env) {
  // With HOME unset, the password database supplies the folder.
  auto h = home_dir(env, user_profile_dir());
  if (!h) return std::nullopt;
  return text::lossy_utf8(h->native());
}

// ---------------------------------------------------------------- sibling product

std::optional<fs::path> zanu_home(const EnvReader& env) {
  if (auto z = env("ZANU_HOME")) return fs::path(*z);
  if (auto h = home_dir(env, user_profile_dir())) return *h / ".zanu";
  return std::nullopt;
}

namespace {

// Also used by is_special(), so adding a scheme here changes how parse_url() treats its slashes
// and backslashes.
std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Characters that never belong in a host; a host holding one is refused rather
// than guessed at.
bool forbidden_host_char(unsigned char c) {
  // This test must come first: strchr would match a zero byte against the string's own terminator.
  // Bytes above 0x7F are let through.
  if (c <= 0x20 || c == 0x7F) return true;
  return std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

struct SyncedUrl {
  std::shared_mutex m;
  std::optional<std::string> url;
};
SyncedUrl& synced() {
  // Never destroyed, so a thread still running at exit can use it.
  static auto* s = new SyncedUrl;
  return *s;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  UrlParts out;
  out.scheme = text::ascii_lower(scheme);
  auto rest = text.substr(colon + 1);
  bool special = is_special(out.scheme);
  if (special) {
    // A special scheme accepts any run of slashes and backslashes, even none: "http:localhost" and
    // "http:\\localhost" both give the host localhost.
    std::size_t k = 0;
    while (k < rest.size() && (rest[k] == '/' || rest[k] == '\\')) ++k;
    rest = rest.substr(k);
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
  } else {
    return out;  // no authority, no host
  }
  auto auth_end = rest.find_first_of(special ? std::string_view("/\\?#") : std::string_view("/?#"));
  auto auth = rest.substr(0, auth_end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host, port;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host, and is_loopback_host() takes them off again.
    host = auth.substr(0, close + 1);
    auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &a6) != 1) return std::nullopt;
  } else {
    auto pc = auth.find(':');
    host = auth.substr(0, pc);
    if (pc != std::string_view::npos) port = auth.substr(pc + 1);
    for (unsigned char c : host)
      if (forbidden_host_char(c)) return std::nullopt;
  }
  if (!port.empty()) {
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so v cannot overflow on a long run of digits; "65536" fails at
      // its fifth.
      if (v > 65535) return std::nullopt;
    }
    out.port = static_cast<unsigned>(v);
  }
  if (host.empty()) {
    if (special && out.scheme != "file") return std::nullopt;
    return out;
  }
  out.host = text::ascii_lower(host);
  return out;
}

bool is_loopback_host(const UrlParts& url) {
  if (!url.host) return false;
  // inet_pton takes a bare "::1", so the brackets kept by parse_url() must go first.
  std::string_view h = *url.host;
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  auto host = text::ascii_lower(h);
  if (host == "localhost") return true;
  in_addr a4{};
  // inet_pton takes strict dotted decimal only, so "127.evil.example" and
  // octal look-alikes never pass as loopback.
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::optional<std::string> normalize_daemon_url(std::string_view raw) {
  auto t = text::trim(raw);
  while (t.ends_with('/')) t.remove_suffix(1);
  auto parts = parse_url(t);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || !parts->host || parts->host->empty())
    return std::nullopt;
  // The caller's own text is returned, not one rebuilt from the parts, so letter case and any path
  // stay as written.
  return std::string(t);
}

namespace {
std::optional<std::string> env_override(const EnvReader& env) {
  auto v = env("ZANU_LOCAL_URL");
  // An override that is not valid UTF-8 or does not normalise counts as absent, and the synced URL
  // or the default applies.
  if (!v || !text::validate_utf8(*v)) return std::nullopt;
  return normalize_daemon_url(*v);
}
}  // namespace

std::string zanu_local_url(const EnvReader& env) {
  if (auto o = env_override(env)) return *o;
  auto& s = synced();
  // The shared lock lasts until the URL has been copied out, so a sync on another thread cannot
  // change the string during the copy.
  std::shared_lock g(s.m);
  if (s.url) return *s.url;
  return std::string(kDefaultDaemonUrl);
}

std::optional<std::string> zanu_local_url_sync(const std::optional<std::string>& url, const EnvReader& env) {
  std::optional<std::string> normalized;
  // Parsed before the lock is taken, so readers wait only for the assignment.
  if (url) normalized = normalize_daemon_url(*url);
  {
    auto& s = synced();
    std::unique_lock g(s.m);
    s.url = std::move(normalized);
  }
  // The page's choice is stored even when an override exists, but zanu_local_url() prefers the
  // override; returning it tells the caller which URL is in force.
  return env_override(env);
}

bool is_local_daemon_url(std::string_view url, const EnvReader& env) {
  auto a = parse_url(url);
  if (!a) return false;
  auto b = parse_url(zanu_local_url(env));
  if (!b) return false;
  if (!is_loopback_host(*a) || !is_loopback_host(*b)) return false;
  auto pa = a->port ? a->port : default_port(a->scheme);
  auto pb = b->port ? b->port : default_port(b->scheme);
  return pa == pb;
}

}  // namespace halm::platform_dirs
