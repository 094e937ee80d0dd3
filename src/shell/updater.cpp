/*
 * Looks for a newer release, downloads its package and keeps it on disk once its signature has
 * been checked. check asks the endpoint for the manifest, parse_manifest turns the JSON into an
 * Update, and compare_versions decides whether it is newer than the running build. The caller
 * passes that Update to download_and_verify, which holds the whole package in memory, checks it
 * against the configured key and only then writes it below keep_dir. Network access goes through a
 * Peer, and nothing is remembered between calls.
 */
#include "shell/updater.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/atomic_write.h"
#include "app/hostlog.h"
#include "common/base64.h"
#include "common/minisign.h"
#include "common/threads.h"

namespace halm::updater {
namespace {

constexpr std::size_t kManifestMax = 1024 * 1024;
// Bounds memory as well as traffic, since the package is held whole until it is verified. The
// error text in download spells the limit out and has to change with it.
constexpr std::size_t kPackageMax = 1024ull * 1024 * 1024;

// Reads up to the first character that is neither digit nor dot: 1.10.0-rc.2 gives 1, 10, 0. An
// empty part counts as 0, so 1..2 gives 1, 0, 2, and even an empty text gives one number.
std::vector<long> numbers_of(std::string_view v) {
  std::vector<long> out;
  long cur = 0;
  bool any = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      // A number past the range of long (from the server's manifest) stays
      // the largest instead of overflowing into a negative one.
      constexpr long kMax = std::numeric_limits<long>::max();
      cur = cur > (kMax - 9) / 10 ? kMax : cur * 10 + (c - '0');
      any = true;
    } else if (c == '.') {
      out.push_back(any ? cur : 0);
      cur = 0;
      any = false;
    } else {
      break;
    }
  }
  out.push_back(any ? cur : 0);
  return out;
}

std::string strip_v(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  return std::string(v);
}

// The last path segment of a URL, made a plain file name.
std::string file_name_of(std::string_view url) {
  // The query goes first, as it may hold slashes of its own: an address ending in
  // /halm_1.2~b.deb?dl=a/b gives halm_1.2_b.deb. One that ends in a slash, or in a name of dots
  // alone, gives halm-update.
  auto q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  auto slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  std::string out;
  for (char c : name) out.push_back((std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_');
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  return out.empty() ? "halm-update" : out;
}

http::Request https_get(const Settings& s, std::string url, std::size_t max_body) {
  http::Request r;
  r.url = std::move(url);
  r.protocols = "https";
  // Redirects have a rule of their own beside the one for the first address, so a server cannot
  // lead the request on to plain http.
  r.redirect_protocols = "https";
  r.max_redirects = 5;
  r.max_body_bytes = max_body;
  r.ca_file = s.ca_file;
  return r;
}

}  // namespace

Settings settings_from(const config::UpdaterSettings& built_in, std::string current_version, std::filesystem::path keep_dir,
                       const std::function<const char*(const char*)>& getenv_fn) {
  auto env = [&](const char* k) -> std::optional<std::string> {
    const char* v = getenv_fn ? getenv_fn(k) : std::getenv(k);
    // A variable set to nothing counts as unset, so it cannot blank out a built-in value.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  Settings s;
  s.endpoint = env("HALM_UPDATER_ENDPOINT").value_or(built_in.endpoint);
  s.pubkey = env("HALM_UPDATER_PUBKEY").value_or(built_in.pubkey);
  s.ca_file = env("HALM_UPDATER_CA_FILE");
  s.current_version = std::move(current_version);
  s.keep_dir = std::move(keep_dir);
  return s;
}

// Holds a version to one plain folder name: 1.2.0-beta+5 passes, while a slash, a leading dot or
// two dots in a row do not.
static bool plain_version(std::string_view v) {
  if (v.empty() || v.size() > 64 || !std::isdigit(static_cast<unsigned char>(v.front()))) return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return false;
  return v.find("..") == std::string_view::npos;
}

int compare_versions(std::string_view a, std::string_view b) {
  const std::string sa = strip_v(a), sb = strip_v(b);
  const auto na = numbers_of(sa), nb = numbers_of(sb);
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    // Missing parts count as 0, so 1.2 equals 1.2.0; and as numbers are compared, not text, 1.10
    // comes after 1.9.
    const long x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached when the numbers are equal. Two pre-releases of the same numbers compare equal,
  // whatever follows the dash.
  const bool pa = sa.find('-') != std::string::npos, pb = sb.find('-') != std::string::npos;
  if (pa != pb) return pa ? -1 : 1;
  return 0;
}

std::expected<Update, std::string> parse_manifest(std::string_view text, std::string_view target) {
  // The last argument turns exceptions off: text that does not parse comes back as a discarded
  // value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("the update manifest is not JSON"));
  Update u;
  u.raw_json = std::string(text);
  if (!j.contains("version") || !j["version"].is_string()) return std::unexpected(std::string("the update manifest has no version"));
  u.version = strip_v(j["version"].get<std::string>());
  // The version names the folder the package is kept in: a manifest from the
  // network must not be able to steer it out of the updates folder.
  if (!plain_version(u.version)) return std::unexpected(std::string("the update manifest's version is not a version number"));
  if (j.contains("notes") && j["notes"].is_string()) u.notes = j["notes"].get<std::string>();
  if (j.contains("pub_date") && j["pub_date"].is_string()) u.date = j["pub_date"].get<std::string>();
  const nlohmann::json* entry = &j;
  // Once platforms is there, its entry alone counts, and a url at the top level is no fallback. An
  // entry that is not an object fails the test below, because contains answers false for it.
  if (j.contains("platforms")) {
    const auto& p = j["platforms"];
    if (!p.is_object() || !p.contains(std::string(target))) {
      return std::unexpected(fmt::format("the update manifest has no package for {}", target));
    }
    entry = &p[std::string(target)];
  }
  if (!entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") || !(*entry)["signature"].is_string()) {
    return std::unexpected(std::string("the update manifest has no package url or signature"));
  }
  u.url = (*entry)["url"].get<std::string>();
  std::string sig = (*entry)["signature"].get<std::string>();
  if (sig.find("untrusted comment") == std::string::npos) {
    auto decoded = base64::decode(sig);
    if (!decoded) return std::unexpected(std::string("the update signature is unreadable"));
    sig = std::move(*decoded);
  }
  u.signature = std::move(sig);
  return u;
}

namespace {

class RealPeer final : public Peer {
 public:
  http::Result<http::Response> get(const http::Request& req) override { return http::perform(req); }

  std::expected<std::string, std::string> download(const http::Request& req, const Progress& progress) override {
    auto stream = http::open_stream(req);
    if (!stream) return std::unexpected("download failed: " + stream.error().text);
    auto& st = **stream;
    // A watchdog wakes the stream when no byte arrived for the stall bound.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Guarded by mu, as done is. It moves on with body bytes alone, so a server that sends nothing
    // after its headers is held to the stall bound too.
    auto last = std::chrono::steady_clock::now();
    std::thread watchdog = spawn_named_joinable("halm-update-stall", [&] {
      std::unique_lock lk(mu);
      while (!done) {
        cv.wait_for(lk, std::chrono::seconds(1));
        // next can block for as long as nothing arrives, so the clock is watched from this second
        // thread. It looks about once a second and repeats the wake until the loop reacts: after a
        // last byte at 0 s, the first wake comes at roughly 30 to 31 s.
        if (!done && std::chrono::steady_clock::now() - last >= kStall) st.wake();
      }
    });
    // A return after the thread has started must pass through here or the join below: destroying a
    // joinable thread ends the program, and the thread uses this function's locals.
    auto finish = [&] {
      {
        std::lock_guard lk(mu);
        done = true;
      }
      cv.notify_all();
      watchdog.join();
    };
    std::string body, chunk;
    std::optional<std::size_t> total;
    for (;;) {
      chunk.clear();
      auto ev = st.next(chunk);
      if (!ev) {
        finish();
        return std::unexpected("download failed: " + ev.error().text);
      }
      if (*ev == http::Stream::Event::Woken) {
        std::lock_guard lk(mu);
        // Asked again, because bytes may have arrived since the wake; then the download goes on.
        // finish cannot be called here: it would lock mu a second time. The join waits until the
        // lock is released, as the watchdog needs it to leave its loop.
        if (std::chrono::steady_clock::now() - last >= kStall) {
          done = true;
          cv.notify_all();
          break;
        }
        continue;
      }
      if (*ev == http::Stream::Event::Head) {
        if (st.head().status != 200) {
          finish();
          return std::unexpected(fmt::format("download failed: HTTP {}", st.head().status));
        }
        // The length serves the progress report alone. An unreadable one leaves the total unknown,
        // and the size limit below counts the bytes that really arrive.
        if (auto len = st.head().header("content-length")) {
          try {
            total = static_cast<std::size_t>(std::stoull(*len));
          } catch (...) {
            total.reset();
          }
        }
        continue;
      }
      if (*ev == http::Stream::Event::End) {
        finish();
        return body;
      }
      if (body.size() + chunk.size() > kPackageMax) {
        finish();
        return std::unexpected(std::string("download failed: the package is larger than 1 GiB"));
      }
      body += chunk;
      {
        std::lock_guard lk(mu);
        last = std::chrono::steady_clock::now();
      }
      if (progress) progress(body.size(), total);
    }
    watchdog.join();
    return std::unexpected(fmt::format("the download stalled — no bytes for {} s", kStall.count()));
  }
};

}  // namespace

std::unique_ptr<Peer> make_peer() { return std::make_unique<RealPeer>(); }

std::expected<std::optional<Update>, std::string> check(Peer& peer, const Settings& s, std::string_view target) {
  if (s.endpoint.empty() || s.pubkey.empty()) return std::unexpected(std::string("updates are not configured in this build"));
  std::string url = s.endpoint;
  const std::string tpl = "{{target}}";
  if (auto at = url.find(tpl); at != std::string::npos) url.replace(at, tpl.size(), target);
  auto r = peer.get(https_get(s, url, kManifestMax));
  if (!r) return std::unexpected("update check failed: " + r.error().text);
  // No update is a success with an empty optional; the error side is kept for checks that failed.
  if (r->status == 204) return std::optional<Update>();
  if (r->status != 200) return std::unexpected(fmt::format("update check failed: HTTP {}", r->status));
  auto u = parse_manifest(r->body, target);
  if (!u) return std::unexpected(u.error());
  hostlog::line(fmt::format("[halm:updater] manifest {} version {} (running {})", http::loggable_url(url), u->version, s.current_version));
  // Running 1.10.0 with a manifest of 1.9.2, the second numbers decide, 9 against 10, and no
  // update is offered.
  if (compare_versions(u->version, s.current_version) <= 0) return std::optional<Update>();
  return std::optional<Update>(std::move(*u));
}

std::expected<std::filesystem::path, std::string> download_and_verify(Peer& peer, const Settings& s, const Update& u,
                                                                      const Progress& progress) {
  // The key is read before anything is fetched, so an unusable one costs no download.
  auto key_file = base64::decode(s.pubkey);
  if (!key_file) return std::unexpected("the update key is unreadable: " + key_file.error());
  auto key = minisign::parse_public_key(*key_file);
  if (!key) return std::unexpected("the update key is unreadable: " + key.error());
  auto req = https_get(s, u.url, kPackageMax);
  req.timeout = std::chrono::milliseconds(0);  // the stall bound ends a dead transfer
  auto body = peer.download(req, progress);
  if (!body) return std::unexpected(body.error());
  auto sig = minisign::parse_signature(u.signature);
  // A signature that cannot be parsed takes the same way out as one that does not match, before
  // anything is written.
  std::expected<void, std::string> ok = sig ? minisign::verify(*key, *sig, *body) : std::unexpected(sig.error());
  if (!ok) {
    hostlog::line(fmt::format("[halm:updater] REFUSED {} — {}", http::loggable_url(u.url), ok.error()));
    return std::unexpected("the update package failed its signature check (" + ok.error() + "); nothing was kept");
  }
  std::error_code ec;
  // parse_manifest has tested the version with plain_version; an Update made another way must keep
  // to the same form, since it becomes a folder name here.
  const auto dir = s.keep_dir / u.version;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("could not keep the update: " + ec.message());
  // Only this user reads the kept packages.
  for (const auto& d : {s.keep_dir, dir}) {
    // Replaces the mode, also on folders that were there before.
    std::filesystem::permissions(d, std::filesystem::perms::owner_all, ec);
    if (ec) return std::unexpected("could not keep the update: " + ec.message());
  }
  const auto path = dir / file_name_of(u.url);
  auto w = atomic_write(path, *body, WriteOptions{.secret = true});
  if (!w) return std::unexpected("could not keep the update: " + w.error().message());
  hostlog::line(fmt::format("[halm:updater] verified {} ({} bytes, signed: {}) kept at {}", u.version, body->size(), sig->trusted_comment,
                            path.filename().string()));
  return path;
}

}  // namespace halm::updater
