// The page's commands of the local files, the vault and the system caches: thin
// glue that reads the arguments, frames the local file bodies with their log
// lines and bounded run, and writes the replies.
#include <memory>

#include <fmt/format.h>

#include "app/command.h"
#include "app/platform_dirs.h"
#include "app/windows.h"
#include "files/asset_grant.h"
#include "files/local_fs.h"
#include "files/system_cache.h"
#include "files/vault.h"

namespace halm::files {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

// What a body hands back on success: `json` becomes the page's reply, while `ok_extra` goes only
// to the EXIT line of the log.
struct FsWork {
  std::string json;
  std::string ok_extra;
};
using FsBody = std::function<std::expected<FsWork, std::string>(const FsEnv&)>;

// ENTER line, the body on the blocking pool under the time limit, EXIT line.
Outcome run_fs_command(std::string_view op, std::string_view label, std::string_view target_uri,
                       const std::optional<std::string>& run, std::string_view enter_extra, FsBody body) {
  // Taken once and used for both the ENTER line and the body, so "~" means the same home in the
  // log and in the work.
  FsEnv env = current_fs_env();
  FsOpLog log = log_fs_enter(op, target_uri, run, enter_extra, env);
  // run_fs_blocking carries back a single string, so the log extra travels beside it. Ownership is
  // shared because the work isn't cancelled at the time limit: a late body still writes here after
  // this function has returned, and a reference to a local would dangle.
  auto extra = std::make_shared<std::string>();
  auto r = run_fs_blocking(label, [env, extra, body = std::move(body)]() -> std::expected<std::string, std::string> {
    auto w = body(env);
    if (!w) return std::unexpected(std::move(w.error()));
    *extra = std::move(w->ok_extra);
    return std::move(w->json);
  });
  // The extra is read only when `r` holds a value, which means the body has finished writing it.
  // After a timeout the body may be writing it at this very moment, so reading it then would be a
  // data race.
  log_fs_exit(log, r ? std::expected<void, std::string>{} : std::unexpected(r.error()), r ? *extra : "");
  return r;
}

// A local file command that takes only the common arguments: `uri`,
// `scopeRoots`, `run`, read in that order, and no ENTER extra.
using PlainFsBody =
    std::function<std::expected<FsWork, std::string>(const std::string&, const std::vector<std::string>&, const FsEnv&)>;
// The handler keeps `op` and `label` as views and uses them long after this call returns. Pass
// text that lives as long as the registration, such as the string literals below.
void register_plain_fs(std::string_view op, std::string_view label, PlainFsBody body) {
  cmd::register_body(op, [op, label, body = std::move(body)](const CommandCall& c) -> Outcome {
    // Arguments are read before the frame starts, so a missing or malformed one ends the command
    // with no ENTER or EXIT line. The reading order also decides which error the page sees when
    // several are bad.
    auto uri = HALM_TRY(cmd::arg_text(c, "uri"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    // Copies everything, `body` included, because the task can outlive this handler after a
    // timeout. Capturing by reference would leave it reading destroyed locals.
    return run_fs_command(op, label, uri, run, "", [=](const FsEnv& env) { return body(uri, roots, env); });
  });
}

// Looked up afresh for each command. An empty optional is passed on as it is, so the called
// functions decide what a missing data folder means.
std::optional<fs::path> data_dir() { return platform_dirs::app_data_dir(); }

}  // namespace
}  // namespace halm::files

// Two shapes of command are registered here. Those on the user's files write ENTER and EXIT lines,
// mostly through run_fs_command; the grant, vault, media, trace and cache commands call their
// function directly and turn its result into the reply, with no frame or time limit added here.
HALM_COMMANDS(files) {
  using namespace halm;
  using namespace halm::files;
  using cmd::CommandCall;
  using cmd::Outcome;
  using cmd::register_body;

  register_body("local_fs_list_dir", [](const CommandCall& c) -> Outcome {
    auto uri = HALM_TRY(cmd::arg_text(c, "uri"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto recursive = HALM_TRY(cmd::arg_opt_bool(c, "recursive")).value_or(false);
    // The default of 10000 applies only when the argument is absent; an explicit 0 is passed on as
    // 0.
    auto limit = HALM_TRY(cmd::arg_opt_u32(c, "limit")).value_or(kListDefaultLimit);
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    return run_fs_command("local_fs_list_dir", "listing", uri, run, fmt::format("recursive={}", recursive),
                          [=](const FsEnv& env) -> std::expected<FsWork, std::string> {
                            auto v = HALM_TRY(local_fs_list_dir(uri, roots, recursive, limit, env));
                            // The count is taken from the same vector that is serialized, so the
                            // EXIT line matches the reply: three entries give "entries=3".
                            return FsWork{serialize_fs_entries(v), fmt::format("entries={}", v.size())};
                          });
  });

  register_plain_fs("local_fs_stat", "stat",
                    [](const std::string& uri, const std::vector<std::string>& roots,
                       const FsEnv& env) -> std::expected<FsWork, std::string> {
                      auto s = HALM_TRY(local_fs_stat(uri, roots, env));
                      // A 42-byte file gives "kind=file size=42" on the EXIT line.
                      return FsWork{serialize_fs_stat(s), fmt::format("kind={} size={}", s.kind, s.size)};
                    });

  register_body("local_fs_read_file", [](const CommandCall& c) -> Outcome {
    auto uri = HALM_TRY(cmd::arg_text(c, "uri"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    // Stays optional all the way into the read. The "utf8" below is only what the log shows for an
    // absent value, so changing it there wouldn't change how the file is read.
    auto encoding = HALM_TRY(cmd::arg_opt_text(c, "encoding"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    return run_fs_command("local_fs_read_file", "read", uri, run,
                          fmt::format("enc={}", encoding.value_or("utf8")),
                          [=](const FsEnv& env) -> std::expected<FsWork, std::string> {
                            auto t = HALM_TRY(local_fs_read_file(uri, roots, encoding, env));
                            return FsWork{cmd::reply_text(t), fmt::format("bytes={}", t.size())};
                          });
  });

  register_body("local_fs_search", [](const CommandCall& c) -> Outcome {
    auto uri = HALM_TRY(cmd::arg_text(c, "uri"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    auto limit = HALM_TRY(cmd::arg_opt_u32(c, "limit")).value_or(kSearchDefaultLimit);
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    // The log extra carries the query's length in bytes, not its text. Bytes aren't characters:
    // "é" in composed UTF-8 form gives "query_bytes=2".
    return run_fs_command("local_fs_search", "search", uri, run, fmt::format("query_bytes={}", query.size()),
                          [=](const FsEnv& env) -> std::expected<FsWork, std::string> {
                            auto hits = HALM_TRY(local_fs_search(uri, roots, query, limit, env));
                            return FsWork{serialize_search_hits(hits), fmt::format("hits={}", hits.size())};
                          });
  });

  register_plain_fs("local_fs_hash_file", "hash",
                    [](const std::string& uri, const std::vector<std::string>& roots,
                       const FsEnv& env) -> std::expected<FsWork, std::string> {
                      auto hex = HALM_TRY(local_fs_hash_file(uri, roots, env));
                      // The reply has the full digest and the log its first 12 characters. substr
                      // from position 0 can't throw, even on a shorter string.
                      return FsWork{cmd::reply_text(hex), "sha256=" + hex.substr(0, 12)};
                    });

  // The log names the first file; the count says how many came with it.
  register_body("local_fs_hash_files", [](const CommandCall& c) -> Outcome {
    auto uris = HALM_TRY(cmd::arg_text_list(c, "uris"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    // The test is needed because front() on an empty vector is undefined. Both arms become a
    // temporary string that lives until run_fs_command returns; the body captures `uris` itself,
    // not this view.
    return run_fs_command("local_fs_hash_files", "hash", uris.empty() ? "" : uris.front(), run,
                          fmt::format("files={}", uris.size()),
                          [=](const FsEnv& env) -> std::expected<FsWork, std::string> {
                            auto v = HALM_TRY(local_fs_hash_files(uris, roots, env));
                            std::size_t failed = 0;
                            // A file's own error only adds to this count; the command still
                            // succeeds. Five files with two errors log "hashed=3 failed=2" on an
                            // ok EXIT line, and the page must look at each item for its error.
                            for (const auto& h : v) failed += h.error.empty() ? 0 : 1;
                            return FsWork{serialize_file_hashes(v),
                                          fmt::format("hashed={} failed={}", v.size() - failed, failed)};
                          });
  });

  register_body("local_fs_write_file", [](const CommandCall& c) -> Outcome {
    auto uri = HALM_TRY(cmd::arg_text(c, "uri"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto content = HALM_TRY(cmd::arg_text(c, "content"));
    auto encoding = HALM_TRY(cmd::arg_opt_text(c, "encoding"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    // `bytes` is the length of the content argument as received, before local_fs_write_file
    // applies the encoding.
    return run_fs_command("local_fs_write_file", "write", uri, run,
                          fmt::format("enc={} bytes={}", encoding.value_or("utf8"), content.size()),
                          [=](const FsEnv& env) -> std::expected<FsWork, std::string> {
                            // A timeout reply doesn't prove that nothing was written, since the
                            // body runs on and may still complete the write. The same holds for
                            // mkdir, move and trash.
                            HALM_TRY_VOID(local_fs_write_file(uri, roots, content, encoding, env));
                            return FsWork{cmd::reply_null(), ""};
                          });
  });

  register_plain_fs("local_fs_mkdir", "mkdir",
                    [](const std::string& uri, const std::vector<std::string>& roots,
                       const FsEnv& env) -> std::expected<FsWork, std::string> {
                      auto made = HALM_TRY(local_fs_mkdir(uri, roots, env));
                      return FsWork{cmd::reply_text(made), ""};
                    });

  register_body("local_fs_move", [](const CommandCall& c) -> Outcome {
    auto src = HALM_TRY(cmd::arg_text(c, "src"));
    auto dst = HALM_TRY(cmd::arg_text(c, "dst"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    // The frame identifies one target, here `src`, so the destination is added to the ENTER extra
    // by id and name. It needs its own environment because run_fs_command resolves one only once
    // it is called.
    auto dst_ident = fs_log_identity(dst, current_fs_env());
    return run_fs_command("local_fs_move", "move", src, run,
                          fmt::format("dst_id={} dst_name={}", dst_ident.id, dst_ident.name),
                          [=](const FsEnv& env) -> std::expected<FsWork, std::string> {
                            HALM_TRY_VOID(local_fs_move(src, dst, roots, env));
                            return FsWork{cmd::reply_null(), ""};
                          });
  });

  register_plain_fs("local_fs_trash", "trash",
                    [](const std::string& uri, const std::vector<std::string>& roots,
                       const FsEnv& env) -> std::expected<FsWork, std::string> {
                      HALM_TRY_VOID(local_fs_trash(uri, roots, env));
                      return FsWork{cmd::reply_null(), ""};
                    });

  // Only starts the file manager, so it runs inside its task without the bounded run.
  register_body("local_fs_show_in_folder", [](const CommandCall& c) -> Outcome {
    auto uri = HALM_TRY(cmd::arg_text(c, "uri"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    FsEnv env = current_fs_env();
    FsOpLog log = log_fs_enter("local_fs_show_in_folder", uri, run, "", env);
    // The result is kept whole instead of being unwrapped with HALM_TRY: an early return here
    // would leave an ENTER line without its EXIT.
    auto r = local_fs_show_in_folder(uri, roots, env);
    log_fs_exit(log, r, "");
    return cmd::answer_null(r);
  });

  // Hands the file to the desktop's application for its type, inside its task as the reveal does.
  register_body("local_fs_open_file", [](const CommandCall& c) -> Outcome {
    auto uri = HALM_TRY(cmd::arg_text(c, "uri"));
    auto roots = HALM_TRY(cmd::arg_text_list(c, "scopeRoots"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    FsEnv env = current_fs_env();
    FsOpLog log = log_fs_enter("local_fs_open_file", uri, run, "", env);
    // As with the reveal, a failure must reach log_fs_exit before it is returned, so the result
    // isn't unwrapped here.
    auto r = local_fs_open_file(uri, roots, env);
    log_fs_exit(log, r, "");
    return cmd::answer_null(r);
  });

  // The asset scheme serves the granted folders to the app's own windows; only
  // such a window may say which folders those are.
  register_body("asset_scope_set_granted", [](const CommandCall& c) -> Outcome {
    auto roots = HALM_TRY(cmd::arg_text_list(c, "roots"));
    // Must come before set_granted_asset_roots, which calls the listener at once; a window that
    // fails the test changes nothing.
    if (!windows::is_app_window_label(c.window.label))
      return std::unexpected(std::string("asset scope: only an app window can set the granted folders"));
    // The listener gets the whole kept list, not a difference, so an empty `roots` hands it an
    // empty list.
    auto kept = HALM_TRY(set_granted_asset_roots(roots, current_fs_env()));
    std::vector<std::string> texts;
    // The reply can be shorter than the request and spelled differently. If /data/a is a real
    // folder other than home, "/data/a", "rel" and "/data/a/" come back as just "/data/a".
    for (const auto& p : kept) texts.push_back(p.string());
    return cmd::reply_text_list(texts);
  });

  register_body("read_secret_file", [](const CommandCall& c) -> Outcome {
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    return cmd::answer(read_secret_file(name, data_dir()), cmd::reply_text);
  });

  register_body("write_secret_file", [](const CommandCall& c) -> Outcome {
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    auto contents = HALM_TRY(cmd::arg_text(c, "contents"));
    auto run = HALM_TRY(cmd::arg_opt_text(c, "run"));
    // `run` goes to the vault function itself, as there is no ENTER line here to carry it.
    return cmd::answer_null(write_secret_file(name, contents, run, data_dir()));
  });

  register_body("delete_secret_file", [](const CommandCall& c) -> Outcome {
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    return cmd::answer_null(delete_secret_file(name, data_dir()));
  });

  register_body("list_secret_files", [](const CommandCall& c) -> Outcome {
    auto prefix = HALM_TRY(cmd::arg_text(c, "prefix"));
    // An absent suffix and an empty one reach list_secret_files alike.
    auto suffix = HALM_TRY(cmd::arg_opt_text(c, "suffix")).value_or("");
    return cmd::answer(list_secret_files(prefix, suffix, data_dir()), serialize_secret_files);
  });

  register_body("park_secret_file", [](const CommandCall& c) -> Outcome {
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    auto folder = HALM_TRY(cmd::arg_text(c, "folder"));
    return cmd::answer(park_secret_file(name, folder, data_dir()), cmd::reply_bool);
  });

  register_body("write_media_blob", [](const CommandCall& c) -> Outcome {
    auto hash = HALM_TRY(cmd::arg_text(c, "hash"));
    // Passed on still encoded; this handler doesn't decode it.
    auto b64 = HALM_TRY(cmd::arg_text(c, "bytesBase64"));
    return cmd::answer(write_media_blob(hash, b64, data_dir()), cmd::reply_bool);
  });

  register_body("read_media_blob", [](const CommandCall& c) -> Outcome {
    auto hash = HALM_TRY(cmd::arg_text(c, "hash"));
    return cmd::answer(read_media_blob(hash, data_dir()), cmd::reply_text);
  });

  register_body("media_blobs_present", [](const CommandCall& c) -> Outcome {
    auto hashes = HALM_TRY(cmd::arg_text_list(c, "hashes"));
    return cmd::answer(media_blobs_present(hashes, data_dir()), cmd::reply_text_list);
  });

  register_body("quorin_trace_append", [](const CommandCall& c) -> Outcome {
    auto line = HALM_TRY(cmd::arg_text(c, "line"));
    return cmd::answer_null(quorin_trace_append(line, data_dir()));
  });

  register_body("quorin_trace_tail", [](const CommandCall& c) -> Outcome {
    // Required, unlike the limits of listing and search, which fall back to a default.
    auto limit = HALM_TRY(cmd::arg_size(c, "limit"));
    return cmd::answer(quorin_trace_tail(limit, data_dir()), cmd::reply_text_list);
  });

  register_body("system_caches_list", [](const CommandCall&) -> Outcome {
    // Has no error path: the list is serialized straight into a successful reply.
    return serialize_system_cache_entries(system_caches_list(current_fs_env().home));
  });

  register_body("system_cache_trash", [](const CommandCall& c) -> Outcome {
    auto path = HALM_TRY(cmd::arg_text(c, "path"));
    // The path is handed over as received, without the file URI or `scopeRoots` that the local
    // file commands take.
    return cmd::answer_null(system_cache_trash(path, current_fs_env().home));
  });
}
