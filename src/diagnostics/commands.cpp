// The diagnostics commands of the page: exceptions, problem reports and their
// outbox, telemetry. Each body reads its arguments and calls one function.
#include "app/command.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "diagnostics/telemetry.h"

namespace halm::telemetry {
namespace {

std::string reply_metric_names(const std::vector<MetricName>& rows) {
  return wire::json_array_of(rows, [](const MetricName& m) {
    return wire::json_array(std::vector<std::string>{m.name, m.kind});
  });
}
std::string reply_points(const std::vector<TelemetryPoint>& rows) {
  return wire::json_array_of(rows, telemetry_point_json);
}

}  // namespace
}  // namespace halm::telemetry

HALM_COMMANDS(diagnostics) {
  using namespace halm;
  using namespace halm::telemetry;
  using storage::pool;

  cmd::register_body("telemetry_list_metrics", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto since = HALM_TRY(cmd::arg_i64(c, "sinceMs"));
    return cmd::answer(list_metrics(pool(), since), reply_metric_names);
  });
  cmd::register_body("telemetry_series", [](const cmd::CommandCall& c) -> cmd::Outcome {
    auto name = HALM_TRY(cmd::arg_text(c, "name"));
    auto since = HALM_TRY(cmd::arg_i64(c, "sinceMs"));
    auto limit = HALM_TRY(cmd::arg_opt_i64(c, "limit"));
    return cmd::answer(series(pool(), name, since, limit), reply_points);
  });
  cmd::register_body("telemetry_snapshot", [](const cmd::CommandCall&) -> cmd::Outcome {
    auto reg = existing_registry();
    return snapshot_json(reg.get(), clock::now_ms());
  });
}
