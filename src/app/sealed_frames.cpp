/*
 * Holds documents in memory under random tokens and gives them back only to the window that opened
 * them. Opening checks the limits, charges the size to the window and returns a URL ending in the
 * token; finding takes that token, while closing takes the whole URL. Closing one document or
 * dropping the window gives the bytes back. The state is one process-wide store, and its mutex is
 * held for each access to it.
 */
#include "app/sealed_frames.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace halm::sealed_frames {
namespace {

struct Entry {
  std::string window;
  // Shared, so a document already handed out by find stays alive after it is closed, until its
  // last reader lets go.
  std::shared_ptr<const Document> doc;
};

// The mutex guards both maps, which must change together: a window's total equals the summed sizes
// of its entries.
struct Store {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> by_token;
  std::map<std::string, std::size_t, std::less<>> bytes_by_window;
};

Store& store() {
  static auto* s = new Store;  // never destroyed: scheme requests may come late in shutdown
  return *s;
}

std::expected<std::string, std::string> new_token() {
  std::array<unsigned char, 16> raw{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
  // it has.
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("sealed frame: no random token could be made"));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(32);
  // Two padded digits a byte, so 10 gives "0a" and the token always has 32 characters.
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::size_t size_of(const Document& d) { return d.html.size() + d.policy.size(); }

}  // namespace

std::expected<std::string, std::string> open(const std::string& window, std::string html, std::string policy) {
  if (policy.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(std::string("sealed frame: the policy holds a line break"));
  if (policy.size() > kMaxPolicyBytes)
    return std::unexpected(fmt::format("sealed frame: the policy is {} bytes, over the {} byte limit", policy.size(),
                                       kMaxPolicyBytes));
  if (html.size() > kMaxDocumentBytes)
    return std::unexpected(fmt::format("sealed frame: the document is {} bytes, over the {} MiB limit", html.size(),
                                       kMaxDocumentBytes >> 20));
  if (window.empty()) return std::unexpected(std::string("sealed frame: only an app window can open one"));
  // Token and document are made before the lock is taken, which keeps the slow work out of it.
  auto token = new_token();
  if (!token) return std::unexpected(token.error());
  auto doc = std::make_shared<const Document>(Document{std::move(html), std::move(policy)});
  const std::size_t n = size_of(*doc);
  auto& s = store();
  std::lock_guard lock(s.mu);
  // Starts at zero for a new window. With 200 MiB held, a document of 60 MiB is refused, since 260
  // is over 256; the total changes only after this check.
  std::size_t& held = s.bytes_by_window[window];
  if (held + n > kMaxWindowBytes)
    return std::unexpected(fmt::format("sealed frame: the window already holds {} bytes of open documents; "
                                       "close some before opening more (limit {} MiB)",
                                       held, kMaxWindowBytes >> 20));
  held += n;
  s.by_token.emplace(*token, Entry{window, std::move(doc)});
  return std::string(kUrlPrefix) + *token;
}

bool close(const std::string& window, std::string_view url) {
  if (!url.starts_with(kUrlPrefix)) return false;
  const std::string_view token = url.substr(kUrlPrefix.size());
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.by_token.find(token);
  // An unknown token and another window's token get the same answer.
  if (it == s.by_token.end() || it->second.window != window) return false;
  // Must come before the erase, which destroys the entry the size is read from.
  s.bytes_by_window[window] -= size_of(*it->second.doc);
  s.by_token.erase(it);
  return true;
}

std::shared_ptr<const Document> find(const std::string& window, std::string_view token) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.by_token.find(token);
  if (it == s.by_token.end() || it->second.window != window) return nullptr;
  return it->second.doc;
}

void drop_window(const std::string& window) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  // Entries are keyed by token, so finding a window's documents means going through the whole map.
  // The total goes under the same lock, and a window reusing the label starts from zero.
  std::erase_if(s.by_token, [&](const auto& kv) { return kv.second.window == window; });
  s.bytes_by_window.erase(window);
}

std::size_t window_bytes(const std::string& window) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  // Looks up with find because operator[] would add an entry for each unknown window asked about.
  auto it = s.bytes_by_window.find(window);
  return it == s.bytes_by_window.end() ? 0 : it->second;
}

}  // namespace halm::sealed_frames
