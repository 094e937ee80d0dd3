/*
 * Keeps a locked set of paths, each a canonical folder plus a file name. granted() looks for an
 * exact match and resolves nothing, so its caller must pass a path in that same form.
 */
#include "app/picked_files.h"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace halm::picked_files {
namespace {

struct Registry {
  std::mutex mu;
  std::set<std::filesystem::path> files;
};
Registry& R() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void grant(const std::filesystem::path& picked) {
  const std::string& raw = picked.native();
  if (raw.empty() || raw.front() != '/' || raw.find('\0') != std::string::npos) return;
  const auto name = picked.filename();
  if (name.empty() || name == "." || name == "..") return;
  std::error_code ec;
  // Only the folder is resolved, because canonical() fails on a missing path and the file itself
  // need not exist yet.
  const auto folder = std::filesystem::canonical(picked.parent_path(), ec);
  if (ec) return;  // a dialog answers existing folders only; nothing to grant otherwise
  std::lock_guard lk(R().mu);
  R().files.insert(folder / name);
}

bool granted(const std::filesystem::path& resolved) {
  std::lock_guard lk(R().mu);
  return R().files.contains(resolved);
}

void forget_all() {
  std::lock_guard lk(R().mu);
  R().files.clear();
}

}  // namespace halm::picked_files
