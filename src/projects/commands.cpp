// The project commands of the page: argument reading and reply forms only;
// the work is done by the plain functions of this folder.
#include <fmt/format.h>

#include "app/command.h"
#include "projects/files.h"
#include "projects/git_ops.h"
#include "projects/import.h"
#include "projects/io.h"
#include "projects/paths.h"
#include "projects/project.h"
#include "projects/state.h"

namespace {

using halm::cmd::CommandCall;
using halm::cmd::Outcome;
namespace p = halm::projects;
namespace cmd = halm::cmd;

namespace fs = std::filesystem;

// Runs op(root) on the checked root of a project folder; a folder that is no
// project answers the check's own error.
template <class F>
auto in_project(std::string_view folder, F&& op) -> std::invoke_result_t<F&, const fs::path&> {
  // The check comes first and op runs only when it passes, so a handler using in_project does no
  // work on a folder that is no project. The check's error is passed on as op's own error, so op
  // must answer an expected whose error type can take it.
  auto root = p::check_project_folder(folder);
  if (!root) return std::unexpected(std::move(root.error()));
  // op gets a reference to a local path that ends with this call; it may use the root while it
  // runs but must not keep it.
  return op(*root);
}

// Copies byte for byte, zero bytes included, because the write functions below take their content
// as a string.
std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// A handler with arguments reads them first, one HALM_TRY each, so the first bad argument ends the
// call with its error before any project function has run. The result then goes to answer with the
// function that shapes the reply, or to answer_null when success carries no value. Command names
// and argument keys are the contract with the page: changing one here means changing its callers
// too.
HALM_COMMANDS(projects) {
  using cmd::register_body;

  // ---- folders
  register_body("project_projects_root",
                [](const CommandCall&) -> Outcome { return cmd::answer(p::projects_root(), cmd::reply_text); });
  // The answer is a plain bool, so only a bad argument can make this command fail.
  register_body("project_dir_exists", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    return cmd::reply_bool(p::dir_exists(folder));
  });
  register_body("project_find_root", [](const CommandCall& c) -> Outcome {
    auto any = HALM_TRY(cmd::arg_text(c, "anyPath"));
    auto root = p::find_project_root(any);
    // Finding no project is a normal answer, an empty optional, not an error. The explicit
    // optional type is needed because a string and nullopt have no common type in the conditional.
    return cmd::reply_opt_text(root ? std::optional<std::string>(p::path_text(*root)) : std::nullopt);
  });
  // rootPath is handed on as it came, without in_project: it is the folder to scan and need not be
  // a project itself.
  register_body("project_scan_root", [](const CommandCall& c) -> Outcome {
    auto root = HALM_TRY(cmd::arg_text(c, "rootPath"));
    return cmd::answer(p::scan_root(root), cmd::reply_text_list);
  });
  register_body("project_delete_folder", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // delete_folder receives the folder text, not a checked root, so nothing at this level limits
    // what is deleted; such rules belong in delete_folder.
    return cmd::answer_null(p::delete_folder(folder));
  });
  register_body("project_show_in_folder", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    return cmd::answer_null(p::show_in_folder(folder));
  });

  // ---- creation and opening
  register_body("project_create", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // The spec is converted before create_project is called, so a malformed one creates nothing.
    auto spec = HALM_TRY(cmd::arg_record<p::BootstrapSpec>(c, "spec", p::bootstrap_spec_from_value));
    return cmd::answer(p::create_project(folder, spec), p::project_open_info_to_json);
  });
  // Replies in the same form as project_create, so the page can treat a new project and an opened
  // one alike.
  register_body("project_open", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    return cmd::answer(p::open_project(folder), p::project_open_info_to_json);
  });

  // ---- state
  register_body("project_read_state", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // read_state_file takes just the root, so it is passed as op directly; commands with further
    // arguments wrap theirs in a lambda.
    return cmd::answer(in_project(folder, p::read_state_file), p::project_state_to_json);
  });
  register_body("project_write_state", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // The whole state is converted before the file is touched, so a malformed state leaves the
    // stored one as it was. The lambda may capture it by reference because in_project calls it at
    // once.
    auto state = HALM_TRY(cmd::arg_record<p::ProjectStateJson>(c, "state", p::project_state_from_value));
    return cmd::answer_null(in_project(folder, [&](const fs::path& root) { return p::write_state_file(root, state); }));
  });

  // ---- files
  register_body("project_read_file", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto rel = HALM_TRY(cmd::arg_text(c, "relativePath"));
    // The folder and the relative path are passed on separately, here and in the other file
    // commands, so joining and checking them is left to the project functions.
    return cmd::answer(p::read_file(folder, rel), cmd::reply_text);
  });
  register_body("project_write_file", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto rel = HALM_TRY(cmd::arg_text(c, "relativePath"));
    auto content = HALM_TRY(cmd::arg_text(c, "content"));
    return cmd::answer_null(p::write_file(folder, rel, content));
  });
  register_body("project_read_file_bytes", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto rel = HALM_TRY(cmd::arg_text(c, "relativePath"));
    // Uses its own read function and replies with bytes, where project_read_file replies with
    // text.
    return cmd::answer(p::read_file_raw(folder, rel), cmd::reply_bytes);
  });
  register_body("project_write_file_bytes", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto rel = HALM_TRY(cmd::arg_text(c, "relativePath"));
    auto bytes = HALM_TRY(cmd::arg_bytes(c, "bytes"));
    // Ends in the same write_file as the text command, so a change to write_file affects both.
    return cmd::answer_null(p::write_file(folder, rel, as_string(bytes)));
  });
  register_body("project_delete_file", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto rel = HALM_TRY(cmd::arg_text(c, "relativePath"));
    return cmd::answer_null(p::delete_file(folder, rel));
  });
  register_body("project_list_dir", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // subdir is read with arg_text, not the optional reader, so the page has to send it.
    auto sub = HALM_TRY(cmd::arg_text(c, "subdir"));
    return cmd::answer(p::list_dir(folder, sub), cmd::reply_text_list);
  });
  register_body("project_read_source", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // No relative path is taken: which file holds the source is decided by read_source, and
    // write_source must agree with it.
    return cmd::answer(p::read_source(folder), cmd::reply_text);
  });
  register_body("project_write_source", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto md = HALM_TRY(cmd::arg_text(c, "markdown"));
    return cmd::answer_null(p::write_source(folder, md));
  });
  register_body("project_read_template", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    return cmd::answer(p::read_template(folder), cmd::reply_text);
  });
  register_body("project_history_append", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // The event arrives as JSON already turned into text and is not parsed here;
    // project_history_read_recent likewise answers a list of texts.
    auto ev = HALM_TRY(cmd::arg_text(c, "eventJson"));
    return cmd::answer_null(p::history_append(folder, ev));
  });
  register_body("project_history_read_recent", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto limit = HALM_TRY(cmd::arg_size(c, "limit"));
    return cmd::answer(p::history_read_recent(folder, limit), cmd::reply_text_list);
  });

  // ---- templates
  register_body("project_template_save", [](const CommandCall& c) -> Outcome {
    auto root = HALM_TRY(cmd::arg_text(c, "projectsRoot"));
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    auto yaml = HALM_TRY(cmd::arg_text(c, "yaml"));
    // Templates are addressed by the projects root and a name, not by a project folder. Saving
    // answers a text rather than null, unlike the other write commands.
    return cmd::answer(p::template_save(root, name, yaml), cmd::reply_text);
  });
  register_body("project_template_read", [](const CommandCall& c) -> Outcome {
    auto root = HALM_TRY(cmd::arg_text(c, "projectsRoot"));
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    return cmd::answer(p::template_read(root, name), cmd::reply_text);
  });
  register_body("project_template_list", [](const CommandCall& c) -> Outcome {
    auto root = HALM_TRY(cmd::arg_text(c, "projectsRoot"));
    return cmd::answer(p::template_list(root), cmd::reply_text_list);
  });

  // ---- file store
  register_body("project_file_write", [](const CommandCall& c) -> Outcome {
    // The file store knows no project folder: document id, file id and extension together name an
    // entry, so reading, testing or deleting it takes the same three values.
    auto doc = HALM_TRY(cmd::arg_text(c, "docId"));
    auto file = HALM_TRY(cmd::arg_text(c, "fileId"));
    auto ext = HALM_TRY(cmd::arg_text(c, "ext"));
    auto bytes = HALM_TRY(cmd::arg_bytes(c, "bytes"));
    return cmd::answer_null(p::store_write(doc, file, ext, as_string(bytes)));
  });
  register_body("project_file_read", [](const CommandCall& c) -> Outcome {
    auto doc = HALM_TRY(cmd::arg_text(c, "docId"));
    auto file = HALM_TRY(cmd::arg_text(c, "fileId"));
    auto ext = HALM_TRY(cmd::arg_text(c, "ext"));
    return cmd::answer(p::store_read(doc, file, ext), cmd::reply_bytes);
  });
  register_body("project_file_exists", [](const CommandCall& c) -> Outcome {
    auto doc = HALM_TRY(cmd::arg_text(c, "docId"));
    auto file = HALM_TRY(cmd::arg_text(c, "fileId"));
    auto ext = HALM_TRY(cmd::arg_text(c, "ext"));
    // Unlike project_dir_exists this goes through answer, so the test itself can fail; the page
    // must not read an error as false.
    return cmd::answer(p::store_exists(doc, file, ext), cmd::reply_bool);
  });
  register_body("project_file_delete", [](const CommandCall& c) -> Outcome {
    auto doc = HALM_TRY(cmd::arg_text(c, "docId"));
    auto file = HALM_TRY(cmd::arg_text(c, "fileId"));
    auto ext = HALM_TRY(cmd::arg_text(c, "ext"));
    return cmd::answer_null(p::store_delete(doc, file, ext));
  });

  // ---- git history
  register_body("project_git_init", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // init_repo needs only the root and is passed as it is. The git commands all go through
    // in_project, so a folder that is no project is refused before any git work.
    return cmd::answer_null(in_project(folder, p::git_ops::init_repo));
  });
  register_body("project_git_commit", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto msg = HALM_TRY(cmd::arg_text(c, "message"));
    // A failed project check and a failed commit reach the page the same way, as the error of one
    // result.
    return cmd::answer(in_project(folder, [&](const fs::path& root) { return p::git_ops::commit_all(root, msg); }),
                       cmd::reply_text);
  });
  register_body("project_git_restore", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto target = HALM_TRY(cmd::arg_text(c, "targetOid"));
    return cmd::answer(in_project(folder, [&](const fs::path& root) { return p::git_ops::restore(root, target); }),
                       cmd::reply_text);
  });
  register_body("project_git_log", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto limit = HALM_TRY(cmd::arg_size(c, "limit"));
    return cmd::answer(in_project(folder, [&](const fs::path& root) { return p::git_ops::log(root, limit); }),
                       p::git_ops::log_to_json);
  });
  register_body("project_read_file_at", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto oid = HALM_TRY(cmd::arg_text(c, "oid"));
    auto rel = HALM_TRY(cmd::arg_text(c, "relativePath"));
    // The order is oid, then path, in the call as in the arguments read above. Both are text, so
    // swapping them would still compile.
    return cmd::answer(
        in_project(folder, [&](const fs::path& root) { return p::git_ops::read_file_at(root, oid, rel); }),
        cmd::reply_text);
  });
  register_body("project_git_tag_run_end", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // One tag is answered here, with its own reply form, while the two listing commands share
    // tags_to_json.
    return cmd::answer(in_project(folder, p::git_ops::tag_run_end), p::git_ops::run_tag_to_json);
  });
  register_body("project_git_list_run_tags", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    return cmd::answer(in_project(folder, p::git_ops::list_run_tags), p::git_ops::tags_to_json);
  });
  register_body("project_git_tag", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto target = HALM_TRY(cmd::arg_text(c, "targetOid"));
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    // The only optional argument among the git commands: a checkpoint can be tagged without a
    // message.
    auto note = HALM_TRY(cmd::arg_opt_text(c, "message"));
    return cmd::answer_null(
        in_project(folder, [&](const fs::path& root) { return p::git_ops::tag_checkpoint(root, target, name, note); }));
  });
  register_body("project_git_list_tags", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    // Run tags and checkpoint tags reply in the same form, so the page knows which kind it holds
    // only by the command it called.
    return cmd::answer(in_project(folder, p::git_ops::list_checkpoint_tags), p::git_ops::tags_to_json);
  });
  register_body("project_diff_runs", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto from = HALM_TRY(cmd::arg_text(c, "fromOid"));
    auto to = HALM_TRY(cmd::arg_text(c, "toOid"));
    // from comes before to; exchanging them would compile and compare in the opposite direction.
    return cmd::answer(in_project(folder, [&](const fs::path& root) { return p::git_ops::diff_sections(root, from, to); }),
                       p::git_ops::diffs_to_json);
  });

  // ---- pandoc and tool probes
  register_body("pandoc_import_bytes", [](const CommandCall& c) -> Outcome {
    auto b64 = HALM_TRY(cmd::arg_text(c, "contentBase64"));
    auto ext = HALM_TRY(cmd::arg_text(c, "ext"));
    auto from = HALM_TRY(cmd::arg_opt_text(c, "fromFormat"));
    // The content is passed on still in base64, so text that does not decode is for
    // pandoc_import_bytes to report, not for the argument reading here.
    return cmd::answer(p::pandoc_import_bytes(b64, ext, from), cmd::reply_text);
  });
  register_body("pandoc_run", [](const CommandCall& c) -> Outcome {
    auto folder = HALM_TRY(cmd::arg_text(c, "folderPath"));
    auto in = HALM_TRY(cmd::arg_text(c, "inputRelative"));
    auto out = HALM_TRY(cmd::arg_text(c, "outputRelative"));
    // The extra pandoc arguments stay a list of separate texts up to pandoc_run; they are not
    // joined into one command line here.
    auto args = HALM_TRY(cmd::arg_text_list(c, "pandocArgs"));
    return cmd::answer(p::pandoc_run(folder, in, out, args), cmd::reply_text);
  });
  // Builds the reply directly, without answer: the status is a value and not a result that can
  // fail, so it must itself tell when the tool is absent.
  register_body("pandoc_status", [](const CommandCall&) -> Outcome { return p::tool_status_json(p::tool_status("pandoc")); });
  register_body("typst_status", [](const CommandCall&) -> Outcome { return p::tool_status_json(p::tool_status("typst")); });
  // LaTeX has a status function and a reply form of its own, so the page cannot assume the fields
  // of the other two.
  register_body("latex_status", [](const CommandCall&) -> Outcome { return p::latex_status_json(p::latex_status()); });
}
