// The storage and packs commands of the page. Door bodies run on the handle
// lent by with_packs_handle; reads run inside with_packs.
#include <fmt/format.h>

#include <chrono>

#include "app/command.h"
#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/clock.h"
#include "common/threads.h"
#include "storage/init.h"
#include "storage/meta.h"
#include "storage/pack_doors.h"
#include "storage/pack_gc.h"
#include "storage/pack_reads.h"
#include "storage/packs_hooks.h"
#include "storage/policy.h"
#include "storage/registry.h"
#include "storage/system_info.h"

namespace halm::storage {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

// The refusal shared by the five retired commands at the end of the block. It goes back as the
// error of the command, so the page sees a failure and not an empty success.
constexpr const char* kRetired =
    "retired: the packstore route is active — raw pack writers are unreachable; use the door-family envelopes (S-A)";

// Decodes the one argument named "request" into the record type that the given kind describes. A
// missing or malformed record comes back as error text, which HALM_TRY in the calling body returns
// at once, before the pool is asked for anything.
template <class T>
std::expected<T, std::string> request_arg(const CommandCall& c, const wire::Kind<T>& kind) {
  return cmd::arg_record<T>(c, "request", wire::value_reader(kind));
}

// The wall clock in milliseconds, cast to the unsigned type that the two maintenance commands hand
// on.
std::uint64_t now_u64() { return static_cast<std::uint64_t>(clock::now_ms()); }

// Whole milliseconds since t0, cut off and not rounded: 1.9 ms gives 1 and anything under a
// millisecond gives 0. The steady clock keeps a change of the system time from making a duration
// negative or far too long.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a door with its FIRED line before the store is touched and exactly one
// DECIDED or FAILED line after. Ids in the lines come from the page; the host
// log escapes control characters, so no id can forge a line of its own.
template <class F>
Outcome logged_door(std::string_view name, const std::string& fired_fields, const std::string& decided_fields,
                    F run) {
  // Taken before the FIRED line and before the handle is asked for, so dur_ms covers the log write
  // and any wait for the handle as well as the door's own work.
  auto t0 = std::chrono::steady_clock::now();
  hostlog::line(fmt::format("[halm:save] {} FIRED {}", name, fired_fields));
  StorageResult<PackEnvelopeOutcome> r = pool().with_packs_handle(run);
  auto ms = elapsed_ms(t0);
  if (!r) {
    // The log and the page get different texts for the same error. A database failure at step
    // "prepare" with the message "disk I/O error" is logged as "sqlite: prepare: disk I/O error",
    // while the page gets "sqlite: disk I/O error".
    hostlog::line(
        fmt::format("[halm:save] {} FAILED {} dur_ms={} err={}", name, decided_fields, ms, r.error().log_text()));
    return std::unexpected(r.error().message());
  }
  // DECIDED means that the door returned an envelope outcome, whatever its kind. Only a
  // StorageError counts as FAILED, so a reader of the log has to look at outcome= to learn what
  // was decided.
  hostlog::line(
      fmt::format("[halm:save] {} DECIDED {} outcome={} dur_ms={}", name, decided_fields, envelope_kind_word(r->kind), ms));
  return envelope_outcome_json(*r);
}

}  // namespace
}  // namespace halm::storage

// Bodies that take arguments read all of them before they call into the store. HALM_TRY leaves the
// body on the first bad one, so a malformed call changes nothing, and the order of the reads
// settles which error is reported when several are bad.
HALM_COMMANDS(storage) {
  using namespace halm;
  using namespace halm::storage;
  cmd::register_body("storage_info", [](const CommandCall&) -> Outcome {
    // The directory may be absent and is passed on unchecked; init_storage is where its absence
    // becomes an error.
    return cmd::answer(read_storage_info(pool(), platform_dirs::app_data_dir()), write_storage_info);
  });
  cmd::register_body("storage_meta_get", [](const CommandCall& c) -> Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto key = HALM_TRY(cmd::arg_text(c, "key"));
    return cmd::answer(meta_get(pool(), domain, key), cmd::reply_opt_text);
  });
  cmd::register_body("storage_meta_set", [](const CommandCall& c) -> Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto key = HALM_TRY(cmd::arg_text(c, "key"));
    auto value = HALM_TRY(cmd::arg_text(c, "value"));
    return cmd::answer_null(meta_set(pool(), domain, key, value));
  });
  cmd::register_body("policy_read_all", [](const CommandCall&) -> Outcome {
    // The policies go straight to the writer without cmd::answer, because this read hands back no
    // error to translate.
    return write_domain_policies(read_all_policies(pool(), platform_dirs::app_data_dir()));
  });
  cmd::register_body("policy_set_cap_mb", [](const CommandCall& c) -> Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    // Read as a signed 64-bit number and passed on unchanged, so zero and negative values reach
    // set_policy_cap_mb too.
    auto cap = HALM_TRY(cmd::arg_i64(c, "capMb"));
    return cmd::answer_null(set_policy_cap_mb(pool(), domain, cap));
  });
  cmd::register_body("policy_set_indexing_enabled", [](const CommandCall& c) -> Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto enabled = HALM_TRY(cmd::arg_bool(c, "enabled"));
    return cmd::answer_null(set_policy_indexing_enabled(pool(), domain, enabled));
  });
  cmd::register_body("system_info", [](const CommandCall&) -> Outcome {
    return cmd::answer(read_system_info(pool(), platform_dirs::app_data_dir()), write_system_info);
  });

  // ---- packs doors
  cmd::register_body("pack_commit", [](const CommandCall& c) -> Outcome {
    auto req = HALM_TRY(request_arg(c, commit_request_kind()));
    // Runs without logged_door, as the three lease commands do, so no FIRED or DECIDED line is
    // written here for it.
    return cmd::answer(pool().with_packs_handle([&](PacksHandle& h) { return pack_commit(h, req); }),
                  commit_outcome_json);
  });
  cmd::register_body("pack_envelope", [](const CommandCall& c) -> Outcome {
    auto req = HALM_TRY(request_arg(c, envelope_request_kind()));
    // The log fields are built as strings of their own before the door runs, since the body below
    // moves the request away. For workspace w1 with two items the closing line carries "ws=w1
    // items=2", and the FIRED line adds "record=true" or "record=false".
    std::string fields = fmt::format("ws={} items={}", req.ws_id, req.items.size());
    std::string fired = fields + " record=" + (req.record ? "true" : "false");
    // The body gives up the request when it runs, so it may be called only once; a second run
    // could find a moved-from request.
    return logged_door("pack_envelope", fired, fields,
                       [&](PacksHandle& h) { return envelope_in_tx(h, std::move(req)); });
  });
  cmd::register_body("pack_move", [](const CommandCall& c) -> Outcome {
    auto req = HALM_TRY(request_arg(c, move_envelope_request_kind()));
    // Only the size of the content is logged, not the content. A move without a body logs bytes=0,
    // and so does one whose body is empty.
    std::string fields = fmt::format("from={} to={} bytes={}", req.from_ws_id, req.to_ws_id,
                                     req.body ? req.body->content.size() : 0);
    return logged_door("pack_move", fields, fields, [&](PacksHandle& h) { return move_in_tx(h, std::move(req)); });
  });
  cmd::register_body("pack_delete_workspace", [](const CommandCall& c) -> Outcome {
    auto req = HALM_TRY(request_arg(c, delete_workspace_request_kind()));
    // The expected revision appears in the FIRED line only; the closing line carries just the
    // workspace. The request is passed without a move, unlike in the two envelope doors above.
    return logged_door("pack_delete_workspace", fmt::format("ws={} expected_rev={}", req.ws_id, req.expected_rev),
                       "ws=" + req.ws_id, [&](PacksHandle& h) { return delete_workspace_in_tx(h, req); });
  });
  cmd::register_body("pack_lease_acquire", [](const CommandCall& c) -> Outcome {
    auto req = HALM_TRY(request_arg(c, lease_acquire_request_kind()));
    return cmd::answer(pool().with_packs_handle([&](PacksHandle& h) { return lease_acquire(h, req); }),
                  acquire_outcome_json);
  });
  cmd::register_body("pack_lease_renew", [](const CommandCall& c) -> Outcome {
    auto req = HALM_TRY(request_arg(c, lease_renew_request_kind()));
    return cmd::answer(pool().with_packs_handle([&](PacksHandle& h) { return lease_renew(h, req); }), renew_outcome_json);
  });
  cmd::register_body("pack_lease_release", [](const CommandCall& c) -> Outcome {
    auto req = HALM_TRY(request_arg(c, lease_release_request_kind()));
    return cmd::answer(pool().with_packs_handle([&](PacksHandle& h) { return lease_release(h, req); }),
                  release_outcome_json);
  });

  // ---- reads
  cmd::register_body("pack_effect_lookup", [](const CommandCall& c) -> Outcome {
    auto ws = HALM_TRY(cmd::arg_text(c, "wsId"));
    auto pack = HALM_TRY(cmd::arg_text(c, "packId"));
    auto run = HALM_TRY(cmd::arg_text(c, "ownerRunId"));
    auto op = HALM_TRY(cmd::arg_text(c, "opId"));
    // All four arguments are texts, so swapping two of them would still compile; keep the order
    // workspace, pack, run, operation.
    return cmd::answer(pool().with_packs([&](sql::Db& db) { return pack_effect_lookup(db, ws, pack, run, op); }),
                  effect_rows_json);
  });
  cmd::register_body("pack_leases_held", [](const CommandCall& c) -> Outcome {
    auto ws = HALM_TRY(cmd::arg_text(c, "wsId"));
    return cmd::answer(pool().with_packs([&](sql::Db& db) { return load_held_leases(db, ws); }), lease_rows_json);
  });
  cmd::register_body("packs_locate", [](const CommandCall& c) -> Outcome {
    auto pack = HALM_TRY(cmd::arg_text(c, "packId"));
    return cmd::answer(pool().with_packs([&](sql::Db& db) { return find_pack_workspace(db, pack); }), cmd::reply_opt_text);
  });
  cmd::register_body("packs_probe_row", [](const CommandCall& c) -> Outcome {
    auto ws = HALM_TRY(cmd::arg_text(c, "wsId"));
    auto pack = HALM_TRY(cmd::arg_text(c, "packId"));
    return cmd::answer(pool().with_packs([&](sql::Db& db) { return probe_pack(db, ws, pack); }), probe_pair_json);
  });
  cmd::register_body("packs_load_workspace", [](const CommandCall& c) -> Outcome {
    auto ws = HALM_TRY(cmd::arg_text(c, "wsId"));
    return cmd::answer(pool().with_packs([&](sql::Db& db) { return load_workspace(db, ws); }), workspace_load_json);
  });
  cmd::register_body("packs_load_all", [](const CommandCall&) -> Outcome {
    return cmd::answer(pool().with_packs([](sql::Db& db) { return load_all_packs(db); }), pack_rows_json);
  });
  cmd::register_body("packs_load_workspaces", [](const CommandCall&) -> Outcome {
    return cmd::answer(pool().with_packs([](sql::Db& db) { return load_workspaces(db); }), workspace_rows_json);
  });
  cmd::register_body("packs_pragmas", [](const CommandCall&) -> Outcome {
    return cmd::answer(pool().with_packs([](sql::Db& db) { return read_pragmas(db); }), pragmas_json);
  });
  cmd::register_body("packs_commit_count", [](const CommandCall&) -> Outcome {
    // Reads a counter in memory without going through the pool, so there is no store error to pass
    // on.
    return cmd::reply_uint(packs_commit_counter().load());
  });

  // ---- maintenance
  cmd::register_body("packs_gc_cycle", [](const CommandCall&) -> Outcome {
    auto root = platform_dirs::app_data_root();
    std::optional<std::filesystem::path> blobs;
    // Without an app data root the blob directory is not looked up, and the cycle receives both
    // paths empty.
    if (root) blobs = media_blob_dir();
    // The time is read once here and passed in, which gives the cycle a single starting value for
    // now.
    return cmd::answer(packs_gc_cycle(pool(), root, blobs, now_u64()), gc_cycle_json);
  });
  cmd::register_body("packs_sweep_orphan_rows", [](const CommandCall&) -> Outcome {
    return cmd::answer(packs_sweep(pool(), platform_dirs::app_data_root(), now_u64()), sweep_report_json);
  });

  // ---- retired raw writers: arguments are still taken, nothing is written
  cmd::register_body("packs_delete", [](const CommandCall& c) -> Outcome {
    // The values are dropped; only the check counts. A call without wsId gets the argument error,
    // and a well-formed one gets the retired text.
    HALM_TRY(cmd::arg_text(c, "wsId"));
    HALM_TRY(cmd::arg_text(c, "packId"));
    return std::unexpected(std::string(kRetired));
  });
  cmd::register_body("packs_delete_workspace", [](const CommandCall& c) -> Outcome {
    HALM_TRY(cmd::arg_text(c, "wsId"));
    return std::unexpected(std::string(kRetired));
  });
  cmd::register_body("packs_move_pack", [](const CommandCall& c) -> Outcome {
    // The request is checked before the optional run here, while the next two commands check run
    // first. With both malformed, the error is therefore about the request.
    HALM_TRY(request_arg(c, move_request_kind()));
    HALM_TRY(cmd::arg_opt_text(c, "run"));
    return std::unexpected(std::string(kRetired));
  });
  cmd::register_body("packs_put_many", [](const CommandCall& c) -> Outcome {
    HALM_TRY(cmd::arg_opt_text(c, "run"));
    HALM_TRY(cmd::arg_record<std::vector<PackRow>>(c, "rows", wire::value_reader(pack_rows_kind())));
    return std::unexpected(std::string(kRetired));
  });
  cmd::register_body("packs_replace_workspace", [](const CommandCall& c) -> Outcome {
    HALM_TRY(cmd::arg_opt_text(c, "run"));
    // Both records are decoded in full though nothing uses them, so a malformed row is still
    // reported as such and not as a retired command.
    HALM_TRY(cmd::arg_record<WorkspaceRow>(c, "meta", wire::value_reader(workspace_row_kind())));
    HALM_TRY(cmd::arg_record<std::vector<PackRow>>(c, "rows", wire::value_reader(pack_rows_kind())));
    return std::unexpected(std::string(kRetired));
  });

  // The packs write-ahead log is checkpointed by its own thread, started last.
  add_worker_starter("packs checkpoint", 80, [] { spawn_named("packs-checkpoint", run_packs_checkpoint_loop); });
}
