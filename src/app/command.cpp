/*
 * Routes a named call to its registered body, reads typed arguments out of it and writes the JSON
 * text that goes back. dispatch_command finds the table entry, copies the body out under the
 * registry lock and runs it inline or as a task; run_body then passes the outcome to the reply
 * handle, which lets only the first answer through. Readers built on required or optional_arg
 * share one path: lookup finds the value, a converter checks it and returns a bare detail, and the
 * wrapper adds the key and command name. Channel messages go through a sink with its own lock.
 */
#include "app/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "app/hostlog.h"
#include "common/threads.h"

namespace halm::cmd {

// ---------------------------------------------------------------- reply handle

CommandReply::CommandReply(ResolveFn resolve, RejectFn reject, ResolveBytesFn resolve_bytes)
    : resolve_(std::move(resolve)), reject_(std::move(reject)), resolve_bytes_(std::move(resolve_bytes)) {}

void CommandReply::resolve(std::string json) {
  // The exchange claims the answer in one atomic step, so of two racing threads only the one that
  // saw false goes on. An empty callback still uses up the answer.
  if (answered_.exchange(true)) return;
  if (resolve_) resolve_(std::move(json));
}

void CommandReply::resolve_bytes(std::string bytes) {
  // This test must come before answered_ is claimed: resolve claims it itself, and would return
  // silently if the flag were already set here.
  if (!resolve_bytes_) {
    resolve(reply_bytes(bytes));
    return;
  }
  if (answered_.exchange(true)) return;
  resolve_bytes_(std::move(bytes));
}

// Shares answered_ with both resolve paths, so an error that arrives after a success is dropped.
void CommandReply::reject(std::string error_text) {
  if (answered_.exchange(true)) return;
  if (reject_) reject_(std::move(error_text));
}

// ---------------------------------------------------------------- registry

namespace {

// mu guards both the slots and the restart handler. The vector gets its full size at construction
// and is not resized afterwards.
struct Registry {
  std::mutex mu;
  // One slot per entry of the command table, in its order: the dispatcher has
  // the entry already, so finding a body needs no search by name.
  std::vector<Body> bodies = std::vector<Body>(command_table().size());
  std::function<void(const CommandCall&)> restart;
};

// Bodies register from static initialisers in other libraries, so the registry
// must exist before any of them runs: construct on first use, never destroy.
Registry& registry() {
  // Because it is never deleted, a task still running while static objects are destroyed at exit
  // can still lock mu.
  static Registry* r = new Registry;
  return *r;
}

// The index is the entry's distance from the start of the table, so the fourth entry gives
// bodies[3]. The entry must be a reference into command_table() itself; the address of a copied
// TableEntry would give a meaningless index. The caller holds r.mu.
Body& body_slot(Registry& r, const TableEntry& entry) {
  return r.bodies[static_cast<std::size_t>(&entry - command_table().data())];
}

// Returns a copy so that the body runs after the lock is released. A body that calls has_body or
// dispatches another command would otherwise lock the same non-recursive mutex twice.
Body lookup_body(const TableEntry& entry) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return body_slot(r, entry);
}

// Needs a non-null call.reply, which dispatch_command guarantees by filling in a missing one.
void run_body(const Body& body, const CommandCall& call) {
  try {
    auto out = body(call);
    if (out) call.reply->resolve(std::move(*out));
    else call.reply->reject(std::move(out.error()));
  } catch (const std::exception& e) {
    // A body that throws still answers; the page must never wait forever.
    hostlog::line(fmt::format("[halm:panic] command {} failed: {}", call.name, e.what()));
    // If the body had already answered before it threw, this reject is ignored and only the log
    // line tells of the failure.
    call.reply->reject(fmt::format("{}: internal error: {}", call.name, e.what()));
  } catch (...) {
    hostlog::line(fmt::format("[halm:panic] command {} failed", call.name));
    call.reply->reject(fmt::format("{}: internal error", call.name));
  }
}

}  // namespace

// Aborts instead of returning an error because registration runs from static initialisers, where
// no caller could handle one. The messages print with an explicit length since a string_view need
// not end in a NUL.
void register_body(std::string_view name, Body body) {
  const TableEntry* entry = find_command(name);
  if (!entry) {
    std::fprintf(stderr, "halm: command %.*s is not in the command table\n", int(name.size()), name.data());
    std::abort();
  }
  auto& r = registry();
  std::lock_guard lk(r.mu);
  Body& slot = body_slot(r, *entry);
  // An empty function marks a free slot, so registering an empty Body leaves the command without
  // one.
  if (slot) {
    std::fprintf(stderr, "halm: command %.*s registered twice\n", int(name.size()), name.data());
    std::abort();
  }
  slot = std::move(body);
}

void register_bytes_body(std::string_view name, BytesBody body) {
  // Wraps the bytes body as an ordinary one, so lookup, threading and exception handling stay the
  // same. An error goes back as the outcome and run_body rejects with it; a success is answered
  // here, before run_body sees the empty string.
  register_body(name, [body = std::move(body)](const CommandCall& c) -> Outcome {
    auto r = body(c);
    if (!r) return std::unexpected(std::move(r.error()));
    c.reply->resolve_bytes(std::move(*r));
    return std::string();  // answered already; the handle ignores a second answer
  });
}

// Looks only at the slots: app_restart and app_force_crash are handled by name in dispatch_command
// and need no body to work.
bool has_body(std::string_view name) {
  const TableEntry* entry = find_command(name);
  return entry && static_cast<bool>(lookup_body(*entry));
}

// Replaces an earlier handler; an empty one makes app_restart unhandled again.
void set_restart_handler(std::function<void(const CommandCall&)> handler) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.restart = std::move(handler);
}

// Takes the call by value so that it can be moved into a task. The two names handled specially are
// tested before the body lookup, so a body registered under either would not run.
bool dispatch_command(CommandCall call) {
  const TableEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->name == "app_force_crash") {
    // Fail fast: no unwinding, no log, no answer.
    _exit(7);
  }
  if (entry->name == "app_restart") {
    // Copied under the lock and called outside it, so the handler may use the registry. It gets
    // the call as it came, and its reply may be null.
    std::function<void(const CommandCall&)> restart;
    {
      auto& r = registry();
      std::lock_guard lk(r.mu);
      restart = r.restart;
    }
    if (!restart) return false;
    restart(call);
    return true;
  }
  Body body = lookup_body(*entry);
  if (!body) return false;
  // A handle without callbacks lets run_body and the bytes wrapper use reply without a null check;
  // the answers just go nowhere.
  if (!call.reply) call.reply = std::make_shared<CommandReply>(nullptr, nullptr);
  // A synchronous body has finished when this returns true. For an asynchronous one true means
  // only that the task was handed over, and errors reach the caller through the reply.
  if (entry->mode == Mode::Sync) {
    run_body(body, call);
  } else {
    // The task owns the body and the call, since both locals are gone once this function returns.
    runtime::spawn([body = std::move(body), call = std::move(call)]() { run_body(body, call); });
  }
  return true;
}

// ---------------------------------------------------------------- arguments

std::string invalid_args(const CommandCall& c, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, c.name, detail);
}

namespace {

using Found = std::expected<const wire::Value*, std::string>;

// The value under the key, nullptr when absent, or the bytes-payload failure.
Found lookup(const CommandCall& c, std::string_view key) {
  // A bytes payload has no keys, so even an optional argument fails here instead of counting as
  // absent.
  if (std::holds_alternative<Bytes>(c.args))
    return std::unexpected(invalid_args(
        c, key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", c.name, key)));
  return std::get<wire::Value>(c.args).find(key);
}

// For key mode of set_network_mode the full text is: invalid args `mode` for command
// `set_network_mode`: command set_network_mode missing required key mode.
std::string missing(const CommandCall& c, std::string_view key) {
  return invalid_args(c, key, fmt::format("command {} missing required key {}", c.name, key));
}

std::string bad_type(const wire::Value& v, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", wire::unexpected(v), wanted);
}

// For the right kind of JSON value outside the range, such as -1 for a u32; a string there goes
// through bad_type instead.
std::string bad_value(const wire::Value& v, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", wire::unexpected(v), wanted);
}

// Converters answer the value or a bare detail text.
std::expected<std::string, std::string> conv_text(const wire::Value& v) {
  if (!v.is_string()) return std::unexpected(bad_type(v, "a string"));
  return v.str();
}

// A non-negative integer is accepted whether the value holds it as signed or unsigned. A signed 5
// gives 5, a signed -1 is an invalid value, and a float is an invalid type.
std::expected<std::uint64_t, std::string> conv_unsigned(const wire::Value& v, std::string_view wanted) {
  if (v.is_uint()) return std::get<std::uint64_t>(v.v);
  if (v.is_int()) {
    auto i = std::get<std::int64_t>(v.v);
    if (i < 0) return std::unexpected(bad_value(v, wanted));
    return static_cast<std::uint64_t>(i);
  }
  return std::unexpected(bad_type(v, wanted));
}

std::expected<std::int64_t, std::string> conv_signed(const wire::Value& v) {
  if (v.is_int()) return std::get<std::int64_t>(v.v);
  // Refused by its stored kind without comparing, so a number passes as i64 only when it is held
  // as signed.
  if (v.is_uint()) return std::unexpected(bad_value(v, "i64"));
  return std::unexpected(bad_type(v, "i64"));
}

// Integers widen to double, which is exact up to 2^53; 9007199254740993 becomes 9007199254740992.
std::expected<double, std::string> conv_float(const wire::Value& v) {
  if (v.is_float()) return std::get<double>(v.v);
  if (v.is_int()) return static_cast<double>(std::get<std::int64_t>(v.v));
  if (v.is_uint()) return static_cast<double>(std::get<std::uint64_t>(v.v));
  return std::unexpected(bad_type(v, "f64"));
}

std::expected<std::vector<std::string>, std::string> conv_text_list(const wire::Value& v) {
  if (!v.is_array()) return std::unexpected(bad_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.arr().size());
  // The first element that is not a string fails the whole list, and the detail does not say which
  // one it was.
  for (const auto& e : v.arr()) out.push_back(HALM_TRY(conv_text(e)));
  return out;
}

// Reads a required argument through a converter, wrapping its detail.
template <class Conv>
auto required(const CommandCall& c, std::string_view key, Conv conv)
    -> std::expected<typename decltype(conv(std::declval<const wire::Value&>()))::value_type, std::string> {
  const wire::Value* v = HALM_TRY(lookup(c, key));
  if (!v) return std::unexpected(missing(c, key));
  // A null that is present still goes to the converter, so it fails as a wrong type and not as a
  // missing key.
  auto r = conv(*v);
  if (!r) return std::unexpected(invalid_args(c, key, r.error()));
  return std::move(*r);
}

// Optional kinds: absent and null both give none.
template <class Conv>
auto optional_arg(const CommandCall& c, std::string_view key, Conv conv)
    -> std::expected<std::optional<typename decltype(conv(std::declval<const wire::Value&>()))::value_type>, std::string> {
  const wire::Value* v = HALM_TRY(lookup(c, key));
  if (!v || v->is_null()) return std::nullopt;
  auto r = conv(*v);
  // A value that is present but wrong is an error; it does not fall back to none.
  if (!r) return std::unexpected(invalid_args(c, key, r.error()));
  return std::move(*r);
}

}  // namespace

// Does no conversion, so null succeeds here and arg_record leaves it to its reader. The caller
// does not own the pointer.
std::expected<const wire::Value*, std::string> arg_raw(const CommandCall& c, std::string_view key) {
  const wire::Value* v = HALM_TRY(lookup(c, key));
  if (!v) return std::unexpected(missing(c, key));
  return v;
}

std::expected<std::string, std::string> arg_text(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_text);
}
std::expected<std::optional<std::string>, std::string> arg_opt_text(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, conv_text);
}
std::expected<std::vector<std::string>, std::string> arg_text_list(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_text_list);
}
std::expected<std::optional<std::vector<std::string>>, std::string> arg_opt_text_list(const CommandCall& c,
                                                                                     std::string_view key) {
  return optional_arg(c, key, conv_text_list);
}
std::expected<std::vector<std::uint8_t>, std::string> arg_bytes(const CommandCall& c, std::string_view key) {
  return required(c, key, [](const wire::Value& v) -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (!v.is_array()) return std::unexpected(bad_type(v, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(v.arr().size());
    for (const auto& e : v.arr()) {
      auto n = HALM_TRY(conv_unsigned(e, "u8"));
      // 255 passes and 256 is refused; negative elements already failed in conv_unsigned.
      if (n > 255) return std::unexpected(bad_value(e, "u8"));
      out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
  });
}
std::expected<std::uint64_t, std::string> arg_size(const CommandCall& c, std::string_view key) {
  // The usize and u64 readers accept the same 64-bit range; the name changes only the error text.
  return required(c, key, [](const wire::Value& v) { return conv_unsigned(v, "usize"); });
}
std::expected<std::optional<std::uint64_t>, std::string> arg_opt_size(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, [](const wire::Value& v) { return conv_unsigned(v, "usize"); });
}
std::expected<std::uint64_t, std::string> arg_u64(const CommandCall& c, std::string_view key) {
  return required(c, key, [](const wire::Value& v) { return conv_unsigned(v, "u64"); });
}
std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, [](const wire::Value& v) { return conv_unsigned(v, "u64"); });
}
namespace {
// Unsigned kinds narrower than 64 bits: a value past the kind's range is an
// invalid value of that kind, as for a negative one.
template <class U>
auto conv_narrow(std::string_view wanted) {
  // The lambda keeps only a view of wanted, so callers must pass text that outlives it, as the
  // literals below do. For u16, 65535 passes and 70000 is an invalid value; without the check the
  // cast would wrap it to 4464.
  return [wanted](const wire::Value& v) -> std::expected<U, std::string> {
    auto n = HALM_TRY(conv_unsigned(v, wanted));
    if (n > std::numeric_limits<U>::max()) return std::unexpected(bad_value(v, wanted));
    return static_cast<U>(n);
  };
}
}  // namespace
std::expected<std::uint32_t, std::string> arg_u32(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_narrow<std::uint32_t>("u32"));
}
std::expected<std::optional<std::uint32_t>, std::string> arg_opt_u32(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, conv_narrow<std::uint32_t>("u32"));
}
std::expected<std::uint16_t, std::string> arg_u16(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_narrow<std::uint16_t>("u16"));
}
std::expected<std::optional<std::uint16_t>, std::string> arg_opt_u16(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, conv_narrow<std::uint16_t>("u16"));
}
std::expected<std::int64_t, std::string> arg_i64(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_signed);
}
std::expected<std::optional<std::int64_t>, std::string> arg_opt_i64(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, conv_signed);
}
std::expected<double, std::string> arg_f64(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_float);
}
std::expected<std::optional<double>, std::string> arg_opt_f64(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, conv_float);
}
namespace {
std::expected<bool, std::string> conv_bool(const wire::Value& v) {
  // Nothing is coerced: 0, 1 and the text "true" are all type errors.
  if (!v.is_bool()) return std::unexpected(bad_type(v, "a boolean"));
  return std::get<bool>(v.v);
}
}  // namespace
std::expected<bool, std::string> arg_bool(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_bool);
}
std::expected<std::optional<bool>, std::string> arg_opt_bool(const CommandCall& c, std::string_view key) {
  return optional_arg(c, key, conv_bool);
}
// Returns a value of its own where arg_raw gives a pointer. Null is accepted; only a missing key
// or a bytes payload fails.
std::expected<wire::Value, std::string> arg_json(const CommandCall& c, std::string_view key) {
  const wire::Value* v = HALM_TRY(lookup(c, key));
  if (!v) return std::unexpected(missing(c, key));
  return *v;
}

namespace {
std::expected<std::vector<std::int16_t>, std::string> conv_i16_list(const wire::Value& v) {
  if (!v.is_array()) return std::unexpected(bad_type(v, "a sequence"));
  std::vector<std::int16_t> out;
  out.reserve(v.arr().size());
  for (const auto& e : v.arr()) {
    if (e.is_int()) {
      auto i = std::get<std::int64_t>(e.v);
      // Checked on the 64-bit value before the cast: 32767 passes, while 32768 would turn into
      // -32768.
      if (i < std::numeric_limits<std::int16_t>::min() || i > std::numeric_limits<std::int16_t>::max())
        return std::unexpected(bad_value(e, "i16"));
      out.push_back(static_cast<std::int16_t>(i));
    } else if (e.is_uint()) {
      return std::unexpected(bad_value(e, "i16"));
    } else {
      return std::unexpected(bad_type(e, "i16"));
    }
  }
  return out;
}

std::expected<StringMap, std::string> conv_string_map(const wire::Value& v) {
  if (!v.is_object()) return std::unexpected(bad_type(v, "a map"));
  StringMap out;
  // insert_or_assign makes a later entry win, where emplace would keep the earlier one. One value
  // that is not a string fails the whole map.
  for (const auto& [name, value] : v.obj()) out.insert_or_assign(name, HALM_TRY(conv_text(value)));
  return out;
}

// Guards the sink apart from the registry, so sends and command lookups do not wait for each
// other.
std::mutex channel_mu;
// Callers must hold channel_mu while they use the reference.
ChannelSink& channel_sink() {
  static auto* sink = new ChannelSink;
  return *sink;
}
}  // namespace

std::expected<std::vector<std::int16_t>, std::string> arg_i16_list(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_i16_list);
}
std::expected<StringMap, std::string> arg_string_map(const CommandCall& c, std::string_view key) {
  return required(c, key, conv_string_map);
}
// The window label comes from the call, not from the argument, so the id is always paired with the
// calling window. Whether such a channel is open is not checked here.
std::expected<Channel, std::string> arg_channel(const CommandCall& c, std::string_view key) {
  auto id = HALM_TRY(required(c, key, [](const wire::Value& v) { return conv_unsigned(v, "a channel id"); }));
  return Channel(c.window.label, id);
}

// A send that has already copied the old sink may still be running in it after this returns, so
// what that sink uses must outlive such sends.
void set_channel_sink(ChannelSink sink) {
  std::lock_guard lk(channel_mu);
  channel_sink() = std::move(sink);
}

// The sink runs outside the lock, so a slow one does not hold up other senders and it may itself
// replace the sink. Sends from different threads get no order from this lock.
std::expected<void, std::string> Channel::send(std::string_view payload_json) const {
  ChannelSink sink;
  {
    std::lock_guard lk(channel_mu);
    sink = channel_sink();
  }
  if (!sink) return std::unexpected(std::string("no page is listening on channel ") + std::to_string(id_));
  return sink(label_, id_, payload_json);
}

// ---------------------------------------------------------------- replies

std::string message_too_large(std::size_t bytes) {
  // The limit prints as 1140850688, which is 1073741824 plus 67108864.
  return fmt::format("message of {} bytes is over the {}-byte limit", bytes, kMaxMessageBytes);
}

// An absent text gives a bare null, while the text null comes out in quotes, so the page can tell
// them apart.
std::string reply_opt_text(const std::optional<std::string>& s) { return s ? wire::json_string(*s) : "null"; }
std::string reply_int(std::int64_t i) { return std::to_string(i); }
std::string reply_uint(std::uint64_t u) { return std::to_string(u); }

std::string reply_text_list(const std::vector<std::string>& v) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    wire::append_json_string(out, v[i]);
  }
  out += ']';
  return out;
}

std::string reply_bytes(std::string_view bytes) {
  std::string out;
  // A byte takes at most three digits and a comma, plus two brackets, so the string never has to
  // grow. Bytes 0x01 and 0xFF reserve 10 characters and give [1,255].
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    // char may be signed; without the cast 0xFF could print as -1.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

}  // namespace halm::cmd

namespace halm::cmd {

std::string serialize_http_reply(const HttpReply& r) {
  std::string out;
  // Only a starting size: escapes in the body and long headers can make the text grow past it.
  out.reserve(128 + r.body.size());
  out += "{\"status\":";
  out += std::to_string(r.status);
  out += ",\"body\":";
  wire::append_json_string(out, r.body);
  // ok is written as given and not worked out from status, so whoever fills the record must keep
  // the two in step.
  out += r.ok ? ",\"ok\":true" : ",\"ok\":false";
  out += ",\"content_type\":";
  if (r.content_type) wire::append_json_string(out, *r.content_type);
  else out += "null";
  out += ",\"headers\":{";
  bool first = true;
  // The map is unordered, so header order can differ between replies and must not be relied on.
  for (const auto& [name, value] : r.headers) {
    if (!first) out += ',';
    first = false;
    wire::append_json_string(out, name);
    out += ':';
    wire::append_json_string(out, value);
  }
  out += "}}";
  return out;
}

}  // namespace halm::cmd
