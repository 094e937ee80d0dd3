// Scripting an agent turn in the real window: streamed Anthropic-shaped replies
// for the fake hub, the "test:agent:run" bridge and the agent trace snapshot.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_services.h"
#include "support/webdriver.h"

namespace halm::testing {

inline void deliver(Session& s, const std::string& event, const nlohmann::json& payload) {
  s.script("window.__halmIpcDeliver.event(arguments[0], arguments[1])", {event, payload});
}

inline nlohmann::json sse_event(const std::string& type, nlohmann::json body) {
  body["type"] = type;
  return {{"event", type}, {"data", body}};
}

// A streamed reply: text, then tool calls whose input arrives in `pieces` parts.
inline nlohmann::json reply(const std::string& text, const std::vector<std::pair<std::string, nlohmann::json>>& tools = {}, size_t pieces = 3) {
  using nlohmann::json;
  json out = json::array();
  out.push_back(sse_event("message_start", {{"message", {{"id", "msg"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                                                          {"usage", {{"input_tokens", 40}, {"output_tokens", 1}}}}}}));
  int index = 0;
  if (!text.empty()) {
    out.push_back(sse_event("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    out.push_back(sse_event("content_block_delta", {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}));
    out.push_back(sse_event("content_block_stop", {{"index", index}}));
    ++index;
  }
  for (const auto& [name, input] : tools) {
    out.push_back(sse_event("content_block_start", {{"index", index}, {"content_block", {{"type", "tool_use"}, {"id", "tu_" + name + std::to_string(index)}, {"name", name}, {"input", json::object()}}}}));
    const std::string whole = input.dump();
    const size_t step = (whole.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < whole.size(); at += step)
      out.push_back(sse_event("content_block_delta", {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", whole.substr(at, step)}}}}));
    out.push_back(sse_event("content_block_stop", {{"index", index}}));
    ++index;
  }
  out.push_back(sse_event("message_delta", {{"delta", {{"stop_reason", tools.empty() ? "end_turn" : "tool_use"}}}, {"usage", {{"output_tokens", 9}}}}));
  out.push_back(sse_event("message_stop", json::object()));
  return out;
}

// Queues a streamed reply on the fake hub's model route, sent after `delay_ms` when given.
inline void script_sse(const FakeServices& f, const nlohmann::json& sse, int delay_ms = 0) {
  nlohmann::json a = {{"path", "/v1/infer/*"}, {"sse", sse}};
  if (delay_ms) a["delayMs"] = delay_ms;
  f.script("hub", a.dump());
}

// The declaration call's answer.
inline nlohmann::json declared(const nlohmann::json& deliverables) {
  return reply("", {{"declare_manifest", {{"deliverables", deliverables}}}});
}

// The tool calls of one round of a scripted turn: tool name and input.
using ToolCalls = std::vector<std::pair<std::string, nlohmann::json>>;

// One scripted turn: the declaration (a "show" deliverable unless given),
// rounds of tool calls, then a closing answer.
inline void script_turn(const FakeServices& f, const std::vector<ToolCalls>& rounds, const std::string& answer,
                        const nlohmann::json& deliverables = nlohmann::json::array({{{"kind", "show"}}})) {
  script_sse(f, declared(deliverables));
  for (const auto& calls : rounds) script_sse(f, reply("", calls));
  script_sse(f, reply(answer));
}

// The requests the page sent to the hub's model route, in order.
inline nlohmann::json infer_bodies(const FakeServices& f) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : f.log("hub"))
    if (r["path"].get<std::string>().rfind("/v1/infer/", 0) == 0) out.push_back(nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false));
  return out;
}

inline nlohmann::json agent_trace(Session& s) { return s.script("return window.__halmTest.snapshot().agentTrace"); }

// The trace's last event of a kind, or null.
inline nlohmann::json last_of(const nlohmann::json& t, const std::string& kind) {
  nlohmann::json found;
  for (const auto& e : t["events"])
    if (e["kind"] == kind) found = e;
  return found;
}

// Whether a turn ended with more than `before` events of `kind`.
inline bool turn_ended(Session& s, const std::string& kind, int before) {
  const std::string body = "const t = window.__halmTest.snapshot().agentTrace; return !t.running && t.events.filter((e) => e.kind === '" + kind +
                           "').length > " + std::to_string(before);
  return s.wait_for(body, true, 600);
}

// Points the AI settings at the fake hub with its model as the intelligent one.
inline void use_fake_hub(Session& s, const FakeServices& f) {
  const char* store = "window['__halmStore_halm-ai-settings']";
  s.wait_for(std::string("return typeof ") + store, "function");
  s.script(std::string(store) + ".setState({zanuHubUrl: arguments[0], zanuToken: 'hub-token', zanuApiKey: 'hub-token'," +
               "activeModels: {routing: '', intelligent: 'zanu:bedrock-claude', image: '', voice: '', embedding: ''}})",
           nlohmann::json::array({f.url("hub")}));
}

// Starts the app, waits for its workspace and points the page at the fake hub;
// null when the display, the session or the workspace did not come up.
inline std::unique_ptr<Session> start_on_fake_hub(AppUnderTest& app, const FakeServices& f) {
  if (!app.x_ok()) return nullptr;
  auto s = app.start();
  if (!s->ok() || !s->wait_workspace()) return nullptr;
  use_fake_hub(*s, f);
  return s;
}

}  // namespace halm::testing
