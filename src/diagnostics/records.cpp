/*
 * Ties the diagnostics records to their two outside forms, JSON and database rows. Record specs
 * name the JSON keys of incoming or nested records and which of them must be present; row specs
 * pair columns with members, and the queries in this module take their select lists from them. The
 * JSON writers are separate, handwritten code, so a new field has to be added to the spec and to
 * the writer. Shared specs are built once, on first call, and handed out by reference.
 */
#include "diagnostics/records.h"

#include "common/json_writer.h"

namespace halm::diagnostics::bug_report {

// Only class and message must be present. An absent build_sha is filled in by ingest_exception,
// and an absent stack leaves the last part of the signature empty.
const wire::RecordSpec<ExceptionIngest>& exception_ingest_spec() {
  // A function-local static is built on first use and thread-safely, so callers may share the
  // reference for the life of the process.
  static const wire::RecordSpec<ExceptionIngest> spec =
      wire::RecordSpec<ExceptionIngest>("ExceptionIngest")
          .required("class", &ExceptionIngest::cls, wire::text())
          .required("message", &ExceptionIngest::message, wire::text())
          .optional("stack", &ExceptionIngest::stack, wire::text())
          .optional("build_sha", &ExceptionIngest::build_sha, wire::text());
  return spec;
}

// kSelectRecent calls this while global constants are being initialised; a spec held in a global
// of this file might not exist yet at that point. A name changed here also changes the SQL, so it
// must match a column of exception_events.
const sql::RowSpec<ExceptionSummary>& exception_summary_row() {
  static const sql::RowSpec<ExceptionSummary> spec = sql::RowSpec<ExceptionSummary>()
                                                         .col("class", &ExceptionSummary::cls)
                                                         .col("message", &ExceptionSummary::message)
                                                         .col("count", &ExceptionSummary::count)
                                                         .col("last_seen", &ExceptionSummary::last_seen);
  return spec;
}

// Uses the same four names as exception_summary_row, but nothing links the two: a column added
// there does not show up here by itself.
std::string exception_summary_json(const ExceptionSummary& s) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("class", s.cls).field("message", s.message).field("count", s.count).field("last_seen", s.last_seen);
  });
}

// The wider view of an exception_events row, with its id, signature, stack and build. The table's
// reported_to_outbox column is not mapped, so code using this spec does not see it.
const sql::RowSpec<ExceptionRow>& exception_row() {
  static const sql::RowSpec<ExceptionRow> spec = sql::RowSpec<ExceptionRow>()
                                                     .col("id", &ExceptionRow::id)
                                                     .col("signature_hash", &ExceptionRow::signature_hash)
                                                     .col("class", &ExceptionRow::cls)
                                                     .col("message", &ExceptionRow::message)
                                                     .col("first_stack", &ExceptionRow::first_stack)
                                                     .col("first_seen", &ExceptionRow::first_seen)
                                                     .col("last_seen", &ExceptionRow::last_seen)
                                                     .col("count", &ExceptionRow::count)
                                                     .col("build_sha", &ExceptionRow::build_sha);
  return spec;
}

namespace {

// Returned by value because its one user, the payload spec, builds it a single time inside its own
// static. released_at is the only optional key, so a version without a release time is still
// accepted.
wire::RecordSpec<VersionInfo> version_info_spec() {
  return wire::RecordSpec<VersionInfo>("VersionInfo")
      .required("build_sha", &VersionInfo::build_sha, wire::text())
      .optional("released_at", &VersionInfo::released_at, wire::text())
      .required("channel", &VersionInfo::channel, wire::text());
}

wire::RecordSpec<HostInfo> host_info_spec() {
  return wire::RecordSpec<HostInfo>("HostInfo")
      .required("os", &HostInfo::os, wire::text())
      .required("os_version", &HostInfo::os_version, wire::text())
      .required("arch", &HostInfo::arch, wire::text())
      .required("ram_gb", &HostInfo::ram_gb, wire::u64())
      .required("disk_free_gb", &HostInfo::disk_free_gb, wire::u64())
      .required("host_id", &HostInfo::host_id, wire::text());
}

// The stack is the only optional part. signature_hash must be present because enqueue uses it as
// the unique key of the outbox row; the times and the count are signed, unlike the host sizes.
wire::RecordSpec<ExceptionContext> exception_context_spec() {
  return wire::RecordSpec<ExceptionContext>("ExceptionContext")
      .required("class", &ExceptionContext::cls, wire::text())
      .required("message", &ExceptionContext::message, wire::text())
      .required("first_seen", &ExceptionContext::first_seen, wire::i64())
      .required("last_seen", &ExceptionContext::last_seen, wire::i64())
      .required("count", &ExceptionContext::count, wire::i64())
      .optional("first_stack", &ExceptionContext::first_stack, wire::text())
      .required("signature_hash", &ExceptionContext::signature_hash, wire::text());
}

}  // namespace

// Nests the three specs above, so a required key missing inside host or exception concerns the
// whole payload. telemetry may be any JSON value, and severity and trigger are declared as plain
// text with no list of permitted words. A key renamed here must be renamed in payload_json too, or
// written payloads no longer match the spec.
const wire::RecordSpec<BugReportPayload>& bug_report_payload_spec() {
  static const wire::RecordSpec<BugReportPayload> spec =
      wire::RecordSpec<BugReportPayload>("BugReportPayload")
          .required("version", &BugReportPayload::version, wire::record(version_info_spec()))
          .required("host", &BugReportPayload::host, wire::record(host_info_spec()))
          .required("exception", &BugReportPayload::exception, wire::record(exception_context_spec()))
          .required("telemetry", &BugReportPayload::telemetry, wire::any_json())
          .required("narrative", &BugReportPayload::narrative, wire::text())
          .required("severity", &BugReportPayload::severity, wire::text())
          .required("trigger", &BugReportPayload::trigger, wire::text());
  return spec;
}

// Kept apart from payload_json so that the host object has one writer, whether it stands alone or
// sits inside a report.
std::string host_info_json(const HostInfo& h) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("os", h.os)
        .field("os_version", h.os_version)
        .field("arch", h.arch)
        .field("ram_gb", h.ram_gb)
        .field("disk_free_gb", h.disk_free_gb)
        .field("host_id", h.host_id);
  });
}

// enqueue stores this text as the row's payload_json, so a change to the shape affects only
// reports written afterwards; rows already queued keep the old one until they are replaced or
// removed.
std::string payload_json(const BugReportPayload& p) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    {
      // The braces end the life of v before o writes its next key, so the nested object is
      // finished first. The exception block below does the same with e.
      auto v = o.object("version");
      v.field("build_sha", p.version.build_sha)
          .field("released_at", p.version.released_at)
          .field("channel", p.version.channel);
    }
    // The host is already JSON text; field_raw puts it in as an object, where field would write it
    // as a quoted string.
    o.field_raw("host", host_info_json(p.host));
    {
      auto e = o.object("exception");
      e.field("class", p.exception.cls)
          .field("message", p.exception.message)
          .field("first_seen", p.exception.first_seen)
          .field("last_seen", p.exception.last_seen)
          .field("count", p.exception.count)
          .field("first_stack", p.exception.first_stack)
          .field("signature_hash", p.exception.signature_hash);
    }
    // Sorted keys make the text independent of the order in which the telemetry was put together:
    // {"b":1,"a":2} is written as {"a":2,"b":1}.
    o.field_raw("telemetry", wire::write_compact_sorted(p.telemetry))
        .field("narrative", p.narrative)
        .field("severity", p.severity)
        .field("trigger", p.trigger);
  });
}

// Leaves out payload_json, so listing the outbox does not load up to 1000 report bodies.
// kSelectList is built from this spec during static initialisation, which again calls for the
// function-local static.
const sql::RowSpec<OutboxRow>& outbox_row() {
  static const sql::RowSpec<OutboxRow> spec = sql::RowSpec<OutboxRow>()
                                                  .col("id", &OutboxRow::id)
                                                  .col("signature_hash", &OutboxRow::signature_hash)
                                                  .col("status", &OutboxRow::status)
                                                  .col("attempts", &OutboxRow::attempts)
                                                  .col("last_error", &OutboxRow::last_error)
                                                  .col("last_attempt_at", &OutboxRow::last_attempt_at)
                                                  .col("next_retry_at", &OutboxRow::next_retry_at)
                                                  .col("created_at", &OutboxRow::created_at)
                                                  .col("sent_at", &OutboxRow::sent_at);
  return spec;
}

std::string outbox_row_json(const OutboxRow& r) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    // The upsert sets last_error to NULL when it queues a report again, so a row with several
    // attempts can show no error here.
    o.field("id", r.id)
        .field("signature_hash", r.signature_hash)
        .field("status", r.status)
        .field("attempts", r.attempts)
        .field("last_error", r.last_error)
        .field("last_attempt_at", r.last_attempt_at)
        .field("next_retry_at", r.next_retry_at)
        .field("created_at", r.created_at)
        .field("sent_at", r.sent_at);
  });
}

// What a delivery attempt needs from a row: the id to update it by, the body to send and the
// attempts made so far. Unlike outbox_row it carries the payload and leaves out the timestamps and
// the status.
const sql::RowSpec<DueRow>& due_row() {
  static const sql::RowSpec<DueRow> spec = sql::RowSpec<DueRow>()
                                               .col("id", &DueRow::id)
                                               .col("payload_json", &DueRow::payload_json)
                                               .col("attempts", &DueRow::attempts);
  return spec;
}

}  // namespace halm::diagnostics::bug_report

namespace halm::diagnostics::telemetry {

// Maps a point's numeric and JSON value columns side by side; neither is derived from the other
// here.
const sql::RowSpec<TelemetryPoint>& telemetry_point_row() {
  static const sql::RowSpec<TelemetryPoint> spec = sql::RowSpec<TelemetryPoint>()
                                                       .col("ts", &TelemetryPoint::ts)
                                                       .col("value_num", &TelemetryPoint::value_num)
                                                       .col("value_json", &TelemetryPoint::value_json);
  return spec;
}

// Writes both value keys for each point, whichever of them holds the data, so readers find the
// same three keys every time.
std::string telemetry_point_json(const TelemetryPoint& p) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("ts", p.ts).field("value_num", p.value_num).field("value_json", p.value_json);
  });
}

// Carries the kind beside the name because the registry lets one name be a counter and a gauge at
// once; the name alone would not tell them apart.
const sql::RowSpec<MetricName>& metric_name_row() {
  static const sql::RowSpec<MetricName> spec =
      sql::RowSpec<MetricName>().col("name", &MetricName::name).col("kind", &MetricName::kind);
  return spec;
}

}  // namespace halm::diagnostics::telemetry
