#include "projects/state.h"

#include <array>

#include <fmt/format.h>

#include "common/try.h"
#include "projects/io.h"
#include "projects/paths.h"

namespace halm::projects {

using pj::Ctx;
using pj::Err;
using pj::Field;
using pj::J;
using pj::Node;
using pj::Policy;

namespace {

constexpr std::array<std::string_view, 9> kStatusNames = {"pending", "researching", "drafted", "validating", "ready",
                                                          "stale",   "failed",      "blocked", "disabled"};
constexpr std::array<std::string_view, 4> kOverallNames = {"pending", "partial", "ready", "blocked"};

using OnField = std::function<std::expected<void, Err>(std::size_t, const Node&)>;

std::expected<void, Err> record(const Ctx& c, const Node& n, std::string_view name, std::span<const Field> fields,
                                const OnField& on) {
  std::vector<bool> seen;
  return pj::read_struct(c, n, name, fields, on, seen);
}

std::expected<SectionAnchor, Err> read_anchor(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"presentInSource", Policy::Default},
                                {"headingText", Policy::Optional},
                                {"byteOffset", Policy::Optional}};
  SectionAnchor a;
  HALM_TRY_VOID(record(c, n, "SectionAnchor", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) a.present_in_source = HALM_TRY(pj::read_bool(c, v));
    if (i == 1) a.heading_text = HALM_TRY(pj::read_string(c, v));
    if (i == 2) a.byte_offset = HALM_TRY(pj::read_u64(c, v));
    return {};
  }));
  return a;
}

std::expected<RubricSnapshot, Err> read_rubric(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"completeness", Policy::Required},
                                {"groundedness", Policy::Required},
                                {"passesDeterministic", Policy::Required},
                                {"missing", Policy::Required}};
  RubricSnapshot r;
  HALM_TRY_VOID(record(c, n, "RubricSnapshot", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) r.completeness = HALM_TRY(pj::read_f32(c, v));
    if (i == 1) r.groundedness = HALM_TRY(pj::read_f32(c, v));
    if (i == 2) r.passes_deterministic = HALM_TRY(pj::read_bool(c, v));
    if (i == 3) r.missing = HALM_TRY(pj::read_string_list(c, v));
    return {};
  }));
  return r;
}

std::expected<SectionError, Err> read_error(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"ts", Policy::Required},
                                {"message", Policy::Required},
                                {"code", Policy::Optional},
                                {"retryable", Policy::Required}};
  SectionError e;
  HALM_TRY_VOID(record(c, n, "SectionError", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) e.ts = HALM_TRY(pj::read_i64(c, v));
    if (i == 1) e.message = HALM_TRY(pj::read_string(c, v));
    if (i == 2) e.code = HALM_TRY(pj::read_string(c, v));
    if (i == 3) e.retryable = HALM_TRY(pj::read_bool(c, v));
    return {};
  }));
  return e;
}

std::expected<RubricOverride, Err> read_rubric_override(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"completeness", Policy::Optional}, {"groundedness", Policy::Optional}};
  RubricOverride r;
  HALM_TRY_VOID(record(c, n, "RubricOverride", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) r.completeness = HALM_TRY(pj::read_f32(c, v));
    if (i == 1) r.groundedness = HALM_TRY(pj::read_f32(c, v));
    return {};
  }));
  return r;
}

std::expected<UserOverrides, Err> read_overrides(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"disabled", Policy::Default}, {"rubricOverride", Policy::Optional}};
  UserOverrides u;
  HALM_TRY_VOID(record(c, n, "UserOverrides", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) u.disabled = HALM_TRY(pj::read_bool(c, v));
    if (i == 1) u.rubric_override = HALM_TRY(read_rubric_override(c, v));
    return {};
  }));
  return u;
}

std::expected<SectionStateJson, Err> read_section(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"status", Policy::Required},         {"lastResearchedAt", Policy::Optional},
                                {"lastValidatedAt", Policy::Optional}, {"wordsAdded", Policy::Optional},
                                {"rubric", Policy::Optional},          {"anchor", Policy::Default},
                                {"sources", Policy::Default},          {"lastError", Policy::Optional},
                                {"userOverrides", Policy::OptionalDefault}};
  SectionStateJson s;
  HALM_TRY_VOID(record(c, n, "SectionStateJson", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    switch (i) {
      case 0: s.status = static_cast<SectionStatus>(HALM_TRY(pj::read_enum(c, v, kStatusNames))); break;
      case 1: s.last_researched_at = HALM_TRY(pj::read_i64(c, v)); break;
      case 2: s.last_validated_at = HALM_TRY(pj::read_i64(c, v)); break;
      case 3: s.words_added = HALM_TRY(pj::read_u32(c, v)); break;
      case 4: s.rubric = HALM_TRY(read_rubric(c, v)); break;
      case 5: s.anchor = HALM_TRY(read_anchor(c, v)); break;
      case 6: s.sources = HALM_TRY(pj::read_string_list(c, v)); break;
      case 7: s.last_error = HALM_TRY(read_error(c, v)); break;
      case 8: s.user_overrides = HALM_TRY(read_overrides(c, v)); break;
    }
    return {};
  }));
  return s;
}

std::expected<ExtraSectionJson, Err> read_extra(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"id", Policy::Required}, {"title", Policy::Required}, {"anchor", Policy::Default}};
  ExtraSectionJson x;
  HALM_TRY_VOID(record(c, n, "ExtraSectionJson", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    if (i == 0) x.id = HALM_TRY(pj::read_string(c, v));
    if (i == 1) x.title = HALM_TRY(pj::read_string(c, v));
    if (i == 2) x.anchor = HALM_TRY(read_anchor(c, v));
    return {};
  }));
  return x;
}

std::expected<RollupJson, Err> read_rollup(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"ready", Policy::Required},   {"partial", Policy::Required},
                                {"pending", Policy::Required}, {"blocked", Policy::Required},
                                {"failed", Policy::Required},  {"total", Policy::Required},
                                {"overallStatus", Policy::Required}};
  RollupJson r;
  HALM_TRY_VOID(record(c, n, "RollupJson", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    switch (i) {
      case 0: r.ready = HALM_TRY(pj::read_u32(c, v)); break;
      case 1: r.partial = HALM_TRY(pj::read_u32(c, v)); break;
      case 2: r.pending = HALM_TRY(pj::read_u32(c, v)); break;
      case 3: r.blocked = HALM_TRY(pj::read_u32(c, v)); break;
      case 4: r.failed = HALM_TRY(pj::read_u32(c, v)); break;
      case 5: r.total = HALM_TRY(pj::read_u32(c, v)); break;
      case 6: r.overall_status = static_cast<OverallStatus>(HALM_TRY(pj::read_enum(c, v, kOverallNames))); break;
    }
    return {};
  }));
  return r;
}

J anchor_j(const SectionAnchor& a) {
  J o = J::obj();
  o.add("presentInSource", J::boolean(a.present_in_source));
  if (a.heading_text) o.add("headingText", J::str(*a.heading_text));
  if (a.byte_offset) o.add("byteOffset", J::u64(*a.byte_offset));
  return o;
}

J strings_j(const std::vector<std::string>& v) {
  J a = J::arr();
  for (const auto& s : v) a.push(J::str(s));
  return a;
}

J section_j(const SectionStateJson& s) {
  J o = J::obj();
  o.add("status", J::str(kStatusNames[static_cast<std::size_t>(s.status)]));
  if (s.last_researched_at) o.add("lastResearchedAt", J::i64(*s.last_researched_at));
  if (s.last_validated_at) o.add("lastValidatedAt", J::i64(*s.last_validated_at));
  if (s.words_added) o.add("wordsAdded", J::u64(*s.words_added));
  if (s.rubric) {
    J r = J::obj();
    r.add("completeness", J::f32(s.rubric->completeness));
    r.add("groundedness", J::f32(s.rubric->groundedness));
    r.add("passesDeterministic", J::boolean(s.rubric->passes_deterministic));
    r.add("missing", strings_j(s.rubric->missing));
    o.add("rubric", std::move(r));
  }
  o.add("anchor", anchor_j(s.anchor));
  if (!s.sources.empty()) o.add("sources", strings_j(s.sources));
  if (s.last_error) {
    J e = J::obj();
    e.add("ts", J::i64(s.last_error->ts));
    e.add("message", J::str(s.last_error->message));
    if (s.last_error->code) e.add("code", J::str(*s.last_error->code));
    e.add("retryable", J::boolean(s.last_error->retryable));
    o.add("lastError", std::move(e));
  }
  if (s.user_overrides) {
    J u = J::obj();
    u.add("disabled", J::boolean(s.user_overrides->disabled));
    if (s.user_overrides->rubric_override) {
      J r = J::obj();
      if (s.user_overrides->rubric_override->completeness)
        r.add("completeness", J::f32(*s.user_overrides->rubric_override->completeness));
      if (s.user_overrides->rubric_override->groundedness)
        r.add("groundedness", J::f32(*s.user_overrides->rubric_override->groundedness));
      u.add("rubricOverride", std::move(r));
    }
    o.add("userOverrides", std::move(u));
  } else {
    o.add("userOverrides", J::null());
  }
  return o;
}

}  // namespace

std::expected<ProjectStateJson, Err> read_project_state(const Ctx& c, const Node& n) {
  static constexpr Field f[] = {{"version", Policy::Required},  {"templateId", Policy::Required},
                                {"updatedAt", Policy::Required}, {"sections", Policy::Required},
                                {"extras", Policy::Default},     {"context", Policy::Default},
                                {"memory", Policy::Default},     {"rollup", Policy::OptionalDefault}};
  ProjectStateJson s;
  HALM_TRY_VOID(record(c, n, "ProjectStateJson", f, [&](std::size_t i, const Node& v) -> std::expected<void, Err> {
    switch (i) {
      case 0: s.version = HALM_TRY(pj::read_u32(c, v)); break;
      case 1: s.template_id = HALM_TRY(pj::read_string(c, v)); break;
      case 2: s.updated_at = HALM_TRY(pj::read_i64(c, v)); break;
      case 3:
        if (v.kind != Node::Object) return std::unexpected(pj::invalid_type(c, v, "a map"));
        for (const auto& [id, sec] : v.members) s.sections[id] = HALM_TRY(read_section(c, sec));
        break;
      case 4:
        if (v.kind != Node::Array) return std::unexpected(pj::invalid_type(c, v, "a sequence"));
        for (const auto& e : v.items) s.extras.push_back(HALM_TRY(read_extra(c, e)));
        break;
      case 5: s.context = HALM_TRY(pj::read_string_list(c, v)); break;
      case 6: s.memory = HALM_TRY(pj::read_string_list(c, v)); break;
      case 7: s.rollup = HALM_TRY(read_rollup(c, v)); break;
    }
    return {};
  }));
  return s;
}

std::expected<ProjectStateJson, std::string> project_state_from_json(std::string_view text) {
  auto node = pj::parse(text);
  if (!node) return std::unexpected(pj::render(node.error(), text));
  Ctx c{text, false};
  auto s = read_project_state(c, *node);
  if (!s) return std::unexpected(pj::render(s.error(), text));
  return std::move(*s);
}

std::expected<ProjectStateJson, std::string> project_state_from_value(const wire::Value& v) {
  Ctx c{{}, true};
  auto s = read_project_state(c, pj::from_value(v));
  if (!s) return std::unexpected(s.error().msg);
  return std::move(*s);
}

J project_state_j(const ProjectStateJson& s) {
  J o = J::obj();
  o.add("version", J::u64(s.version));
  o.add("templateId", J::str(s.template_id));
  o.add("updatedAt", J::i64(s.updated_at));
  J secs = J::obj();
  for (const auto& [id, sec] : s.sections) secs.add(id, section_j(sec));
  o.add("sections", std::move(secs));
  J extras = J::arr();
  for (const auto& x : s.extras) {
    J e = J::obj();
    e.add("id", J::str(x.id));
    e.add("title", J::str(x.title));
    e.add("anchor", anchor_j(x.anchor));
    extras.push(std::move(e));
  }
  o.add("extras", std::move(extras));
  o.add("context", strings_j(s.context));
  o.add("memory", strings_j(s.memory));
  if (s.rollup) {
    J r = J::obj();
    r.add("ready", J::u64(s.rollup->ready));
    r.add("partial", J::u64(s.rollup->partial));
    r.add("pending", J::u64(s.rollup->pending));
    r.add("blocked", J::u64(s.rollup->blocked));
    r.add("failed", J::u64(s.rollup->failed));
    r.add("total", J::u64(s.rollup->total));
    r.add("overallStatus", J::str(kOverallNames[static_cast<std::size_t>(s.rollup->overall_status)]));
    o.add("rollup", std::move(r));
  } else {
    o.add("rollup", J::null());
  }
  return o;
}

std::string project_state_to_pretty_json(const ProjectStateJson& s) { return pj::pretty(project_state_j(s)); }
std::string project_state_to_json(const ProjectStateJson& s) { return pj::compact(project_state_j(s)); }

ProjectStateJson fresh_state() {
  ProjectStateJson s;
  s.version = 1;
  s.updated_at = now_ms();
  return s;
}

std::expected<ProjectStateJson, std::string> read_state_file(const std::filesystem::path& folder) {
  auto path = folder / ".halm" / "state.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fresh_state();
  auto text = read_file_text(path);
  if (!text) return std::unexpected("read state.json: " + text.error());
  auto s = project_state_from_json(*text);
  if (!s) return std::unexpected("parse state.json: " + s.error());
  return s;
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& folder, const ProjectStateJson& s) {
  auto path = folder / ".halm" / "state.json";
  ProjectStateJson copy = s;
  copy.updated_at = now_ms();
  auto w = write_project_file_atomic(path, project_state_to_pretty_json(copy));
  if (!w) return std::unexpected("write state.json: " + os_error_text(w.error()));
  return {};
}

}  // namespace halm::projects
