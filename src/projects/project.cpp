/*
 * Creates and opens project folders on disk and turns the records kept there into JSON and back.
 * Creating runs one way: check the folder, make its directories, write the documents and the state
 * file, and last put the result under git, where a failure is only logged. Opening reads
 * project.json, template.yaml and the state back and fills the same ProjectOpenInfo that creating
 * returns. The .halm directory ties the two together: creating refuses a folder that has one, and
 * opening demands the project.json inside it. Errors travel as finished message text, so callers
 * can show them as they are.
 */
#include "projects/project.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/record.h"
#include "common/text.h"
#include "common/try.h"
#include "projects/git_ops.h"
#include "projects/io.h"
#include "projects/paths.h"

namespace halm::projects {

namespace fs = std::filesystem;

// .halm/project.json is not listed, so these rules leave it to be committed while the state beside
// it stays local. In the dash escapes a space follows the last byte; a hex digit there would be
// read as part of the escape.
const std::string_view kProjectGitignore =
    "# Generated outputs \xE2\x80\x94 regenerated from source.md\n"
    "outputs/\n"
    "\n"
    "# Cached source pages \xE2\x80\x94 re-fetchable via research/sources.json\n"
    "research/raw/\n"
    "\n"
    "# Local observability \xE2\x80\x94 reconstructable from git log (v1.1+)\n"
    ".halm/state.json\n"
    ".halm/history.jsonl\n"
    ".halm/rubric-results.json\n"
    ".halm/raw-cache/\n"
    "\n"
    "# OS noise\n"
    ".DS_Store\n"
    "Thumbs.db\n"
    "*.tmp\n"
    "*.swp\n";

namespace {

using wire::Kind;
using wire::RecordSpec;

Kind<SectionInfo> section_info_kind() {
  using S = SectionInfo;
  return wire::record(RecordSpec<S>("SectionInfo")
                          .required("id", &S::id, wire::text())
                          .required("title", &S::title, wire::text())
                          .required("order", &S::order, wire::u32()));
}

// Built once on first use and then shared by reference. The last three fields are optional here,
// and text_or_placeholder later deals with their absence.
const Kind<BootstrapSpec>& spec_kind() {
  using B = BootstrapSpec;
  static const Kind<B> kind =
      wire::record(RecordSpec<B>("BootstrapSpec")
                       .required("templateId", &B::template_id, wire::text())
                       .required("templateYaml", &B::template_yaml, wire::text())
                       .required("projectName", &B::project_name, wire::text())
                       .required("projectId", &B::project_id, wire::text())
                       .required("templateRef", &B::template_ref, wire::text())
                       .required("sections", &B::sections, wire::list(section_info_kind()))
                       .defaulted("brief", &B::brief, wire::optional(wire::text()))
                       .defaulted("modules", &B::modules, wire::optional(wire::text()))
                       .defaulted("instructions", &B::instructions, wire::optional(wire::text())));
  return kind;
}

// The reading side of project_info_to_pretty_json: the key names must match in both, or a project
// written by create_project could not be opened again. structure and zanu accept any JSON and are
// written back from the same members.
const Kind<ProjectInfoOnDisk>& info_kind() {
  using O = OutputOnDisk;
  using P = ProjectInfoOnDisk;
  // The lambda lets the nested output record be prepared as a local before the outer record uses
  // it, still within one static initialization.
  static const Kind<P> kind = [] {
    auto output = RecordSpec<O>("OutputOnDisk")
                      .required("kind", &O::kind, wire::text())
                      .required("path", &O::path, wire::text())
                      .defaulted("primary", &O::primary, wire::optional(wire::boolean()));
    return wire::record(
        RecordSpec<P>("ProjectInfoOnDisk")
            .required("version", &P::version, wire::u32())
            .required("id", &P::id, wire::text())
            .required("name", &P::name, wire::text())
            .required("templateRef", &P::template_ref, wire::text())
            .required("createdAt", &P::created_at, wire::i64())
            .required("outputs", &P::outputs, wire::list(wire::record(output)))
            .defaulted("structure", &P::structure, wire::optional(wire::any_json()))
            .defaulted("metadata", &P::metadata, wire::optional(wire::map(wire::text())))
            .defaulted("zanu", &P::zanu, wire::optional(wire::any_json())));
  }();
  return kind;
}

// stat follows links, so a link to an existing target counts as existing and a dangling link does
// not.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The relative path says where to write, while name is what the error text shows, for example
// project.json for .halm/project.json.
std::expected<void, std::string> write_named(const fs::path& root, std::string_view rel, std::string_view bytes,
                                             std::string_view name) {
  auto w = write_in_project(root, rel, bytes);
  if (!w) return std::unexpected(w.error().text("write", name));
  return {};
}

std::expected<std::string, std::string> read_named(const fs::path& root, std::string_view rel, std::string_view name) {
  auto bytes = read_in_project(root, rel);
  if (!bytes) return std::unexpected(bytes.error().text("read", name));
  // Checked here so that the JSON parser and the returned records get only valid UTF-8 from these
  // files.
  if (!text::validate_utf8(*bytes)) return std::unexpected(fmt::format("read {}: {}", name, os_io::kNotUtf8));
  // The move is needed because the expected wraps the string; returning *bytes alone would copy
  // it.
  return std::move(*bytes);
}

// A folder may already hold entries whose names begin with "." (a repository,
// editor settings, a vault). One whose name a .gitignore line cannot spell
// is refused, since it could not be kept out of the project's commits.
bool allowed_before_create(std::string_view name) {
  // So .env may stay, while notes.txt makes the folder count as not empty.
  return name.starts_with('.') && name.find_first_of("\r\n") == std::string_view::npos;
}

// The .gitignore line that matches exactly this entry of the project's top.
std::string ignore_line(std::string_view name) {
  // The leading slash ties the pattern to the project's top; without it .env would also hide
  // research/.env.
  std::string line = "/";
  for (char c : name) {
    // A backslash makes the next character literal, so ".a*" becomes "/.a\*" and does not match
    // ".abc". An escaped blank also survives at the end of a line, where git drops plain ones.
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ' || c == '!' || c == '#') line += '\\';
    line += c;
  }
  return line + "\n";
}

// The project's .gitignore: the user's own lines first when there was one,
// then the project's block, then the entries that were there before (keys,
// editor settings), so that creating the project neither loses the user's
// rules nor commits what the project did not make.
std::string gitignore_text(const std::optional<std::string>& theirs, const std::vector<std::string>& before) {
  std::string out;
  if (theirs && !theirs->empty()) {
    out = *theirs;
    // Ends an unfinished last line, so that the line feed added next gives a blank separator:
    // "foo" becomes "foo", an empty line, then the project's block.
    if (out.back() != '\n') out += '\n';
    out += '\n';
  }
  // In a .gitignore the last matching pattern decides, so the project's block must follow the
  // user's lines to win over something like "!outputs/".
  out += kProjectGitignore;
  if (!before.empty()) {
    out += "\n# Here before the project\n";
    for (const auto& name : before) out += ignore_line(name);
  }
  return out;
}

}  // namespace

std::expected<BootstrapSpec, std::string> bootstrap_spec_from_value(const wire::Value& v) {
  return wire::read_value(spec_kind(), v, wire::Members::ByKey);
}

std::expected<ProjectInfoOnDisk, std::string> project_info_from_json(std::string_view text) {
  return wire::read_text(info_kind(), text);
}

std::string project_info_to_pretty_json(const ProjectInfoOnDisk& p) {
  return wire::json_object(
      [&](wire::ObjectWriter& w) {
        w.field("version", p.version);
        w.field("id", p.id);
        w.field("name", p.name);
        w.field("templateRef", p.template_ref);
        w.field("createdAt", p.created_at);
        {
          auto outs = w.array("outputs");
          for (const auto& o : p.outputs) {
            auto e = outs.object();
            e.field("kind", o.kind);
            e.field("path", o.path);
            e.field_if("primary", o.primary);
          }
        }
        w.field_if("structure", p.structure);
        // An absent map writes no key, while a present but empty one still writes an object.
        if (p.metadata) {
          auto m = w.object("metadata");
          for (const auto& [k, v] : *p.metadata) m.field(k, v);
        }
        w.field_if("zanu", p.zanu);
      },
      wire::Layout::Pretty);
}

std::string project_open_info_to_json(const ProjectOpenInfo& info) {
  return wire::json_object([&](wire::ObjectWriter& w) {
    w.field("folderPath", info.folder_path);
    w.field("id", info.id);
    w.field("name", info.name);
    w.field("templateRef", info.template_ref);
    w.field("createdAt", info.created_at);
    w.field("updatedAt", info.updated_at);
    w.field("sourcePath", info.source_path);
    w.field("templateYaml", info.template_yaml);
    // The shape of the nested object is decided by write_project_state, not here.
    auto state = w.object("state");
    write_project_state(state, info.state);
  });
}

// Text of nothing but blanks counts as absent. Otherwise the trimmed text is used, so "  a  "
// gives "a"; it is copied because the trimmed view points into the argument.
std::string text_or_placeholder(const std::optional<std::string>& text, std::string_view placeholder) {
  if (text) {
    std::string_view t = text::trim(*text);
    if (!t.empty()) return std::string(t);
  }
  return std::string(placeholder);
}

std::string render_project_md(const BootstrapSpec& spec) {
  static constexpr std::string_view kP1 =
      "_What are you building? Who's it for? What constraints matter? Edit this section to give the research agent "
      "the big-picture context._";
  static constexpr std::string_view kP2 =
      "_Optional outline beyond the template's section list. Free-form. Used as a hint for cross-section research._";
  static constexpr std::string_view kP3 =
      "_Constraints, style preferences, or focus areas the AI should respect. E.g. \"Skip marketing fluff. Reference "
      "real comparables. Use BCG-style structure.\"_";
  std::string out;
  out += fmt::format("# {}\n\n", spec.project_name);
  out += fmt::format("_Halm Doc Project \xC2\xB7 template `{}`_\n\n", spec.template_ref);
  out += "## Brief\n\n" + text_or_placeholder(spec.brief, kP1) + "\n\n";
  out += "## Modules / outline ideas\n\n" + text_or_placeholder(spec.modules, kP2) + "\n\n";
  out += "## Instructions\n\n" + text_or_placeholder(spec.instructions, kP3) + "\n\n";
  out += "---\n\n";
  out += "_PROJECT.md is read on every research run as primary context. Edit it any time to refine what the AI is "
         "researching._\n";
  return out;
}

std::string render_source_md(std::string_view project_name, const std::vector<SectionInfo>& sections) {
  // Pointers are sorted instead of records, which leaves the caller's list in its order and copies
  // no strings. They stay valid because the list outlives this call.
  std::vector<const SectionInfo*> sorted;
  for (const auto& s : sections) sorted.push_back(&s);
  // Stable, so sections with equal order keep their order in the list: A, B, C with orders 2, 1, 1
  // come out as B, C, A.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order < b->order; });
  std::string out = fmt::format("# {}\n\n", project_name);
  for (const auto* s : sorted)
    out += fmt::format("<!-- halm:section={} -->\n## {}\n\n_pending \xE2\x80\x94 click Research to fill_\n\n", s->id,
                       s->title);
  return out;
}

std::expected<ProjectOpenInfo, std::string> create_project(std::string_view folder_text, const BootstrapSpec& spec) {
  // Must come first, since a NUL byte would cut the path short in the C calls below.
  HALM_TRY_VOID(held_dir::refuse_nul(folder_text, "project folder path"));
  fs::path folder{std::string(folder_text)};
  // Tested before the listing, because .halm begins with a dot and would pass
  // allowed_before_create.
  if (exists_followed(folder / ".halm"))
    return std::unexpected(fmt::format("already a Halm project: {}", folder_text));
  std::error_code ec;
  std::vector<std::string> before;  // entries kept out of the project's commits
  bool had_gitignore = false;
  if (!exists_followed(folder)) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("mkdir: {}", os_io::os_error_text(ec)));
  } else {
    fs::directory_iterator it(folder, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        // The refusal comes while the folder has only been listed, so nothing in it has changed
        // yet.
        if (!allowed_before_create(name))
          return std::unexpected(fmt::format("folder must be empty: {}", folder_text));
        // The user's .gitignore is merged rather than ignored. The two names on the next line need
        // no entry: git does not track .git, and .DS_Store is already in the project's block.
        if (name == ".gitignore") had_gitignore = true;
        else if (name != ".git" && name != ".DS_Store") before.push_back(std::move(name));
      }
    }
    // Directory order is unspecified; sorting makes the .gitignore the same for the same entries.
    std::sort(before.begin(), before.end());
  }
  ec.clear();
  // The program's own state in the project is the user's alone; the project's documents are not.
  if (::mkdir((folder / ".halm").c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("mkdir .halm: {}", os_io::os_error_text(errno)));
  // create_directory reports no error for a directory that already exists, so ec stands for a real
  // failure.
  for (const char* sub : {"context", "memory", "research", "outputs", "attachments"}) {
    ec.clear();
    fs::create_directory(folder / sub, ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", sub, os_io::os_error_text(ec)));
  }
  // Every file below is written relative to the folder's real place.
  fs::path root = fs::canonical(folder, ec);
  // canonical needs an existing path, so the root can be resolved only after the folder has been
  // made.
  if (ec) return std::unexpected(fmt::format("mkdir: {}", os_io::os_error_text(ec)));
  // Taken once, so that project.json, the state file and the returned info carry the same time.
  std::int64_t created = now_ms();

  ProjectInfoOnDisk info;
  info.version = 1;
  info.id = spec.project_id;
  info.name = spec.project_name;
  info.template_ref = spec.template_ref;
  info.created_at = created;
  // The primary flag is what open_project looks for, so reopening yields the same source path as
  // the one returned below.
  info.outputs.push_back(OutputOnDisk{"doc", "source.md", true});
  HALM_TRY_VOID(write_named(root, ".halm/project.json", project_info_to_pretty_json(info), "project.json"));
  HALM_TRY_VOID(write_named(root, "template.yaml", spec.template_yaml, "template.yaml"));
  std::optional<std::string> theirs;
  // The user's rules have to be read before the next line writes to the same path. If they cannot
  // be read or are not UTF-8, creation stops with their file untouched.
  if (had_gitignore) theirs = HALM_TRY(read_named(root, ".gitignore", ".gitignore"));
  HALM_TRY_VOID(write_named(root, ".gitignore", gitignore_text(theirs, before), ".gitignore"));
  HALM_TRY_VOID(write_named(root, "PROJECT.md", render_project_md(spec), "PROJECT.md"));
  HALM_TRY_VOID(write_named(root, "source.md", render_source_md(spec.project_name, spec.sections), "source.md"));

  ProjectStateJson state;
  state.version = 1;
  state.template_id = spec.template_id;
  state.updated_at = created;
  for (const auto& s : spec.sections) {
    SectionStateJson sec;
    sec.status = SectionStatus::Pending;
    // True from the start because render_source_md has just written a heading with this title for
    // each section.
    sec.anchor.present_in_source = true;
    sec.anchor.heading_text = s.title;
    state.sections[s.id] = std::move(sec);
  }
  RollupJson rollup;
  // With three new sections both pending and total are 3.
  rollup.pending = rollup.total = static_cast<std::uint32_t>(spec.sections.size());
  rollup.overall_status = OverallStatus::Pending;
  state.rollup = rollup;
  HALM_TRY_VOID(write_state_file(root, state));

  // Git comes after all the files, so the first commit can hold them and the ignore rules already
  // apply. The project is complete without it, so a failure here does not fail the creation.
  auto init = git_ops::init_repo(folder);
  if (!init) {
    hostlog::line(fmt::format("[projects] git init failed (continuing without versioning): {}", init.error()));
  } else {
    auto commit = git_ops::commit_all(folder, "Project created\n\nhalm-event: project.created");
    if (!commit) hostlog::line(fmt::format("[projects] initial git commit failed: {}", commit.error()));
  }

  ProjectOpenInfo out;
  // The caller gets its own spelling of the path back, not the resolved root.
  out.folder_path = std::string(folder_text);
  out.id = info.id;
  out.name = info.name;
  out.template_ref = info.template_ref;
  out.created_at = created;
  out.updated_at = created;
  out.source_path = "source.md";
  out.template_yaml = spec.template_yaml;
  // The state file is already written, so the state can be moved out here.
  out.state = std::move(state);
  return out;
}

std::expected<ProjectOpenInfo, std::string> open_project(std::string_view folder_text) {
  HALM_TRY_VOID(held_dir::refuse_nul(folder_text, "project folder path"));
  fs::path folder{std::string(folder_text)};
  auto marker = folder / ".halm" / "project.json";
  // The marker must be a regular file; a directory of that name is refused like a missing one.
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("not a Halm project: {}", folder_text));
  // The files are read relative to the folder's real place and never through a link.
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("not a Halm project: {}", folder_text));
  auto text = HALM_TRY(read_named(root, ".halm/project.json", "project.json"));
  auto info = project_info_from_json(text);
  if (!info) return std::unexpected("parse project.json: " + info.error());
  auto yaml = HALM_TRY(read_named(root, "template.yaml", "template.yaml"));
  // An error from any of these reads ends the opening, so no partly filled result is returned.
  auto state = HALM_TRY(read_state_file(root));

  ProjectOpenInfo out;
  out.folder_path = std::string(folder_text);
  out.id = info->id;
  out.name = info->name;
  out.template_ref = info->template_ref;
  out.created_at = info->created_at;
  // project.json holds only the creation time, so the time of the last change comes from the
  // state.
  out.updated_at = state.updated_at;
  // The first output flagged primary wins, then the first output, then source.md. With a.md
  // unflagged and b.md flagged the result is b.md; with neither flagged it is a.md.
  auto primary = std::find_if(info->outputs.begin(), info->outputs.end(),
                              [](const OutputOnDisk& o) { return o.primary.value_or(false); });
  if (primary != info->outputs.end()) out.source_path = primary->path;
  else if (!info->outputs.empty()) out.source_path = info->outputs.front().path;
  else out.source_path = "source.md";
  out.template_yaml = std::move(yaml);
  out.state = std::move(state);
  return out;
}

}  // namespace halm::projects
