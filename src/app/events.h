// Named events from the core to the page ("mcp:tools-call", "halm:menu-history", ...).
//
// Subsystems emit here without knowing who listens: the desktop shell installs a
// sink that delivers to the app-origin windows, the headless console one that
// prints, tests one that records.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halm::events {

// payload_json is the event's payload as JSON text.
using Sink = std::function<void(std::string_view name, std::string_view payload_json)>;

// Replaces the sink; an empty sink drops events.
void set_sink(Sink sink);
void emit(std::string_view name, std::string_view payload_json);

}  // namespace halm::events
