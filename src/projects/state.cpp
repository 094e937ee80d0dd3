/*
 * Converts a project's state between JSON and ProjectStateJson, and keeps it in ".halm/state.json"
 * inside the project folder. Reading goes through one description of the fields, state_kind,
 * whether the input is text or an already parsed value. Writing is coded separately in
 * write_project_state, which the indented and the compact form share, so the two sides must agree
 * on keys and on what may be absent. Loading a project with no state file gives a fresh state, and
 * saving stamps the time of writing.
 */
#include "projects/state.h"

#include <cmath>

#include "common/os_io.h"
#include "common/record.h"
#include "common/text.h"
#include "projects/io.h"
#include "projects/paths.h"

namespace halm::projects {

namespace {

using wire::In;
using wire::Kind;
using wire::ObjectWriter;
using wire::ReadCtx;
using wire::ReadResult;
using wire::RecordSpec;

constexpr std::string_view kStateFile = ".halm/state.json";

// write_section indexes this list by the numeric value of SectionStatus, so its order must follow
// the enum, and a new status needs its name at the matching place.
const std::vector<std::string> kStatusNames = {"pending", "researching", "drafted", "validating", "ready",
                                               "stale",   "failed",      "blocked", "disabled"};
// Indexed by OverallStatus in write_project_state, under the same rule as kStatusNames.
const std::vector<std::string> kOverallNames = {"pending", "partial", "ready", "blocked"};

// A score beyond the float32 range would be written as null, and the file
// could no longer be read: refuse it when it comes in.
Kind<float> finite_f32() {
  Kind<float> k = wire::f32();
  // The capture copies the old reader before k.read is replaced, so the new reader wraps it and
  // does not call itself.
  k.read = [inner = k.read](In in, const ReadCtx& ctx) -> ReadResult<float> {
    auto f = inner(in, ctx);
    // An error from the inner reader passes through as it is; only a value that was read but is
    // infinite or NaN becomes an error here.
    if (f && !std::isfinite(*f)) return std::unexpected(wire::detail::invalid_value(in, ctx, "f32"));
    return f;
  };
  return k;
}

// Describes the anchors of both sections and extras. write_anchor is its counterpart and must use
// the same keys.
Kind<SectionAnchor> anchor_kind() {
  using A = SectionAnchor;
  return wire::record(RecordSpec<A>("SectionAnchor")
                          .defaulted("presentInSource", &A::present_in_source, wire::boolean())
                          .optional("headingText", &A::heading_text, wire::text())
                          .optional("byteOffset", &A::byte_offset, wire::u64()));
}

// The rubric and the user's override of it both read their scores through finite_f32, so neither
// can bring in a number the writer could not store.
Kind<SectionStateJson> section_kind() {
  using R = RubricSnapshot;
  auto rubric = RecordSpec<R>("RubricSnapshot")
                    .required("completeness", &R::completeness, finite_f32())
                    .required("groundedness", &R::groundedness, finite_f32())
                    .required("passesDeterministic", &R::passes_deterministic, wire::boolean())
                    .required("missing", &R::missing, wire::list(wire::text()));
  using E = SectionError;
  auto error = RecordSpec<E>("SectionError")
                   .required("ts", &E::ts, wire::i64())
                   .required("message", &E::message, wire::text())
                   .optional("code", &E::code, wire::text())
                   .required("retryable", &E::retryable, wire::boolean());
  using O = RubricOverride;
  auto rubric_override = RecordSpec<O>("RubricOverride")
                             .optional("completeness", &O::completeness, finite_f32())
                             .optional("groundedness", &O::groundedness, finite_f32());
  using U = UserOverrides;
  auto overrides = RecordSpec<U>("UserOverrides")
                       .defaulted("disabled", &U::disabled, wire::boolean())
                       .optional("rubricOverride", &U::rubric_override, wire::record(rubric_override));
  using S = SectionStateJson;
  // For a section stored as a sequence the order of these calls decides which value goes where. A
  // field inserted in the middle would shift the ones after it into the wrong members.
  return wire::record(
      RecordSpec<S>("SectionStateJson")
          .required("status", &S::status, wire::unit_enum<SectionStatus>(kStatusNames))
          .optional("lastResearchedAt", &S::last_researched_at, wire::i64())
          .optional("lastValidatedAt", &S::last_validated_at, wire::i64())
          .optional("wordsAdded", &S::words_added, wire::u32())
          .optional("rubric", &S::rubric, wire::record(rubric))
          .defaulted("anchor", &S::anchor, anchor_kind())
          .defaulted("sources", &S::sources, wire::list(wire::text()))
          .optional("lastError", &S::last_error, wire::record(error))
          .defaulted("userOverrides", &S::user_overrides, wire::optional(wire::record(overrides)))
          // last, so a section written as a sequence before pieces were kept still reads
          .defaulted("artifacts", &S::artifacts, wire::list(wire::text())));
}

// Built on the first call and kept for the life of the program, so the reference stays valid. That
// call needs this file's name lists to be initialised, so it must not come from the initialiser of
// a global in another file.
const Kind<ProjectStateJson>& state_kind() {
  static const Kind<ProjectStateJson> kind = [] {
    using X = ExtraSectionJson;
    auto extra = RecordSpec<X>("ExtraSectionJson")
                     .required("id", &X::id, wire::text())
                     .required("title", &X::title, wire::text())
                     .defaulted("anchor", &X::anchor, anchor_kind());
    using R = RollupJson;
    auto rollup = RecordSpec<R>("RollupJson")
                      .required("ready", &R::ready, wire::u32())
                      .required("partial", &R::partial, wire::u32())
                      .required("pending", &R::pending, wire::u32())
                      .required("blocked", &R::blocked, wire::u32())
                      .required("failed", &R::failed, wire::u32())
                      .required("total", &R::total, wire::u32())
                      .required("overallStatus", &R::overall_status, wire::unit_enum<OverallStatus>(kOverallNames));
    using P = ProjectStateJson;
    return wire::record(RecordSpec<P>("ProjectStateJson")
                            .required("version", &P::version, wire::u32())
                            .required("templateId", &P::template_id, wire::text())
                            .required("updatedAt", &P::updated_at, wire::i64())
                            .required("sections", &P::sections, wire::map(section_kind()))
                            .defaulted("extras", &P::extras, wire::list(wire::record(extra)))
                            .defaulted("context", &P::context, wire::list(wire::text()))
                            .defaulted("memory", &P::memory, wire::list(wire::text()))
                            .defaulted("rollup", &P::rollup, wire::optional(wire::record(rollup))));
  }();
  return kind;
}

void write_anchor(ObjectWriter o, const SectionAnchor& a) {
  o.field("presentInSource", a.present_in_source);
  o.field_if("headingText", a.heading_text);
  o.field_if("byteOffset", a.byte_offset);
}

// Writes the keys in the order section_kind declares them. Unset optional fields and empty sources
// or artifacts are left out, while unset userOverrides are written as null; section_kind has to
// accept each of these forms.
void write_section(ObjectWriter o, const SectionStateJson& s) {
  o.field("status", kStatusNames[static_cast<std::size_t>(s.status)]);
  o.field_if("lastResearchedAt", s.last_researched_at);
  o.field_if("lastValidatedAt", s.last_validated_at);
  o.field_if("wordsAdded", s.words_added);
  if (s.rubric) {
    auto r = o.object("rubric");
    r.field("completeness", s.rubric->completeness);
    r.field("groundedness", s.rubric->groundedness);
    r.field("passesDeterministic", s.rubric->passes_deterministic);
    r.array("missing").items(s.rubric->missing);
  }
  write_anchor(o.object("anchor"), s.anchor);
  if (!s.sources.empty()) o.array("sources").items(s.sources);
  if (s.last_error) {
    auto e = o.object("lastError");
    e.field("ts", s.last_error->ts);
    e.field("message", s.last_error->message);
    e.field_if("code", s.last_error->code);
    e.field("retryable", s.last_error->retryable);
  }
  if (s.user_overrides) {
    auto u = o.object("userOverrides");
    u.field("disabled", s.user_overrides->disabled);
    if (const auto& ro = s.user_overrides->rubric_override) {
      auto r = u.object("rubricOverride");
      r.field_if("completeness", ro->completeness);
      r.field_if("groundedness", ro->groundedness);
    }
  } else {
    o.field_null("userOverrides");
  }
  if (!s.artifacts.empty()) o.array("artifacts").items(s.artifacts);
}

std::string state_text(const ProjectStateJson& s, wire::Layout layout) {
  return wire::json_object([&](ObjectWriter& w) { write_project_state(w, s); }, layout);
}

}  // namespace

// Counterpart of state_kind: a field added to only one of them would not survive a save and a
// load. Unlike the lists inside a section, extras, context and memory are written even when empty.
void write_project_state(ObjectWriter& w, const ProjectStateJson& s) {
  w.field("version", s.version);
  w.field("templateId", s.template_id);
  w.field("updatedAt", s.updated_at);
  {
    auto secs = w.object("sections");
    for (const auto& [id, sec] : s.sections) write_section(secs.object(id), sec);
  }
  {
    auto extras = w.array("extras");
    for (const auto& x : s.extras) {
      auto e = extras.object();
      e.field("id", x.id);
      e.field("title", x.title);
      write_anchor(e.object("anchor"), x.anchor);
    }
  }
  w.array("context").items(s.context);
  w.array("memory").items(s.memory);
  if (s.rollup) {
    auto r = w.object("rollup");
    r.field("ready", s.rollup->ready);
    r.field("partial", s.rollup->partial);
    r.field("pending", s.rollup->pending);
    r.field("blocked", s.rollup->blocked);
    r.field("failed", s.rollup->failed);
    r.field("total", s.rollup->total);
    r.field("overallStatus", kOverallNames[static_cast<std::size_t>(s.rollup->overall_status)]);
  } else {
    // An absent rollup is written as null instead of being left out, which is why state_kind wraps
    // the record in wire::optional.
    w.field_null("rollup");
  }
}

std::expected<ProjectStateJson, std::string> project_state_from_json(std::string_view text) {
  return wire::read_text(state_kind(), text);
}

// Reads a value that is already parsed, under the same field rules as the text form, with members
// matched by key.
std::expected<ProjectStateJson, std::string> project_state_from_value(const wire::Value& v) {
  return wire::read_value(state_kind(), v, wire::Members::ByKey);
}

// write_state_file stores this indented form; the compact one below has the same content.
std::string project_state_to_pretty_json(const ProjectStateJson& s) { return state_text(s, wire::Layout::Pretty); }
std::string project_state_to_json(const ProjectStateJson& s) { return state_text(s, wire::Layout::Compact); }

// Stands in for a project with no state on disk. Nothing is written here, so until a state is
// saved each read_state_file call makes a new one, with the time of that call in updated_at.
ProjectStateJson fresh_state() {
  ProjectStateJson s;
  s.version = 1;
  s.updated_at = now_ms();
  return s;
}

// Reads the bytes, checks that they are UTF-8 and parses them, and the error text tells which step
// failed. A regular file with damaged content is an error, not a fresh state, so a caller does not
// take it for a new project and save over it.
std::expected<ProjectStateJson, std::string> read_state_file(const std::filesystem::path& folder) {
  auto bytes = read_in_project(folder, kStateFile);
  // No regular file there (a folder, a pipe) reads as no state; a link is refused.
  if (!bytes && (bytes.error().missing() || bytes.error().io == std::errc::is_a_directory ||
                 bytes.error().io == held_dir::make_error_code(held_dir::HeldError::not_regular)))
    return fresh_state();
  if (!bytes) return std::unexpected(bytes.error().text("read", "state.json"));
  if (!text::validate_utf8(*bytes)) return std::unexpected(std::string("read state.json: ") + std::string(os_io::kNotUtf8));
  auto s = project_state_from_json(*bytes);
  if (!s) return std::unexpected("parse state.json: " + s.error());
  return s;
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& folder, const ProjectStateJson& s) {
  // The stamp goes on a copy: the file gets the time of writing, while the caller's s keeps its
  // old updated_at. Code that needs the stored time has to read the file back.
  ProjectStateJson copy = s;
  copy.updated_at = now_ms();
  auto w = write_in_project(folder, kStateFile, project_state_to_pretty_json(copy));
  if (!w) return std::unexpected(w.error().text("write", "state.json"));
  return {};
}

}  // namespace halm::projects
