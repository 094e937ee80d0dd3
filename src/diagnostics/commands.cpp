// The diagnostics commands of the page: exceptions, problem reports and their
// outbox, telemetry. Each body reads its arguments and calls one function.
#include "app/command.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "diagnostics/delivery.h"
#include "diagnostics/exceptions.h"
#include "diagnostics/outbox.h"
#include "diagnostics/reporter.h"
#include "diagnostics/telemetry.h"

namespace halm::diagnostics::bug_report {
namespace {

// Built once during static initialization and shared by the calls of bug_ingest_exception, so the
// record's spec is not assembled again per call.
const cmd::RecordReader<ExceptionIngest> kReadIngest = wire::value_reader(wire::record(exception_ingest_spec()));

std::string reply_exceptions(const std::vector<ExceptionSummary>& rows) {
  return wire::json_array_of(rows, exception_summary_json);
}
std::string reply_outbox(const std::vector<OutboxRow>& rows) { return wire::json_array_of(rows, outbox_row_json); }
// Each metric becomes a two-element array, name first and kind second. The reader goes by
// position, so swapping the two changes the reply's meaning.
std::string reply_metric_names(const std::vector<telemetry::MetricName>& rows) {
  return wire::json_array_of(rows, [](const telemetry::MetricName& m) {
    return wire::json_array(std::vector<std::string>{m.name, m.kind});
  });
}
std::string reply_points(const std::vector<telemetry::TelemetryPoint>& rows) {
  return wire::json_array_of(rows, telemetry::telemetry_point_json);
}

}  // namespace
}  // namespace halm::diagnostics::bug_report

// Binds command names to bodies. A body reads its arguments before it calls into the stores, so a
// bad argument ends the command with nothing read or written there. The reply function given to
// cmd::answer fixes the shape of a successful result.
HALM_COMMANDS(diagnostics) {
  using namespace halm;
  using namespace halm::diagnostics::bug_report;
  namespace telemetry = diagnostics::telemetry;
  using storage::pool;

  cmd::register_body("bug_ingest_exception", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto e = HALM_TRY(cmd::arg_record(c, "e", kReadIngest));
    return cmd::answer(ingest_exception(pool(), e), cmd::reply_text);
  });
  cmd::register_body("bug_exception_recent", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto since = HALM_TRY(cmd::arg_i64(c, "sinceMs"));
    // An absent limit is handed on as absent; no default is chosen here.
    auto limit = HALM_TRY(cmd::arg_opt_i64(c, "limit"));
    return cmd::answer(exception_recent(pool(), since, limit), reply_exceptions);
  });
  cmd::register_body("bug_exception_count", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto since = HALM_TRY(cmd::arg_i64(c, "sinceMs"));
    return cmd::answer(exception_count(pool(), since), cmd::reply_int);
  });
  cmd::register_body("bug_outbox_list", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto limit = HALM_TRY(cmd::arg_opt_i64(c, "limit"));
    return cmd::answer(outbox_list(pool(), limit), reply_outbox);
  });
  cmd::register_body("bug_outbox_clear", [](const cmd::CommandCall&) -> cmd::Outcome {
    return cmd::answer(outbox_clear(pool()), cmd::reply_int);
  });
  // endpoint() yields plain text with no error case, so the reply is built directly, without
  // cmd::answer.
  cmd::register_body("bug_outbox_endpoint",
                     [](const cmd::CommandCall&) -> cmd::Outcome { return cmd::reply_text(endpoint(pool())); });
  // Runs a whole pass before replying, and first waits for a pass already under way. With ten rows
  // and the default limit of 15 seconds per request, the sending alone can take 150 seconds. A
  // null reply means the pass ended without an error, not that reports went out: offline, the pass
  // succeeds without sending, and a refused report is recorded on its row.
  cmd::register_body("bug_outbox_drain_now",
                     [](const cmd::CommandCall&) -> cmd::Outcome { return cmd::answer_null(drain_outbox()); });
  cmd::register_body("bug_report_user", [](const cmd::CommandCall& c) -> cmd::Outcome {
    // The arguments are read in this order, so when several are bad the first one decides the
    // error.
    auto cls = HALM_TRY(cmd::arg_text(c, "class"));
    auto message = HALM_TRY(cmd::arg_text(c, "message"));
    auto telemetry_json = HALM_TRY(cmd::arg_opt_text(c, "telemetryJson"));
    auto severity = HALM_TRY(cmd::arg_opt_text(c, "severity"));
    return cmd::answer(report_user(pool(), cls, message, telemetry_json, severity), cmd::reply_int);
  });
  cmd::register_body("bug_report_submit", [](const cmd::CommandCall& c) -> cmd::Outcome {
    // The payload travels as text and is not parsed here; whatever report_submit makes of it
    // decides the reply.
    auto payload = HALM_TRY(cmd::arg_text(c, "payloadJson"));
    return cmd::answer(report_submit(pool(), payload), cmd::reply_int);
  });
  cmd::register_body("telemetry_list_metrics", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto since = HALM_TRY(cmd::arg_i64(c, "sinceMs"));
    return cmd::answer(telemetry::list_metrics(pool(), since), reply_metric_names);
  });
  cmd::register_body("telemetry_series", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    auto since = HALM_TRY(cmd::arg_i64(c, "sinceMs"));
    auto limit = HALM_TRY(cmd::arg_opt_i64(c, "limit"));
    return cmd::answer(telemetry::series(pool(), name, since, limit), reply_points);
  });
  cmd::register_body("telemetry_snapshot", [](const cmd::CommandCall&) -> cmd::Outcome {
    // The local reg keeps its hold on the registry until snapshot_json has built the text from the
    // bare pointer.
    auto reg = telemetry::existing_registry();
    return telemetry::snapshot_json(reg.get(), clock::now_ms());
  });
}
