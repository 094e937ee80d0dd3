/*
 * Carries one WebAssembly run from base64 request to JSON answer. run_command decodes both inputs
 * and turns the caps into a count of log grants; run then instruments the module, reserves its
 * footprint in a shared memory budget and hands it to the engine. Guest log lines come back
 * through a per-run GuestLog, and engine failures are mapped to WasmRunError, whose text
 * run_command returns. Instrumenting must come first, since it yields both the footprint to
 * reserve and the guards the engine reads.
 */
#include "mcp/wasm.h"

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "common/try.h"

namespace halm::mcp::wasm {

std::string WasmRunError::text() const {
  switch (kind) {
    case ErrorKind::Compile:
      return "wasm compile failed: " + detail;
    case ErrorKind::Instantiate:
      return "wasm instantiate failed (an unresolved import means the module requested a capability that was not "
             "granted \u2014 deny-all): " +
             detail;
    case ErrorKind::Abi:
      return "wasm ABI error: " + detail;
    case ErrorKind::Trap:
      return "wasm trap: " + detail;
    case ErrorKind::Output:
      return "wasm output error: " + detail;
    case ErrorKind::Memory:
      return "wasm run refused: " + detail;
  }
  return detail;
}

// Counts grants instead of setting a flag: {"log", "log"} gives 2, which the engine refuses as a
// duplicate definition. Other names are ignored, and no list grants nothing.
Caps caps_from(const std::optional<std::vector<std::string>>& texts) {
  Caps caps;
  if (texts)
    for (const auto& t : *texts)
      if (t == "log") ++caps.log;
  return caps;
}

namespace {

// The guest's lines for the host log: at most kMaxLogLines per run, each cut
// at kMaxLogBytes on a character boundary, and only text that is UTF-8.
class GuestLog {
 public:
  void write(std::string_view bytes) {
    if (lines_ >= kMaxLogLines) {
      if (!noted_) {
        noted_ = true;
        hostlog::line(fmt::format("[halm:mcp-wasm] guest log reached {} lines; the run's further lines are dropped",
                                  kMaxLogLines));
      }
      return;
    }
    // bytes[end] is the first byte dropped; while it is a continuation byte, the cut moves back,
    // at most 3 bytes. A four-byte character starting at 4094 makes end go 4096, 4095, 4094, so it
    // is dropped whole.
    if (bytes.size() > kMaxLogBytes) {
      // Cut first (a character the cut splits goes), then check only what is kept.
      std::size_t end = kMaxLogBytes;
      while (end > kMaxLogBytes - 3 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
      bytes = bytes.substr(0, end);
    }
    // Rejected text returns before the count, so it uses up none of the run's lines.
    if (!text::validate_utf8(bytes)) return;
    ++lines_;
    hostlog::line("[mcp-wasm:guest] " + std::string(bytes));
  }

 private:
  std::size_t lines_ = 0;
  bool noted_ = false;
};

// Memory has no engine counterpart: only MemoryBudget::take produces it. Ok would fall to Trap, so
// run tests for it first.
ErrorKind kind_of(engine::Kind k) {
  switch (k) {
    case engine::Kind::Compile: return ErrorKind::Compile;
    case engine::Kind::Instantiate: return ErrorKind::Instantiate;
    case engine::Kind::Abi: return ErrorKind::Abi;
    case engine::Kind::Output: return ErrorKind::Output;
    default: return ErrorKind::Trap;
  }
}

}  // namespace

// A moved-from Hold has a null budget and gives nothing back, so each reservation is returned
// once.
MemoryBudget::Hold::~Hold() {
  if (!budget_) return;
  {
    std::lock_guard lk(budget_->mu_);
    budget_->held_ -= bytes_;
  }
  // Wakes every waiter, because they may need different amounts and the freed bytes may suit only
  // some.
  budget_->freed_.notify_all();
}

std::expected<MemoryBudget::Hold, WasmRunError> MemoryBudget::take(std::uint64_t bytes) {
  // Rounds up, so a single byte reads as 1 MiB and not 0.
  const auto mib = [](std::uint64_t n) { return (n + (1u << 20) - 1) >> 20; };
  // Refused at once, as no run ending could ever make room for it.
  if (bytes > total_)
    return std::unexpected(WasmRunError{
        ErrorKind::Memory, fmt::format("the module may need up to {} MiB, more than the {} MiB all WebAssembly runs "
                                       "share",
                                       mib(bytes), mib(total_))});
  std::unique_lock lk(mu_);
  if (!freed_.wait_for(lk, wait_, [&] { return held_ + bytes <= total_; }))
    return std::unexpected(WasmRunError{
        ErrorKind::Memory,
        fmt::format("the module may need up to {} MiB and the runs in progress hold {} of the {} MiB all WebAssembly "
                    "runs share; none ended within {} s",
                    mib(bytes), mib(held_), mib(total_),
                    std::chrono::ceil<std::chrono::seconds>(wait_).count())});
  held_ += bytes;
  return Hold(this, bytes);
}

MemoryBudget& runs_budget() {
  // Never deleted, so a Hold released during process exit still finds its mutex alive.
  static auto* b = new MemoryBudget(kRunsMemoryBudget, kBudgetWait);
  return *b;
}

std::expected<std::string, WasmRunError> run(std::string_view module_bytes, std::string_view input, Caps caps) {
  return run(module_bytes, input, caps, runs_budget());
}

std::expected<std::string, WasmRunError> run(std::string_view module_bytes, std::string_view input, Caps caps,
                                             MemoryBudget& budget) {
  Prepared prepared;
  const std::string metered = HALM_TRY(instrument(module_bytes, &prepared));
  // Must stay a named local: it keeps the reservation until run returns, while a discarded
  // temporary would free it before the engine starts.
  const auto hold = HALM_TRY(budget.take(prepared.footprint));
  GuestLog log;
  auto out = engine::run_metered(metered, input, caps.log, [&](std::string_view bytes) { log.write(bytes); },
                                 prepared.guards);
  if (out.kind != engine::Kind::Ok) return std::unexpected(WasmRunError{kind_of(out.kind), std::move(out.detail)});
  return std::move(out.output);
}

std::expected<std::string, std::string> run_command(std::string_view module_b64, std::string_view input_b64,
                                                    const std::optional<std::vector<std::string>>& caps) {
  auto module = base64::decode(module_b64);
  if (!module) return std::unexpected("module_b64 decode: " + module.error());
  auto input = base64::decode(input_b64);
  if (!input) return std::unexpected("input_b64 decode: " + input.error());
  auto out = run(*module, *input, caps_from(caps));
  if (!out) return std::unexpected(out.error().text());
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("output_b64", base64::encode(*out)).field_null("fuel_used");
  });
}

}  // namespace halm::mcp::wasm
