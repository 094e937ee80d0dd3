#include "config/app_context.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "config/icon_128.h"
#include "config/icon_128_2x.h"
#include "config/icon_32.h"
#include "config/icon_32_rgba.h"

namespace halm::config {

std::span<const std::string_view> page_connect_hosts() {
  static constexpr std::array<std::string_view, 0> kHosts{};
  return kHosts;
}

std::string content_security_policy(std::span<const std::string_view> hashes) {
  std::string script = "'self' 'wasm-unsafe-eval'";
  for (auto h : hashes)
    if (!h.empty()) script += " " + std::string(h);
  std::string connect = "'self' asset: " + std::string(kAssetOrigin);
  for (auto h : page_connect_hosts()) connect += " " + std::string(h);
  const std::string asset = "asset: " + std::string(kAssetOrigin);
  // worker-src: the sheet's script functions run in a blob worker inside a sandboxed
  // srcdoc frame, which inherits this policy; 'self' keeps the page's own workers.
  return fmt::format(
      "default-src 'self' data: blob: {0}; script-src {1}; style-src 'self' 'unsafe-inline' https:; connect-src {2}; "
      "img-src * data: blob: {0}; media-src * data: blob: {0}; font-src * data: https:; "
      "frame-src 'self' data: blob: https: http: halm-sealed:; worker-src 'self' blob:; object-src 'none'; base-uri 'none';",
      asset, script, connect);
}

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative wildcard match with one back-tracking point.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

const Grant& page_grant() {
  static const Grant* g = [] {
    auto* grant = new Grant();
    grant->windows = {"main", "popout-*"};
    // Only the app's own pages: a remote page never reaches the bridge at all.
    grant->origins = {std::string(kAppOrigin)};
    // Only operations the shell answers are granted: an operation the page may
    // call but that answers nothing is a promise the build does not keep. The
    // window's size is not the page's to set.
    const std::vector<std::pair<std::string, std::vector<std::string>>> areas = {
        {"app", {"version", "name", "identifier"}},
        {"event", {"emit_to"}},
        {"window", {"scale_factor", "inner_size", "is_focused", "is_visible", "title", "close", "set_title"}},
        {"path", {"resolve_directory"}},
        {"dialog", {"message", "ask", "confirm", "open", "save"}},
        {"process", {"exit", "restart"}},
        {"updater", {"check", "download", "install", "download_and_install"}},
    };
    for (const auto& [area, ops] : areas)
      for (const auto& op : ops) grant->operations.push_back(area + "|" + op);
    return grant;
  }();
  return *g;
}

bool permitted(const Grant& g, std::string_view operation, std::string_view label, std::string_view origin) {
  const bool op = std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end();
  const bool win = std::any_of(g.windows.begin(), g.windows.end(), [&](auto& p) { return glob_match(p, label); });
  const bool org = std::any_of(g.origins.begin(), g.origins.end(), [&](auto& p) { return glob_match(p, origin); });
  return op && win && org;
}

void AssetScope::allow(std::filesystem::path dir) {
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(dir, ec);
  std::lock_guard lk(mu_);
  roots_.push_back(ec ? dir.lexically_normal() : canon);
}

void AssetScope::set_part(const std::string& name, const std::vector<std::filesystem::path>& dirs) {
  std::vector<std::filesystem::path> canon;
  for (const auto& d : dirs) {
    if (!d.is_absolute()) continue;
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(d, ec);
    canon.push_back(ec ? d.lexically_normal() : c);
  }
  std::lock_guard lk(mu_);
  if (canon.empty())
    parts_.erase(name);
  else
    parts_[name] = std::move(canon);
}

namespace {

// Whether `canon` lies strictly below `root`, compared segment by segment.
bool below(const std::filesystem::path& root, const std::filesystem::path& canon) {
  auto r = root.begin();
  auto f = canon.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;
    if (f == canon.end() || *r != *f) return false;
  }
  return f != canon.end();
}

}  // namespace

bool AssetScope::contains(const std::filesystem::path& file) const {
  if (!file.is_absolute()) return false;
  std::error_code ec;
  // Symbolic links are followed first, so a link cannot lead out of a root.
  auto canon = std::filesystem::weakly_canonical(file, ec);
  if (ec) return false;
  std::lock_guard lk(mu_);
  for (const auto& root : roots_)
    if (below(root, canon)) return true;
  for (const auto& [name, dirs] : parts_)
    for (const auto& root : dirs)
      if (below(root, canon)) return true;
  return false;
}

std::expected<ScopedFile, ScopedOpenError> AssetScope::open(const std::filesystem::path& file) const {
  if (!contains(file)) return std::unexpected(ScopedOpenError::outside);
  // Non-blocking, so a named pipe planted at the name cannot stall the caller.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(ScopedOpenError::not_found);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ScopedOpenError::not_found);
  }
  // The name may have changed between the check and the open: the scope is
  // judged again on the file actually opened.
  std::error_code ec;
  const auto held = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !contains(held)) {
    ::close(fd);
    return std::unexpected(ScopedOpenError::outside);
  }
  return ScopedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

std::vector<std::filesystem::path> AssetScope::roots() const {
  std::lock_guard lk(mu_);
  auto out = roots_;
  for (const auto& [name, dirs] : parts_) out.insert(out.end(), dirs.begin(), dirs.end());
  return out;
}

AssetScope& asset_scope() {
  static auto* s = new AssetScope();
  return *s;
}

std::string_view default_window_icon() { return icons::k32x32Rgba; }

std::span<const BundleIcon> bundle_icons() {
  // The Linux desktop takes PNGs; the .icns and .ico forms of other platforms are not shipped.
  static const BundleIcon all[] = {
      {"icons/32x32.png", icons::k32x32Png},
      {"icons/128x128.png", icons::k128x128Png},
      {"icons/128x128@2x.png", icons::k128x128At2xPng},
  };
  return all;
}

AppContext build_app_context(std::span<const EmbeddedAsset> assets) {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.csp = content_security_policy(inline_script_hashes());
  c.grant = &page_grant();
#ifdef HALM_RELEASE_SERVER
  c.updater.endpoint = std::string(HALM_RELEASE_SERVER) + "/halm/{{target}}.json";
#endif
#ifdef HALM_UPDATER_PUBKEY
  c.updater.pubkey = HALM_UPDATER_PUBKEY;
#endif
  c.assets = assets;
  c.window_icon = default_window_icon();
  c.icons = bundle_icons();
  return c;
}

std::expected<AppContext, ContextError> build_app_context_on_thread(std::span<const EmbeddedAsset> assets) {
  struct Job {
    std::span<const EmbeddedAsset> assets;
    std::optional<AppContext> out;
    std::string error;
  } job{assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  auto fn = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->out = build_app_context(j->assets);
    } catch (...) {
      j->error = hostlog::panic_payload_text(std::current_exception());
      hostlog::line(hostlog::panic_line(j->error, std::nullopt));
    }
    return nullptr;
  };
  const int rc = pthread_create(&th, &attr, fn, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ContextError{true, "unable to create thread with 8MiB stack"});
  pthread_join(th, nullptr);
  if (!job.out) return std::unexpected(ContextError{false, "the generated application context panicked during creation: " + job.error});
  return std::move(*job.out);
}

}  // namespace halm::config
