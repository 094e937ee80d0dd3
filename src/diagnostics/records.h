// The records of diagnostics and reporting: exception rows, problem-report
// payloads, outbox rows and telemetry points, each with its row spec, its
// reader spec and its writer. The specs are built on first use, so SQL texts
// and readers of other files may be built from them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.h"
#include "common/sqlite_row.h"
#include "common/value.h"

namespace halm::diagnostics::bug_report {

// The argument of bug_ingest_exception.
struct ExceptionIngest {
  std::string cls;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> build_sha;  // an empty text counts as given
};
const wire::RecordSpec<ExceptionIngest>& exception_ingest_spec();

// One element of bug_exception_recent.
struct ExceptionSummary {
  std::string cls;
  std::string message;
  std::int64_t count = 0;
  std::int64_t last_seen = 0;
};
const sql::RowSpec<ExceptionSummary>& exception_summary_row();
std::string exception_summary_json(const ExceptionSummary& s);

// An exception row as the reporting agent reads it.
struct ExceptionRow {
  std::int64_t id = 0;
  std::string signature_hash;
  std::string cls;
  std::string message;
  std::optional<std::string> first_stack;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::int64_t count = 0;
  std::optional<std::string> build_sha;
};
const sql::RowSpec<ExceptionRow>& exception_row();

struct VersionInfo {
  std::string build_sha;
  std::optional<std::string> released_at;
  std::string channel;
};

struct HostInfo {
  std::string os;
  std::string os_version;
  std::string arch;
  std::uint64_t ram_gb = 0;
  std::uint64_t disk_free_gb = 0;
  std::string host_id;
};

struct ExceptionContext {
  std::string cls;
  std::string message;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::int64_t count = 0;
  std::optional<std::string> first_stack;
  std::string signature_hash;
};

// The one problem-report format: built by the core, accepted from the page,
// stored in the outbox as compact JSON and sent as it is stored.
struct BugReportPayload {
  VersionInfo version;
  HostInfo host;
  ExceptionContext exception;
  wire::Value telemetry;
  std::string narrative;
  std::string severity;
  std::string trigger;
};
const wire::RecordSpec<BugReportPayload>& bug_report_payload_spec();

// Compact JSON, keys in declared order, absent optionals as null, the
// telemetry's objects with their members in ascending key order.
std::string payload_json(const BugReportPayload& p);
std::string host_info_json(const HostInfo& h);

// One element of bug_outbox_list.
struct OutboxRow {
  std::int64_t id = 0;
  std::string signature_hash;
  std::string status;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> last_attempt_at;
  std::optional<std::int64_t> next_retry_at;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> sent_at;
};
const sql::RowSpec<OutboxRow>& outbox_row();
std::string outbox_row_json(const OutboxRow& r);

// A row a delivery pass takes.
struct DueRow {
  std::int64_t id = 0;
  std::string payload_json;
  std::int64_t attempts = 0;
};
const sql::RowSpec<DueRow>& due_row();

}  // namespace halm::diagnostics::bug_report

namespace halm::diagnostics::telemetry {

// One element of telemetry_series.
struct TelemetryPoint {
  std::int64_t ts = 0;
  std::optional<double> value_num;
  std::optional<std::string> value_json;
};
const sql::RowSpec<TelemetryPoint>& telemetry_point_row();
std::string telemetry_point_json(const TelemetryPoint& p);

// One element of telemetry_list_metrics: [name, kind].
struct MetricName {
  std::string name;
  std::string kind;
};
const sql::RowSpec<MetricName>& metric_name_row();

}  // namespace halm::diagnostics::telemetry
