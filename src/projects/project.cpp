#include "projects/project.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/text.h"
#include "common/try.h"
#include "projects/git_ops.h"
#include "projects/io.h"
#include "projects/paths.h"

namespace halm::projects {

using pj::Ctx;
using pj::Err;
using pj::Field;
using pj::J;
using pj::Node;
using pj::Policy;

namespace fs = std::filesystem;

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

using OnField = std::function<std::expected<void, Err>(std::size_t, const Node&)>;

std::expected<void, Err> record(const Ctx& c, const Node& n, std::string_view name, std::span<const Field> fields,
                                const OnField& on) {
  std::vector<bool> seen;
  return pj::read_struct(c, n, name, fields, on, seen);
}

std::expected<SectionInfo, Err> read_section_info(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"id", Policy::Required}, {"title", Policy::Required}, {"order", Policy::Required}};
  SectionInfo s;
  HALM_TRY_VOID(record(c, n, "SectionInfo", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) s.id = HALM_TRY(pj::read_string(c, v));
    if (i == 1) s.title = HALM_TRY(pj::read_string(c, v));
    if (i == 2) s.order = HALM_TRY(pj::read_u32(c, v));
    return {};
  }));
  return s;
}

std::expected<OutputOnDisk, Err> read_output(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {
      {"kind", Policy::Required}, {"path", Policy::Required}, {"primary", Policy::OptionalDefault}};
  OutputOnDisk o;
  HALM_TRY_VOID(record(c, n, "OutputOnDisk", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) o.kind = HALM_TRY(pj::read_string(c, v));
    if (i == 1) o.path = HALM_TRY(pj::read_string(c, v));
    if (i == 2) o.primary = HALM_TRY(pj::read_bool(c, v));
    return {};
  }));
  return o;
}

std::expected<ProjectInfoOnDisk, Err> read_info(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"version", Policy::Required},   {"id", Policy::Required},
                                {"name", Policy::Required},      {"templateRef", Policy::Required},
                                {"createdAt", Policy::Required}, {"outputs", Policy::Required},
                                {"structure", Policy::OptionalDefault},
                                {"metadata", Policy::OptionalDefault},
                                {"zanu", Policy::OptionalDefault}};
  ProjectInfoOnDisk p;
  HALM_TRY_VOID(record(c, n, "ProjectInfoOnDisk", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    switch (i) {
      case 0: p.version = HALM_TRY(pj::read_u32(c, v)); break;
      case 1: p.id = HALM_TRY(pj::read_string(c, v)); break;
      case 2: p.name = HALM_TRY(pj::read_string(c, v)); break;
      case 3: p.template_ref = HALM_TRY(pj::read_string(c, v)); break;
      case 4: p.created_at = HALM_TRY(pj::read_i64(c, v)); break;
      case 5:
        if (v.kind != Node::Array) return std::unexpected(pj::invalid_type(c, v, "a sequence"));
        for (const auto& e : v.items) p.outputs.push_back(HALM_TRY(read_output(c, e)));
        break;
      case 7:
        // Kept by the page, unused here; only its shape is checked.
        if (v.kind != Node::Object) return std::unexpected(pj::invalid_type(c, v, "a map"));
        for (const auto& [k, val] : v.members) HALM_TRY(pj::read_string(c, val));
        break;
      default: break;  // any JSON value
    }
    return {};
  }));
  return p;
}

std::expected<BootstrapSpec, Err> read_spec(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"templateId", Policy::Required},  {"templateYaml", Policy::Required},
                                {"projectName", Policy::Required}, {"projectId", Policy::Required},
                                {"templateRef", Policy::Required}, {"sections", Policy::Required},
                                {"brief", Policy::OptionalDefault}, {"modules", Policy::OptionalDefault},
                                {"instructions", Policy::OptionalDefault}};
  BootstrapSpec s;
  HALM_TRY_VOID(record(c, n, "BootstrapSpec", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    switch (i) {
      case 0: s.template_id = HALM_TRY(pj::read_string(c, v)); break;
      case 1: s.template_yaml = HALM_TRY(pj::read_string(c, v)); break;
      case 2: s.project_name = HALM_TRY(pj::read_string(c, v)); break;
      case 3: s.project_id = HALM_TRY(pj::read_string(c, v)); break;
      case 4: s.template_ref = HALM_TRY(pj::read_string(c, v)); break;
      case 5:
        if (v.kind != Node::Array) return std::unexpected(pj::invalid_type(c, v, "a sequence"));
        for (const auto& e : v.items) s.sections.push_back(HALM_TRY(read_section_info(c, e)));
        break;
      case 6: s.brief = HALM_TRY(pj::read_string(c, v)); break;
      case 7: s.modules = HALM_TRY(pj::read_string(c, v)); break;
      case 8: s.instructions = HALM_TRY(pj::read_string(c, v)); break;
    }
    return {};
  }));
  return s;
}

bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::expected<void, std::string> write_named(const fs::path& p, std::string_view bytes, std::string_view name) {
  auto w = write_project_file_atomic(p, bytes);
  if (!w) return std::unexpected(fmt::format("write {}: {}", name, os_error_text(w.error())));
  return {};
}

}  // namespace

std::expected<BootstrapSpec, std::string> bootstrap_spec_from_value(const wire::Value& v) {
  Ctx c{{}, true};
  auto s = read_spec(c, pj::from_value(v));
  if (!s) return std::unexpected(s.error().msg);
  return std::move(*s);
}

std::expected<ProjectInfoOnDisk, std::string> project_info_from_json(std::string_view text) {
  auto node = pj::parse(text);
  if (!node) return std::unexpected(pj::render(node.error(), text));
  Ctx c{text, false};
  auto p = read_info(c, *node);
  if (!p) return std::unexpected(pj::render(p.error(), text));
  return std::move(*p);
}

std::string project_info_to_pretty_json(const ProjectInfoOnDisk& p) {
  J o = J::obj();
  o.add("version", J::u64(p.version));
  o.add("id", J::str(p.id));
  o.add("name", J::str(p.name));
  o.add("templateRef", J::str(p.template_ref));
  o.add("createdAt", J::i64(p.created_at));
  J outs = J::arr();
  for (const auto& out : p.outputs) {
    J e = J::obj();
    e.add("kind", J::str(out.kind));
    e.add("path", J::str(out.path));
    if (out.primary) e.add("primary", J::boolean(*out.primary));
    outs.push(std::move(e));
  }
  o.add("outputs", std::move(outs));
  return pj::pretty(o);
}

std::string project_open_info_to_json(const ProjectOpenInfo& info) {
  J o = J::obj();
  o.add("folderPath", J::str(info.folder_path));
  o.add("id", J::str(info.id));
  o.add("name", J::str(info.name));
  o.add("templateRef", J::str(info.template_ref));
  o.add("createdAt", J::i64(info.created_at));
  o.add("updatedAt", J::i64(info.updated_at));
  o.add("sourcePath", J::str(info.source_path));
  o.add("templateYaml", J::str(info.template_yaml));
  o.add("state", project_state_j(info.state));
  return pj::compact(o);
}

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
  std::vector<const SectionInfo*> sorted;
  for (const auto& s : sections) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order < b->order; });
  std::string out = fmt::format("# {}\n\n", project_name);
  for (const auto* s : sorted)
    out += fmt::format("<!-- halm:section={} -->\n## {}\n\n_pending \xE2\x80\x94 click Research to fill_\n\n", s->id,
                       s->title);
  return out;
}

std::expected<ProjectOpenInfo, std::string> create_project(std::string_view folder_text, const BootstrapSpec& spec) {
  fs::path folder{std::string(folder_text)};
  if (exists_followed(folder / ".halm"))
    return std::unexpected(fmt::format("already a Halm project: {}", folder_text));
  std::error_code ec;
  if (!exists_followed(folder)) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("mkdir: {}", os_error_text(ec)));
  } else {
    fs::directory_iterator it(folder, ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().native();
        if (!name.empty() && name[0] != '.')
          return std::unexpected(fmt::format("folder must be empty: {}", folder_text));
      }
    }
  }
  ec.clear();
  fs::create_directories(folder / ".halm", ec);
  if (ec) return std::unexpected(fmt::format("mkdir .halm: {}", os_error_text(ec)));
  for (const char* sub : {"context", "memory", "research", "outputs", "attachments"}) {
    ec.clear();
    fs::create_directory(folder / sub, ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", sub, os_error_text(ec)));
  }
  std::int64_t created = now_ms();

  ProjectInfoOnDisk info;
  info.version = 1;
  info.id = spec.project_id;
  info.name = spec.project_name;
  info.template_ref = spec.template_ref;
  info.created_at = created;
  info.outputs.push_back(OutputOnDisk{"doc", "source.md", true});
  HALM_TRY_VOID(write_named(folder / ".halm" / "project.json", project_info_to_pretty_json(info), "project.json"));
  HALM_TRY_VOID(write_named(folder / "template.yaml", spec.template_yaml, "template.yaml"));
  HALM_TRY_VOID(write_named(folder / ".gitignore", kProjectGitignore, ".gitignore"));
  HALM_TRY_VOID(write_named(folder / "PROJECT.md", render_project_md(spec), "PROJECT.md"));
  HALM_TRY_VOID(write_named(folder / "source.md", render_source_md(spec.project_name, spec.sections), "source.md"));

  ProjectStateJson state;
  state.version = 1;
  state.template_id = spec.template_id;
  state.updated_at = created;
  for (const auto& s : spec.sections) {
    SectionStateJson sec;
    sec.status = SectionStatus::Pending;
    sec.anchor.present_in_source = true;
    sec.anchor.heading_text = s.title;
    state.sections[s.id] = std::move(sec);
  }
  RollupJson rollup;
  rollup.pending = rollup.total = static_cast<std::uint32_t>(spec.sections.size());
  rollup.overall_status = OverallStatus::Pending;
  state.rollup = rollup;
  HALM_TRY_VOID(write_state_file(folder, state));

  auto init = git_ops::init_repo(folder);
  if (!init) {
    hostlog::line(fmt::format("[projects] git init failed (continuing without versioning): {}", init.error()));
  } else {
    auto commit = git_ops::commit_all(folder, "Project created\n\nhalm-event: project.created");
    if (!commit) hostlog::line(fmt::format("[projects] initial git commit failed: {}", commit.error()));
  }

  ProjectOpenInfo out;
  out.folder_path = std::string(folder_text);
  out.id = info.id;
  out.name = info.name;
  out.template_ref = info.template_ref;
  out.created_at = created;
  out.updated_at = created;
  out.source_path = "source.md";
  out.template_yaml = spec.template_yaml;
  out.state = std::move(state);
  return out;
}

std::expected<ProjectOpenInfo, std::string> open_project(std::string_view folder_text) {
  fs::path folder{std::string(folder_text)};
  auto marker = folder / ".halm" / "project.json";
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("not a Halm project: {}", folder_text));
  auto text = read_file_text(marker);
  if (!text) return std::unexpected("read project.json: " + text.error());
  auto info = project_info_from_json(*text);
  if (!info) return std::unexpected("parse project.json: " + info.error());
  auto yaml = read_file_text(folder / "template.yaml");
  if (!yaml) return std::unexpected("read template.yaml: " + yaml.error());
  auto state = HALM_TRY(read_state_file(folder));

  ProjectOpenInfo out;
  out.folder_path = std::string(folder_text);
  out.id = info->id;
  out.name = info->name;
  out.template_ref = info->template_ref;
  out.created_at = info->created_at;
  out.updated_at = state.updated_at;
  auto primary = std::find_if(info->outputs.begin(), info->outputs.end(),
                              [](const OutputOnDisk& o) { return o.primary.value_or(false); });
  if (primary != info->outputs.end()) out.source_path = primary->path;
  else if (!info->outputs.empty()) out.source_path = info->outputs.front().path;
  else out.source_path = "source.md";
  out.template_yaml = std::move(*yaml);
  out.state = std::move(state);
  return out;
}

}  // namespace halm::projects
