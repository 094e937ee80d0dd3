// Page commands of the MCP bridge, the MCP scripts and the canvas snapshots.
// The bodies live beside their state; this is only the glue.
#include <expected>
#include <optional>
#include <string>

#include "app/command.h"
#include "app/events.h"
#include "app/startup.h"
#include "mcp/bridge.h"
#include "mcp/canvas_snapshots.h"
#include "mcp/invoke_gate.h"
#include "mcp/script_files.h"
#include "mcp/wasm.h"

namespace halm::mcp::bridge {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

// Turns a null bridge into an error string, so that HALM_TRY in a command body can end the command
// with it before the pointer is used.
std::expected<McpBridge*, std::string> managed() {
  if (auto* b = bridge()) return b;
  return std::unexpected(std::string(kNotInitialised));
}

// These two wrappers have one fixed signature each, so they can be handed by name to answer as the
// formatter for a successful value.
std::string text_reply(const std::string& s) { return cmd::reply_text(s); }
std::string opt_text_reply(const std::optional<std::string>& s) { return cmd::reply_opt_text(s); }

}  // namespace

// The bridge's shared state exists from set-up on (in the console too); the
// server itself starts only when the page asks.
HALM_STARTUP_STEP(mcp_bridge, 50) {
  init_state([](std::string_view name, std::string_view payload) -> std::expected<void, std::string> {
    // This emitter reports success whatever happens to the event. A tool call that no page picks
    // up therefore shows itself through the time-out in forward_tool_call, not as a failed
    // emission.
    events::emit(name, payload);
    return {};
  });
  return {};
}

HALM_COMMANDS(mcp) {
  using namespace halm::cmd;

  // ---- the loopback bridge
  register_body("mcp_bridge_start", [](const CommandCall&) -> Outcome {
    auto* b = HALM_TRY(managed());
    // Starting can fail, so its result passes through answer, which takes the formatter for the
    // good case; stop and status yield a plain status and are formatted directly.
    return answer(start(*b), bridge_status_json);
  });
  register_body("mcp_bridge_stop", [](const CommandCall&) -> Outcome {
    auto* b = HALM_TRY(managed());
    return bridge_status_json(stop(*b));
  });
  register_body("mcp_bridge_status", [](const CommandCall&) -> Outcome {
    auto* b = HALM_TRY(managed());
    return bridge_status_json(status(*b));
  });
  register_body("mcp_bridge_token", [](const CommandCall&) -> Outcome {
    // Needs no bridge pointer, unlike regenerating the token, so there is no managed() check here.
    return answer(token_command(), opt_text_reply);
  });
  register_body("mcp_bridge_regenerate_token", [](const CommandCall&) -> Outcome {
    auto* b = HALM_TRY(managed());
    return answer(regenerate_token(*b), text_reply);
  });
  register_body("mcp_bridge_result", [](const CommandCall& c) -> Outcome {
    // The page sends back the callId it received in the "mcp:tools-call" event; that number ties
    // the result to the waiting call. Arguments are read before the bridge is looked up, so a
    // malformed call is reported as such even when there is no bridge.
    const auto call_id = HALM_TRY(arg_u64(c, "callId"));
    auto result = HALM_TRY(arg_json(c, "result"));
    auto* b = HALM_TRY(managed());
    return reply_bool(result_command(*b, call_id, std::move(result)));
  });

  // ---- MCP-app windows
  register_body("mcpapp_open_html", [](const CommandCall& c) -> Outcome {
    mcp::apps::OpenHtml req;
    // Fields are read in this order and the first bad one ends the command, so no window is opened
    // from a half-filled request.
    req.label = HALM_TRY(arg_text(c, "label"));
    req.csp = HALM_TRY(arg_text(c, "csp"));
    req.html = HALM_TRY(arg_text(c, "html"));
    req.width = HALM_TRY(arg_opt_f64(c, "width"));
    req.height = HALM_TRY(arg_opt_f64(c, "height"));
    req.title = HALM_TRY(arg_opt_text(c, "title"));
    req.focus = HALM_TRY(arg_opt_bool(c, "focus"));
    return answer_null(mcp::apps::open_html(std::move(req)));
  });
  register_body("mcpapp_list", [](const CommandCall&) -> Outcome {
    return reply_text_list(mcp::apps::open_labels());
  });
  register_body("mcpapp_close", [](const CommandCall& c) -> Outcome {
    const auto label = HALM_TRY(arg_text(c, "label"));
    return answer_null(mcp::apps::close(label));
  });

  // ---- WebAssembly MCP modules (a task: a run may take seconds of fuel)
  register_body("run_mcp_wasm", [](const CommandCall& c) -> Outcome {
    // Module and input are handed on in their text form; this body does no decoding of its own.
    const auto module_b64 = HALM_TRY(arg_text(c, "moduleB64"));
    const auto input_b64 = HALM_TRY(arg_text(c, "inputB64"));
    const auto caps = HALM_TRY(arg_opt_text_list(c, "caps"));
    return mcp::wasm::run_command(module_b64, input_b64, caps);
  });

  // ---- the relay script
  register_body("morphview_mcp_shim_path", [](const CommandCall&) -> Outcome {
    return answer(mcp::scripts::shim_path_command(), opt_text_reply);
  });
  register_body("morphview_mcp_install_shim", [](const CommandCall&) -> Outcome {
    return answer(mcp::scripts::install_shim(), text_reply);
  });

  // ---- canvas snapshots and their server script
  namespace cs = mcp::canvas_snapshots;
  register_body("canvas_snapshot_list", [](const CommandCall&) -> Outcome {
    // The cs calls here leave out the environment argument and so use the process environment by
    // default.
    return answer(cs::list(), cs::list_json);
  });
  register_body("canvas_snapshot_read", [](const CommandCall& c) -> Outcome {
    const auto id = HALM_TRY(arg_text(c, "pageId"));
    // A page that was never saved comes back as empty text, which the caller must tell apart from
    // a stored document.
    return answer(cs::read(id), text_reply);
  });
  register_body("canvas_snapshot_write", [](const CommandCall& c) -> Outcome {
    const auto id = HALM_TRY(arg_text(c, "pageId"));
    const auto json = HALM_TRY(arg_text(c, "json"));
    // The id and the JSON are both checked inside write, before the file is touched, so nothing is
    // validated here.
    return answer_null(cs::write(id, json));
  });
  register_body("canvas_snapshot_delete", [](const CommandCall& c) -> Outcome {
    const auto id = HALM_TRY(arg_text(c, "pageId"));
    return answer_null(cs::remove(id));
  });
  register_body("canvas_mcp_server_path", [](const CommandCall&) -> Outcome {
    // Gives no value until the script file exists; the install command below creates it and
    // replies with the same path.
    return answer(cs::server_path(), opt_text_reply);
  });
  register_body("canvas_mcp_install_server", [](const CommandCall&) -> Outcome {
    return answer(cs::install_server(), text_reply);
  });
}

}  // namespace halm::mcp::bridge
