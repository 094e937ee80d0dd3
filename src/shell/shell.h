// The desktop shell on GTK3 + WebKitGTK: windows by label, the app's URI
// schemes, the page bridge, events, per-call channels, menus and dialogs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.h"

namespace halm::shell {

struct Options {
  config::AppContext context;
  std::optional<std::filesystem::path> data_dir;  // web-view data; none: in memory only
  bool automation = false;  // WebDriver may drive the main window (test mode only)
};

// Initialises GTK, the web context and the schemes. Call once on the main thread.
std::expected<void, std::string> init(Options options);

// Creates the main window on "index.html" of the app's origin.
std::expected<void, std::string> create_main_window();

// Runs the GTK main loop until the program quits; answers the exit code.
int run();

// Names the calling thread the main thread; call it first thing in main,
// before any other thread can post work (init does it too).
void mark_main_thread();
// Runs fn on the main loop; safe from any thread, also before run().
void post_to_main(std::function<void()> fn);
// Set-up is done (main thread): the page's calls held until now run, in order,
// and later ones run at once.
void open_commands();

// Sends an event to every window that shows the app's own origin.
void emit(std::string_view event, std::string_view payload_json);
// Writes one message to a per-call channel of a window; false when the window is gone.
bool channel_send(const std::string& label, std::uint64_t channel_id, std::string_view payload_json);

// A modal error message; returns at once when no display is available.
void show_fatal_dialog(const std::string& title, const std::string& text);

// Test mode only (HALM_TEST_MODE=1): runs `body` as the body of an async
// function in the top document of the window with this label and answers the
// JSON text of what it returns (awaited). Outside test mode it refuses.
// Safe from any thread; on the main thread it runs the main loop meanwhile.
std::expected<std::string, std::string> evaluate_for_test(const std::string& label, const std::string& body,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The JavaScript transport injected into app-origin windows; token binds the
// messages to the window's top document.
std::string bridge_script(std::string_view token);

}  // namespace halm::shell
