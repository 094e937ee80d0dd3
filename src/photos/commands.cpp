// The photo library's commands: each reads its arguments in order, calls one
// plain function and answers through the reply adapter.
#include <algorithm>

#include "app/command.h"
#include "app/platform_dirs.h"
#include "app/startup.h"
#include "common/clock.h"
#include "photos/clip_text.h"
#include "photos/dir_watcher.h"
#include "photos/listing.h"
#include "photos/previews.h"
#include "photos/records.h"
#include "photos/store.h"
#include "photos/watched_dirs.h"

namespace halm::photos {
namespace {

// Takes only a list whose items are pairs of two texts; other shapes come back as the error text,
// which HALM_TRY in photos_add_tags turns into the command's answer. The kind is static, so it is
// built on the first call and shared by later ones.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_tag_pairs(const wire::Value& v) {
  static const auto kind = wire::list(wire::pair(wire::text(), wire::text()));
  return wire::read_value(kind, v);
}

}  // namespace
}  // namespace halm::photos

// A preview write cut short by the end of the process leaves its temporary;
// nothing else would ever remove it.
HALM_STARTUP_STEP(photo_previews_sweep, 150) {
  // Without a data folder there is nothing to sweep, and the sweep's own result is dropped on
  // purpose: leftover temporaries must not hold up the start, so the step succeeds in both cases.
  if (auto dir = halm::platform_dirs::app_data_dir()) (void)halm::photos::sweep_preview_temporaries(*dir);
  return {};
}

// HALM_TRY leaves a body at the first argument that cannot be read, so the store is not touched
// until the whole call has been understood. The quoted command and argument names are what callers
// send; renaming one here breaks them without a compile error.
HALM_COMMANDS(photos) {
  using namespace halm;
  using namespace halm::photos;
  using cmd::CommandCall;
  using cmd::Outcome;
  cmd::register_body("photos_list", [](const CommandCall& c) -> Outcome {
    auto f = HALM_TRY(cmd::arg_record<ListFilter>(c, "filter", read_list_filter));
    return cmd::answer(list_photos(f), ipc_json_photo_list);
  });
  cmd::register_body("photos_count_filtered", [](const CommandCall& c) -> Outcome {
    // Read with the same reader as photos_list, so one filter value means the same thing to the
    // list and to its count.
    auto f = HALM_TRY(cmd::arg_record<ListFilter>(c, "filter", read_list_filter));
    return cmd::answer(count_photos_filtered(f), cmd::reply_int);
  });
  cmd::register_body("photos_count", [](const CommandCall&) -> Outcome {
    return cmd::answer(count_live(), cmd::reply_int);
  });
  cmd::register_body("photos_get", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "id"));
    // An id without a row is a successful answer holding no photo, not an error.
    return cmd::answer(get_photo(id), ipc_json_opt_photo);
  });
  cmd::register_body("photos_find_by_path", [](const CommandCall& c) -> Outcome {
    auto dir = HALM_TRY(cmd::arg_text(c, "watchedDir"));
    auto rel = HALM_TRY(cmd::arg_text(c, "relpath"));
    return cmd::answer(find_by_path(dir, rel), ipc_json_opt_photo);
  });
  cmd::register_body("photos_all_live_ids", [](const CommandCall&) -> Outcome {
    return cmd::answer(all_live_ids(), ipc_json_ids);
  });
  cmd::register_body("photos_list_dirs", [](const CommandCall&) -> Outcome {
    return cmd::answer(count_by_dir(), ipc_json_photo_dir_counts);
  });
  cmd::register_body("photos_add", [](const CommandCall& c) -> Outcome {
    auto p = HALM_TRY(cmd::arg_record<NewPhoto>(c, "p", read_new_photo));
    // The time is taken here, not from the caller. No upsert mode is passed, so add_photo's
    // default applies, while the folder watcher asks for Upsert::ResetOnChange.
    return cmd::answer(add_photo(p, clock::now_ms()), cmd::reply_int);
  });
  cmd::register_body("photos_add_tags", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "photoId"));
    auto tags = HALM_TRY(cmd::arg_record<std::vector<std::pair<std::string, std::string>>>(c, "tags", read_tag_pairs));
    return cmd::answer_null(add_tags(id, tags, clock::now_ms()));
  });
  cmd::register_body("photos_soft_delete", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "id"));
    // The time goes first and the id second, the reverse of soft_delete_dir below. Both are
    // integers, so swapping them would still compile.
    return cmd::answer_null(soft_delete(clock::now_ms(), id));
  });
  cmd::register_body("photos_soft_delete_dir", [](const CommandCall& c) -> Outcome {
    auto dir = HALM_TRY(cmd::arg_text(c, "watchedDir"));
    return cmd::answer(soft_delete_dir(dir, clock::now_ms()), ipc_json_ids);
  });
  cmd::register_body("photos_find_similar", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "photoId"));
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    return cmd::answer(find_similar_photos(id, clamp_search_k(k)), ipc_json_photo_list);
  });
  cmd::register_body("photos_search_semantic", [](const CommandCall& c) -> Outcome {
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    // search_photos_by_text leaves the limit on k to its caller, hence the clamp. The query is
    // embedded before the store is read, so missing model files are answered as an error and not
    // as an empty list.
    return cmd::answer(search_photos_by_text(query, clamp_search_k(k)), ipc_json_photo_list);
  });
  cmd::register_body("watched_dirs_list", [](const CommandCall& c) -> Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    return cmd::answer(watched_dirs::list_by_domain(domain), ipc_json_watched_dirs);
  });
  cmd::register_body("watched_dirs_add", [](const CommandCall& c) -> Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto abspath = HALM_TRY(cmd::arg_text(c, "abspath"));
    auto label = HALM_TRY(cmd::arg_opt_text(c, "label"));
    // This is the wrapper from the directory watcher, not watched_dirs::add: for the "photos"
    // domain it also publishes the roots and starts watching the folder.
    return cmd::answer(watched_dirs_add(domain, abspath, label), cmd::reply_int);
  });
  cmd::register_body("photos_ensure_preview", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "photoId"));
    return cmd::answer(photos_ensure_preview(id), cmd::reply_text);
  });
  cmd::register_body("photos_migration_write_blob", [](const CommandCall& c) -> Outcome {
    auto name = HALM_TRY(cmd::arg_text(c, "filename"));
    auto b64 = HALM_TRY(cmd::arg_text(c, "bytesBase64"));
    // The bytes travel as base64 text and are handed on still encoded.
    return cmd::answer(photos_migration_write_blob(name, b64), cmd::reply_text);
  });
  cmd::register_body("watched_dirs_remove", [](const CommandCall& c) -> Outcome {
    auto domain = HALM_TRY(cmd::arg_text(c, "domain"));
    auto abspath = HALM_TRY(cmd::arg_text(c, "abspath"));
    // The wrapper returns a number, but the command answers null on success.
    return cmd::answer_null(watched_dirs_remove(domain, abspath));
  });
}
