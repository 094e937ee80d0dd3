/*
 * Answers the HTTP side of the render bridge, which speaks JSON-RPC for MCP clients. A request to
 * handle_mcp passes the Host and bearer token checks, is parsed, and is then either answered on
 * the spot or, for a tool call, forwarded to the page. Forwarding emits an event with a fresh call
 * id and suspends the coroutine until the page's answer, the time-out or the client's hang-up ends
 * the wait. McpBridgeState is shared by these steps: it holds the pending calls, the current
 * client, the port and the emitter.
 */
#include "mcp/endpoint.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/text.h"
#include "common/wire.h"

namespace halm::mcp::bridge {

namespace asio = boost::asio;
using wire::Value;

namespace {

// Stands in the id position of replies made before the request's own id has been read, such as
// header refusals and parse errors.
const Value kNullId;

constexpr std::string_view kUnauthorized =
    "unauthorized: bearer token required (Settings \u2192 External MCP \u2192 Render views)";
constexpr std::string_view kInstructions =
    "Halm render bridge. These tools display native views inside the Halm app running on this machine \u2014 they "
    "return short status strings, never user data. Call morphview_discover first to learn what Halm can render, use "
    "morphview_render to pop a view from Halm's own data sources, or morphview_show_data to visualise data you "
    "already have.";

// The match is exact: with port 4000, "localhost" and "localhost:4000" pass, while
// "localhost:4001" does not. A browser page that reaches the loopback address through a rebound
// DNS name still sends that name as Host, and so is turned away.
bool host_allowed(std::string_view host, std::uint16_t port) {
  if (host == "127.0.0.1" || host == "localhost") return true;
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

// The bearer token of an authorization value, when the value is well formed.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> value) {
  // The scheme word and its space take 7 bytes, so anything that short has no token. "Bearer abc"
  // yields "abc", and the scheme matches in either case. The result is a view into the header
  // value and must not outlive it.
  if (!value || value->size() <= 7) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  if (!text::iequals_ascii(value->substr(0, 7), "bearer ")) return std::nullopt;
  return text::trim(value->substr(7));
}

// The last argument is pasted in as it is, so it must already be serialised JSON. An id of 7 with
// member "result" and "{}" gives {"jsonrpc":"2.0","id":7,"result":{}}.
std::string envelope(const Value& id, std::string_view member, std::string_view json) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += wire::write_compact_sorted(id);
  out += ",\"";
  out += member;
  out += "\":";
  out += json;
  out += '}';
  return out;
}

Value obj(wire::Object members) { return Value(std::move(members)); }
Value str(std::string_view s) { return Value(s); }

// Without a description the key is left out altogether, not written as null.
Value prop(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  wire::Object o{{"type", str(type)}};
  if (description) o.emplace_back("description", str(*description));
  return obj(std::move(o));
}

Value enum_prop(std::initializer_list<std::string_view> values) {
  wire::Array a;
  for (auto v : values) a.push_back(str(v));
  return obj({{"type", str("string")}, {"enum", Value(std::move(a))}});
}

// Builds the plain string array that a schema's "required" key expects.
Value names(std::initializer_list<std::string_view> values) {
  wire::Array a;
  for (auto v : values) a.push_back(str(v));
  return Value(std::move(a));
}

Value tool(std::string_view name, std::string_view description, Value schema) {
  return obj({{"name", str(name)}, {"description", str(description)}, {"inputSchema", std::move(schema)}});
}

constexpr std::string_view kPopoutDescription =
    "Pop the view straight out into its own native OS window instead of the in-app overlay (ignored when the view "
    "is parked, e.g. Halm is hidden or presenting)";

}  // namespace

// handle_mcp accepts a tool name only if it is in this list, and prints the list in its refusal. A
// tool added to tools_catalog must be added here too, or clients will see it and be told it is
// unknown.
const std::vector<std::string_view>& tool_names() {
  static const std::vector<std::string_view> kNames{"morphview_discover", "morphview_render", "morphview_show_data",
                                                    "render_html",        "morphview_list",   "morphview_close",
                                                    "morphview_raise"};
  return kNames;
}

// Built afresh for each tools/list request. The schemas inform the client; the handler here does
// not check arguments against them, apart from its own tests for the 'form' tool and the HTML
// size, so the page receives the other arguments as sent.
Value tools_catalog() {
  wire::Array tools;
  tools.push_back(tool(
      "morphview_discover",
      "List the live catalog of views Halm can render right now: MorphView servers, their tools, and per-tool "
      "argument schemas. Returns the catalog as JSON text. Call this before morphview_render to learn valid {server, "
      "tool, args} combinations.",
      obj({{"type", str("object")}, {"properties", obj({})}, {"additionalProperties", Value(false)}})));
  tools.push_back(tool(
      "morphview_render",
      "Pop a native Halm view rendered from one of Halm's own data sources (e.g. files, inbox, calendar, reports). "
      "The view appears inside the Halm app for the user; the response is a status string only \u2014 no data is "
      "returned to you. The write hand ('form' tool) is not available over this bridge.",
      obj({{"type", str("object")},
           {"properties", obj({{"server", prop("string", "MorphView server id, from morphview_discover")},
                               {"tool", prop("string", "Tool name on that server, from morphview_discover")},
                               {"args", prop("object", "Tool arguments per its argsSchema in morphview_discover")},
                               {"label", prop("string", "Optional title for the rendered view")},
                               {"popout", prop("boolean", kPopoutDescription)}})},
           {"required", names({"server", "tool"})}})));
  tools.push_back(tool(
      "morphview_show_data",
      "Render YOUR data as a native Halm view \u2014 the 'here are the numbers, graph them' tool. Provide rows (an "
      "array of flat objects) for chart/table/list, or markdown text for render='markdown'. Charts read keys 'label' "
      "and 'value' by default; override with chartLabelKey/chartValueKey. The response is a status string only \u2014 "
      "nothing is returned to you.",
      obj({{"type", str("object")},
           {"properties",
            obj({{"title", prop("string", "Title shown on the view")},
                 {"render", enum_prop({"chart", "table", "list", "markdown"})},
                 {"rows", obj({{"type", str("array")},
                               {"items", obj({{"type", str("object")}})},
                               {"description", str("Flat objects; required for chart/table/list")}})},
                 {"markdown", prop("string", "Markdown source; required for render='markdown'")},
                 {"chartType", enum_prop({"bar", "pie", "line"})},
                 {"chartLabelKey", prop("string", "Row key to use as the chart label (default 'label')")},
                 {"chartValueKey", prop("string", "Row key to use as the chart value (default 'value')")},
                 {"popout", prop("boolean", kPopoutDescription)}})},
           {"required", names({"title", "render"})}})));
  // The size limit in this text is written by hand, while handle_mcp enforces kHtmlCap; a change
  // to one needs the other.
  tools.push_back(tool(
      "render_html",
      "Render FULL interactive HTML in a NATIVE OS WINDOW \u2014 'Artifacts that live on your desktop, not in a chat "
      "scroll'. A separate window pops open (like a popped-out chart), visible OUTSIDE the Halm main window, whether "
      "Halm is foreground, hidden, or presenting. title is REQUIRED. Pass a prior viewId as 'view' to RAISE that "
      "window and REPLACE its content in place (same window, new html \u2014 no new window); if the user closed it, a "
      "fresh window opens and the note says so. Returns structured JSON {viewId, placement:'window', title, "
      "viewport?} \u2014 never user content. Manage open windows with morphview_list/morphview_raise/morphview_close. "
      "Payload cap 5 MB of html (over cap \u2192 {cap, actualSize} refusal so you can minify). Your HTML runs sandboxed "
      "(allow-scripts only) behind a frame-src 'none' navigation firewall with a strict CSP and NO network by "
      "default \u2014 inline everything (data: images, inlined JS); the user grants https domains from a trusted chip "
      "in the window. See the 'render' server in morphview_discover for the full authoring contract (viewport "
      "preset\u2192px table, sandbox + CSP details).",
      obj({{"type", str("object")},
           {"properties",
            obj({{"html", prop("string",
                               "Full self-contained HTML document (inline all CSS/JS/images). Max 5 MB.")},
                 {"title", prop("string", "REQUIRED. Names the artifact \u2014 window title + activity chip.")},
                 {"view", prop("string",
                               "Optional viewId from a prior render_html result \u2192 raise THAT window and replace "
                               "its content in place (no new window).")},
                 {"viewport", prop("object",
                                   "Optional \u2192 the window's opening size (clamped to screen). "
                                   "{preset:'16:9'|'1:1'|'phone', size?:'S'|'M'|'L'} or {w,h} in logical px. See "
                                   "morphview_discover.")},
                 {"popout", prop("boolean",
                                 "Accepted for backward-compat and ignored \u2014 render_html always opens a native "
                                 "window now.")}})},
           {"required", names({"html", "title"})}})));
  tools.push_back(tool(
      "morphview_list",
      "List the Halm popout views open right now (their viewIds). A view's viewId comes back from "
      "morphview_render/morphview_show_data when it pops out; use this to see what's open before "
      "morphview_close/morphview_raise. Returns a text list.",
      obj({{"type", str("object")}, {"properties", obj({})}})));
  // One schema value, copied into both tools below so that their viewId descriptions stay the
  // same.
  const Value view_id = prop("string", "The view's id, e.g. from morphview_list");
  tools.push_back(tool("morphview_close",
                       "Close one open Halm popout view by its viewId (from a render result or morphview_list).",
                       obj({{"type", str("object")},
                            {"properties", obj({{"viewId", view_id}})},
                            {"required", names({"viewId"})}})));
  tools.push_back(tool("morphview_raise",
                       "Bring one open Halm popout view to the front by its viewId \u2014 without stealing keyboard "
                       "focus while Halm is backgrounded.",
                       obj({{"type", str("object")},
                            {"properties", obj({{"viewId", view_id}})},
                            {"required", names({"viewId"})}})));
  return Value(std::move(tools));
}

// Also carries tool-level errors: those are ordinary results to JSON-RPC, so the HTTP status is
// 200 as well.
HttpAnswer rpc_result(const Value& id, const Value& result) {
  return HttpAnswer{200, envelope(id, "result", wire::write_compact_sorted(result))};
}

// The HTTP status and the JSON-RPC code are chosen separately. An unimplemented method, for
// example, is answered with status 200 and code -32601, since the transport itself worked.
HttpAnswer rpc_error(unsigned status, const Value& id, std::int64_t code, std::string_view message) {
  const std::string err = wire::json_object([&](wire::ObjectWriter& o) { o.field("code", code).field("message", message); });
  return HttpAnswer{status, envelope(id, "error", err)};
}

HttpAnswer health(const McpBridgeState& s, std::optional<std::string_view> host) {
  // This probe asks for no token, only a matching Host. Its good answer is a bare JSON object,
  // while the refusal uses the JSON-RPC envelope.
  if (!host || !host_allowed(*host, s.port)) return rpc_error(403, kNullId, -32001, "forbidden: unexpected Host header");
  const Value v = obj({{"ok", Value(true)}, {"app", str("halm-render")}, {"pid", Value(std::int64_t{::getpid()})}});
  return HttpAnswer{200, wire::write_compact_sorted(v)};
}

// Unknown keys are ignored, but a repeat of one of the four known keys is refused: {"id":1,"id":2}
// fails with "duplicate field `id`". The optional id stays unset when the key is absent and holds
// a null value when the key is there with null; handle_mcp depends on that difference.
std::expected<RpcRequest, std::string> read_rpc_request(const Value& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + wire::unexpected(v) + ", expected struct RpcRequest");
  RpcRequest r;
  bool seen_jsonrpc = false, seen_id = false, seen_method = false, seen_params = false;
  const Value* method = nullptr;
  for (const auto& [key, value] : v.obj()) {
    bool* seen = key == "jsonrpc" ? &seen_jsonrpc
                 : key == "id"    ? &seen_id
                 : key == "method" ? &seen_method
                 : key == "params" ? &seen_params
                                   : nullptr;
    if (!seen) continue;
    if (*seen) return std::unexpected("duplicate field `" + key + "`");
    *seen = true;
    if (key == "jsonrpc") {
      if (value.is_string()) r.jsonrpc = value.str();
      else if (!value.is_null()) return std::unexpected("invalid type: " + wire::unexpected(value) + ", expected a string");
    } else if (key == "id") {
      r.id = value;
    } else if (key == "method") {
      // Only the address is kept, and the type is tested after the loop, so a duplicate key is
      // reported ahead of a method of the wrong type. The pointer refers into v, which outlives
      // this function's use of it.
      method = &value;
    } else {
      r.params = value;
    }
  }
  if (!method) return std::unexpected(std::string("missing field `method`"));
  if (!method->is_string()) return std::unexpected("invalid type: " + wire::unexpected(*method) + ", expected a string");
  r.method = method->str();
  return r;
}

// Besides building the reply, this stores the client's name in the shared state, where
// forward_tool_call later picks it up for the event payload. A missing or blank name leaves the
// earlier client in place.
Value initialize_result(McpBridgeState& s, const Value& params) {
  if (const Value* info = params.find("clientInfo")) {
    if (const Value* name = info->find("name"); name && name->is_string()) {
      const std::string_view trimmed = text::trim(name->str());
      if (!trimmed.empty()) {
        set_current_client(s, std::string(trimmed));
        record_client(s, trimmed);
      }
    }
  }
  // The older version is granted only when asked for by its exact string. Any other request, or
  // none, gets 2025-06-18, and it is then up to the client whether to go on.
  std::string version = "2025-06-18";
  if (const Value* v = params.find("protocolVersion"); v && v->is_string() && v->str() == "2025-03-26")
    version = "2025-03-26";
  return obj({{"protocolVersion", str(version)},
              {"capabilities", obj({{"tools", obj({{"listChanged", Value(false)}})}})},
              {"serverInfo", obj({{"name", str("halm-render")}, {"version", str("0.10.0")}})},
              {"instructions", str(kInstructions)}});
}

// Registers a slot under a new id, emits the event and sleeps on a timer that doubles as the
// wake-up signal. The state is taken as a shared pointer and the other values by copy, because the
// coroutine frame must keep them alive across the suspension.
asio::awaitable<ForwardOutcome> forward_tool_call(std::shared_ptr<McpBridgeState> s, std::string name, Value args,
                                                  ClientWatch* watch) {
  auto ex = co_await asio::this_coro::executor;
  // fetch_add hands back the old value, so two calls running at once cannot get the same id.
  const std::uint64_t id = s->next_call_id.fetch_add(1);
  auto slot = std::make_shared<PendingSlot>();
  {
    // The slot is entered before the event goes out, so even an immediate answer finds it. The
    // lock ends with this block and is not held while the coroutine is suspended.
    std::lock_guard lk(s->pending_mu);
    s->pending[id] = slot;
  }
  // Whatever ends this wait (answer, time-out, hang-up, a failed emission)
  // leaves no entry behind for a late answer to find.
  struct Guard {
    McpBridgeState& s;
    std::uint64_t id;
    std::shared_ptr<PendingSlot> slot;
    ~Guard() {
      // Closing comes before removal, and the guard keeps its own reference to the slot, so the
      // close does not depend on the map entry still being there.
      slot->close();
      drop_pending(s, id);
    }
  } guard{*s, id, slot};

  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The clock starts before the emission, so time spent handing the event to the page counts
  // towards the limit.
  timer->expires_after(s->tool_call_timeout);
  // A steady_timer may not be used from several threads at once, so the wake posts the cancel to
  // the coroutine's executor instead of calling it directly. The lambda shares ownership of the
  // timer, which keeps a late wake from touching a destroyed one.
  slot->set_wake([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });

  const auto client = current_client(*s);
  // The callId is what the page must return with its result. The client is null when no name has
  // been recorded.
  const Value payload = obj({{"callId", Value(id)},
                             {"name", str(name)},
                             {"args", std::move(args)},
                             {"client", client ? str(*client) : Value()}});
  if (auto r = s->emitter("mcp:tools-call", wire::write_compact_sorted(payload)); !r)
    co_return ForwardOutcome{ForwardKind::EmitFailed, {}, r.error()};

  bool gone = false;
  // The callback writes to a local of this coroutine by reference, so it must be disarmed before
  // the function returns.
  if (watch) watch->arm([&gone, timer] {
    gone = true;
    timer->cancel();
  });
  boost::system::error_code ec;
  // Cancelling a timer that nobody waits on wakes nothing. An answer or hang-up that came before
  // this point must therefore be noticed here, or the call would sleep for the full time-out. The
  // error code is redirected because a cancelled wait would otherwise throw; its value is not
  // looked at.
  if (!gone && !slot->ready()) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (watch) watch->disarm();
  // The slot is asked first, so an answer that has arrived wins even if the timer ran out or the
  // client left at the same moment.
  if (auto v = slot->take()) co_return ForwardOutcome{ForwardKind::Answered, std::move(*v), {}};
  co_return ForwardOutcome{gone ? ForwardKind::ClientGone : ForwardKind::TimedOut, {}, {}};
}

// An empty result means the request may go on. Host is tested before the token, so a request
// failing both gets 403, not 401. Neither test needs the body.
std::optional<HttpAnswer> refuse_mcp_headers(McpBridgeState& s, std::optional<std::string_view> host,
                                             std::optional<std::string_view> authorization) {
  if (!host || !host_allowed(*host, s.port)) return rpc_error(403, kNullId, -32001, "forbidden: unexpected Host header");
  const auto token = bearer_token(authorization);
  if (!token || !token_matches(s, *token)) return rpc_error(401, kNullId, -32001, kUnauthorized);
  return std::nullopt;
}

asio::awaitable<HttpAnswer> handle_mcp(std::shared_ptr<McpBridgeState> s, McpRequest req, ClientWatch* watch) {
  if (auto refused = refuse_mcp_headers(*s, req.host, req.authorization)) co_return std::move(*refused);
  // Each admitted request records the current client again, not just initialize.
  if (auto c = current_client(*s)) record_client(*s, *c);

  auto parsed = wire::parse(req.body);
  // The request id is unknown until the body has been read, so this and the next two refusals
  // carry a null id.
  if (!parsed) co_return rpc_error(400, kNullId, -32700, "parse error: " + parsed.error().message);
  if (parsed->is_array()) co_return rpc_error(400, kNullId, -32600, "batch requests are not supported");
  auto rpc = read_rpc_request(*parsed);
  if (!rpc) co_return rpc_error(400, kNullId, -32600, "invalid request: " + rpc.error());
  // Only a missing id makes a notification; an id of null is a request and
  // gets its answer (with id null), as stdio relays expect.
  if (!rpc->id) co_return HttpAnswer{202, {}, true};
  // From here on an id is present. A tools/call sent without one has already been answered with
  // 202 and ran no tool.
  const Value& id = *rpc->id;

  if (rpc->method == "initialize") co_return rpc_result(id, initialize_result(*s, rpc->params));
  if (rpc->method == "ping") co_return rpc_result(id, obj({}));
  if (rpc->method == "tools/list") co_return rpc_result(id, obj({{"tools", tools_catalog()}}));
  if (rpc->method != "tools/call")
    co_return rpc_error(200, id, -32601, "method '" + rpc->method + "' is not implemented");

  const Value* params = rpc->params.is_object() ? &rpc->params : nullptr;
  const Value* name_v = params ? params->find("name") : nullptr;
  // Params that are not an object, or a name that is not a string, end up as an empty name, which
  // the lookup below rejects as an unknown tool. Missing arguments become an empty object.
  const std::string name = name_v && name_v->is_string() ? name_v->str() : std::string();
  const Value* args_v = params ? params->find("arguments") : nullptr;
  Value args = args_v ? *args_v : obj({});

  const auto& known = tool_names();
  if (std::find(known.begin(), known.end(), name) == known.end()) {
    std::string list;
    for (auto n : known) list += (list.empty() ? "" : ", ") + std::string(n);
    // Sent as a tool result instead of a JSON-RPC error, with the valid names in the text so that
    // the caller can pick one and try again.
    co_return rpc_result(id, tool_error_owned("unknown tool '" + name + "'; available tools: " + list));
  }
  if (name == "morphview_render") {
    // The catalogue only states that 'form' is not offered; this test enforces it before anything
    // reaches the page.
    if (const Value* t = args.find("tool"); t && t->is_string() && t->str() == "form")
      co_return rpc_result(id, tool_error("the 'form' tool (write hand) is not available over the external MCP bridge"));
  }
  if (name == "render_html") {
    // The size is the byte count of the decoded string, and a document of exactly kHtmlCap bytes
    // still passes. The refusal gives both numbers as JSON, so the client can tell how much to
    // cut.
    if (const Value* h = args.find("html"); h && h->is_string() && h->str().size() > kHtmlCap) {
      const std::string detail = wire::json_object([&](wire::ObjectWriter& o) {
        o.field("actualSize", h->str().size())
            .field("cap", kHtmlCap)
            .field("error", "payload_too_large")
            .field("hint", "minify (strip whitespace, subset data, drop unused libraries) and retry");
      });
      co_return rpc_result(id, tool_error_owned(detail));
    }
  }
  // Runs after the local refusals, so a call with an unknown name or an oversized document never
  // gets as far as the limiter.
  if (!check_rate(*s))
    co_return rpc_error(429, id, -32005, "rate limit exceeded: at most 10 tool calls per 10 seconds");

  auto outcome = co_await forward_tool_call(s, name, std::move(args), watch);
  switch (outcome.kind) {
    case ForwardKind::Answered:
      // The page's value becomes the result unchanged, including any tool error that it describes.
      co_return rpc_result(id, outcome.value);
    case ForwardKind::EmitFailed:
      co_return rpc_error(200, id, -32000, "failed to reach the Halm UI: " + outcome.error);
    case ForwardKind::TimedOut:
      co_return rpc_error(200, id, -32000, "Halm UI did not respond (window closed or bridge disabled?)");
    case ForwardKind::ClientGone:
      break;
  }
  // Reached when the client has hung up. Nobody is left to read a reply, so the answer has status
  // 0, which is no real HTTP status, and an empty body.
  co_return HttpAnswer{0, {}, false};
}

}  // namespace halm::mcp::bridge
