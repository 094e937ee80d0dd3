// The command surface: one call = (name, JSON arguments, calling window),
// answered exactly once with JSON text or an error text.
//
// Each subsystem registers the bodies of its own commands from its own
// commands.cpp with HALM_COMMANDS; the dispatcher's fixed table decides whether a
// body runs on the delivering thread (synchronous) or as a task (asynchronous).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/try.h"
#include "common/value.h"
#include "common/wire.h"

namespace halm::cmd {

// One-shot reply handle. resolve/reject after the first answer are ignored
// (and flagged in debug builds).
class CommandReply {
 public:
  using ResolveFn = std::function<void(std::string json)>;
  using RejectFn = std::function<void(std::string error_text)>;
  // Takes a raw binary answer (not JSON). Without one, raw bytes are answered
  // as a JSON array of byte values.
  using ResolveBytesFn = std::function<void(std::string bytes)>;
  CommandReply(ResolveFn resolve, RejectFn reject, ResolveBytesFn resolve_bytes = nullptr);
  void resolve(std::string json);
  void resolve_bytes(std::string bytes);
  void reject(std::string error_text);
  bool answered() const { return answered_.load(); }

 private:
  ResolveFn resolve_;
  RejectFn reject_;
  ResolveBytesFn resolve_bytes_;
  std::atomic<bool> answered_{false};
};

// The window a call came from. The shell fills these from the web view itself,
// never from the message.
struct CallingWindow {
  std::string label;   // "main", "popout-…", …; empty when there is no window (console)
  std::string origin;
};

struct Bytes {
  std::vector<std::uint8_t> data;
};

struct CommandCall {
  std::string name;
  std::variant<wire::Value, Bytes> args;
  std::shared_ptr<CommandReply> reply;
  CallingWindow window;
};

// What a body answers: JSON text (already written) or an error text.
using Outcome = std::expected<std::string, std::string>;
using Body = std::function<Outcome(const CommandCall&)>;

// Registers the body of a command of the table. Registering a name outside the
// table, or twice, aborts at start-up (a programming error).
void register_body(std::string_view name, Body body);

// A body whose success is raw bytes, answered through resolve_bytes.
using BytesOutcome = std::expected<std::string, std::string>;
using BytesBody = std::function<BytesOutcome(const CommandCall&)>;
void register_bytes_body(std::string_view name, BytesBody body);

enum class Mode { Sync, Async };
struct TableEntry {
  std::string_view name;
  Mode mode;
};
// The fixed table of every command name; nullptr when the name is not in it.
const TableEntry* find_command(std::string_view name);
std::span<const TableEntry> command_table();
// True once a body is registered for the name.
bool has_body(std::string_view name);

// `app_restart` never answers: the shell re-executes the program. The shell
// installs the handler; without one the call is not handled.
void set_restart_handler(std::function<void(const CommandCall&)> handler);

// Hands the call to its command. False ("not handled") for names outside the
// table or without a registered body; the call is then released unanswered.
bool dispatch_command(CommandCall call);

// ---- argument reading: each answers the value or the full "invalid args" text.
std::expected<std::string, std::string> arg_text(const CommandCall& c, std::string_view key);
std::expected<std::optional<std::string>, std::string> arg_opt_text(const CommandCall& c, std::string_view key);
std::expected<std::vector<std::string>, std::string> arg_text_list(const CommandCall& c, std::string_view key);
std::expected<std::optional<std::vector<std::string>>, std::string> arg_opt_text_list(const CommandCall& c, std::string_view key);
std::expected<std::vector<std::uint8_t>, std::string> arg_bytes(const CommandCall& c, std::string_view key);
std::expected<std::uint64_t, std::string> arg_size(const CommandCall& c, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> arg_opt_size(const CommandCall& c, std::string_view key);
std::expected<std::uint64_t, std::string> arg_u64(const CommandCall& c, std::string_view key);
std::expected<std::int64_t, std::string> arg_i64(const CommandCall& c, std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> arg_opt_i64(const CommandCall& c, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const CommandCall& c, std::string_view key);
std::expected<std::uint32_t, std::string> arg_u32(const CommandCall& c, std::string_view key);
std::expected<std::optional<std::uint32_t>, std::string> arg_opt_u32(const CommandCall& c, std::string_view key);
std::expected<std::uint16_t, std::string> arg_u16(const CommandCall& c, std::string_view key);
std::expected<std::optional<std::uint16_t>, std::string> arg_opt_u16(const CommandCall& c, std::string_view key);
std::expected<double, std::string> arg_f64(const CommandCall& c, std::string_view key);
std::expected<std::optional<double>, std::string> arg_opt_f64(const CommandCall& c, std::string_view key);
std::expected<bool, std::string> arg_bool(const CommandCall& c, std::string_view key);
std::expected<std::optional<bool>, std::string> arg_opt_bool(const CommandCall& c, std::string_view key);
std::expected<wire::Value, std::string> arg_json(const CommandCall& c, std::string_view key);
// Signed 16-bit integers (audio samples): each element a JSON integer in range.
std::expected<std::vector<std::int16_t>, std::string> arg_i16_list(const CommandCall& c, std::string_view key);
// An object whose every value is a string, as an unordered name-to-text map (of
// a name given twice the later value stays). Null is refused like any non-object.
using StringMap = std::unordered_map<std::string, std::string>;
std::expected<StringMap, std::string> arg_string_map(const CommandCall& c, std::string_view key);

// A per-call channel: the page passes the id of a channel it opened, and the
// body sends JSON messages on it, in order, while the call runs. Messages go to
// the calling window through the sink the shell (or the console) installs.
class Channel {
 public:
  Channel(std::string window_label, std::uint64_t id) : label_(std::move(window_label)), id_(id) {}
  // Sends one JSON value; the error text says why it did not reach the page.
  std::expected<void, std::string> send(std::string_view payload_json) const;
  std::uint64_t id() const { return id_; }
  const std::string& window_label() const { return label_; }

 private:
  std::string label_;
  std::uint64_t id_;
};
std::expected<Channel, std::string> arg_channel(const CommandCall& c, std::string_view key);
using ChannelSink =
    std::function<std::expected<void, std::string>(const std::string& window_label, std::uint64_t id, std::string_view payload_json)>;
// Replaces the channel sink; without one every send fails.
void set_channel_sink(ChannelSink sink);

// A request record: `reader` turns the value into T or a detail text; null and
// a missing key are refused like any required argument.
template <class T>
using RecordReader = std::function<std::expected<T, std::string>(const wire::Value&)>;
std::expected<const wire::Value*, std::string> arg_raw(const CommandCall& c, std::string_view key);
std::string invalid_args(const CommandCall& c, std::string_view key, std::string_view detail);

template <class T>
std::expected<T, std::string> arg_record(const CommandCall& c, std::string_view key, const RecordReader<T>& reader) {
  auto raw = HALM_TRY(arg_raw(c, key));
  auto r = reader(*raw);
  if (!r) return std::unexpected(invalid_args(c, key, r.error()));
  return std::move(*r);
}

// An optional request record: absent or null is none.
template <class T>
std::expected<std::optional<T>, std::string> arg_opt_record(const CommandCall& c, std::string_view key,
                                                            const RecordReader<T>& reader) {
  if (std::holds_alternative<Bytes>(c.args)) return std::unexpected(arg_raw(c, key).error());  // the bytes refusal
  const wire::Value* v = std::get<wire::Value>(c.args).find(key);
  if (!v || v->is_null()) return std::nullopt;
  auto r = reader(*v);
  if (!r) return std::unexpected(invalid_args(c, key, r.error()));
  return std::optional<T>(std::move(*r));
}

// ---- one message's size
// The largest request line or bridge message. The biggest argument is a PDF
// render's media: one blob may hold 2^28 bytes, and the page sends blobs as
// arrays of numbers, up to four characters a byte ("255,"): 1 GiB, plus room
// for the document and the rest of the message.
inline constexpr std::size_t kMaxMessageBytes = (std::size_t{4} << 28) + (std::size_t{64} << 20);
// The refusal of a bigger one: it names the sizes only, never the content.
std::string message_too_large(std::size_t bytes);

// ---- reply writers
inline std::string reply_null() { return "null"; }
inline std::string reply_bool(bool b) { return b ? "true" : "false"; }
inline std::string reply_text(std::string_view s) { return wire::json_string(s); }
std::string reply_opt_text(const std::optional<std::string>& s);
std::string reply_int(std::int64_t i);
std::string reply_uint(std::uint64_t u);
std::string reply_text_list(const std::vector<std::string>& v);
std::string reply_bytes(std::string_view bytes);

// The answer of the generic HTTP commands: the page reads these snake_case keys.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // decoded lossily as UTF-8
  bool ok = false;   // status 200..299
  std::optional<std::string> content_type;
  StringMap headers;
};
// {"status","body","ok","content_type","headers"} in this order; content_type null when absent.
std::string serialize_http_reply(const HttpReply& r);

// ---- the reply adapter: a body's plain function answers an expected; its
// value goes through a writer, its error becomes the error text unchanged.
//
//   return cmd::answer(photos::get_photo(id), photos::ipc_json_opt_photo);
//   return cmd::answer_null(notes::delete_note(id));
//
// Error values render through error_text: a string as it is, a typed error
// through its message() (the store errors) or text() (sql::Error).
inline std::string error_text(std::string e) { return e; }
template <class E>
  requires requires(const E& e) { { e.message() } -> std::convertible_to<std::string>; }
std::string error_text(const E& e) {
  return e.message();
}
template <class E>
  requires(!requires(const E& e) { e.message(); }) && requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
  }
std::string error_text(const E& e) {
  return e.text();
}

template <class T, class E, class W>
Outcome answer(std::expected<T, E> r, W&& write) {
  if (!r) return std::unexpected(error_text(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return std::forward<W>(write)();
  } else {
    return std::forward<W>(write)(*r);
  }
}

template <class T, class E>
Outcome answer_null(std::expected<T, E> r) {
  if (!r) return std::unexpected(error_text(std::move(r.error())));
  return reply_null();
}

}  // namespace halm::cmd

// Registers a subsystem's bodies at start-up: HALM_COMMANDS(files) { register_body(...); }
// The library holding it must be linked whole (halm_link_commands in CMake).
#define HALM_COMMANDS(tag)                                                  \
  static void halm_register_commands_##tag();                               \
  [[maybe_unused]] static const bool halm_commands_registered_##tag =       \
      (halm_register_commands_##tag(), true);                               \
  static void halm_register_commands_##tag()
