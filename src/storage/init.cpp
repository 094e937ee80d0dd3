#include "storage/init.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/platform_dirs.h"
#include "common/try.h"
#include "storage/migrations.h"

namespace halm::storage {

namespace {

struct WorkerStarter {
  std::string name;
  int order;
  std::function<void()> start;
};

std::vector<WorkerStarter>& worker_starters() {
  static auto* v = new std::vector<WorkerStarter>();
  return *v;
}

std::filesystem::path exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

StorageResult<void> make_dir(const std::filesystem::path& p) {
  if (!platform_dirs::create_private_dirs(p))
    return std::unexpected(StorageError::io(fmt::format("{}: {}", p.string(), std::strerror(errno))));
  return {};
}

}  // namespace

void add_worker_starter(std::string name, int order, std::function<void()> start) {
  worker_starters().push_back({std::move(name), order, std::move(start)});
}

StorageResult<void> register_vec_extension() {
  static std::mutex mu;
  static bool done = false;
  std::lock_guard lk(mu);
  if (done) return {};
  auto path = exe_dir() / "vec0.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* err = dlerror();
    return std::unexpected(StorageError::internal(fmt::format("sqlite-vec: {}", err ? err : path.string())));
  }
  void* init = dlsym(lib, "sqlite3_vec_init");
  if (!init) return std::unexpected(StorageError::internal("sqlite-vec: vec0.so has no sqlite3_vec_init"));
  // SQLite counts every allocation of the process under one lock for memory
  // statistics that nothing here reads; the count showed in every commit. The
  // setting only takes before SQLite starts, which the registration below does
  // (a process that started it earlier keeps the counting, and no harm done).
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
  if (rc != SQLITE_OK)
    return std::unexpected(StorageError::internal(fmt::format("sqlite3_auto_extension(sqlite_vec) returned {}", rc)));
  done = true;  // the library stays loaded for the life of the process
  return {};
}

StorageResult<Registry> open_all_stores(const std::filesystem::path& dir) {
  std::error_code ec;
  bool fresh_dir = !std::filesystem::exists(dir, ec);
  HALM_TRY_VOID(make_dir(dir));
  if (fresh_dir) ::chmod(dir.c_str(), 0700);  // the user's material: owner only
  HALM_TRY_VOID(make_dir(dir / "audit"));
  Registry reg;  // dropping it closes every connection opened so far
  for (Domain d : kAllDomains) {
    auto path = domain_db_path(d, dir);
    HALM_TRY_VOID(make_dir(path.parent_path()));
    if (d == Domain::Packs) {
      reg.packs = HALM_TRY(open_packs_store(path));
    } else {
      auto db = HALM_TRY(open_connection(path, false));
      HALM_TRY_VOID(migrate(db, d));
      reg.bare.emplace_back(d, std::move(db));
    }
  }
  return reg;
}

StorageResult<void> init_storage() {
  static std::mutex init_mu;
  std::lock_guard lk(init_mu);
  if (pool().installed()) return {};
  HALM_TRY_VOID(register_vec_extension());
  auto dir = platform_dirs::app_data_dir();
  if (!dir) return std::unexpected(StorageError::io(kNoAppDataDir));
  auto reg = HALM_TRY(open_all_stores(*dir));
  HALM_TRY_VOID(pool_install(std::move(reg)));
  auto starters = worker_starters();
  std::stable_sort(starters.begin(), starters.end(),
                   [](const WorkerStarter& a, const WorkerStarter& b) { return a.order < b.order; });
  for (auto& s : starters) s.start();
  return {};
}

}  // namespace halm::storage
