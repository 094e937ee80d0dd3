// Running a metered WebAssembly module: its own store in wabt's interpreter,
// the one host import resolved by hand, memory and tables capped, the guest
// ABI (memory, alloc, run) and the output copied out. C++17: see the header.
#include "mcp/wasm_engine.h"

#include <wabt/binary-reader.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace halm::mcp::wasm::engine {

namespace {

namespace interp = wabt::interp;
using interp::Value;
using interp::Values;
using interp::ValueType;

Outcome fail(Kind kind, std::string detail) { return Outcome{kind, std::move(detail), {}}; }

bool is_type(const interp::ExternType& t, const interp::ValueTypes& params, const interp::ValueTypes& results) {
  const auto* f = wabt::dyn_cast<interp::FuncType>(&t);
  return f && f->params == params && f->results == results;
}

struct Sandbox {
  interp::Store store{wabt::Features{}};
  interp::Instance::Ptr instance;
  Guards guards;  // what the module carries besides the counter (see instrument())
  std::size_t memory_export = SIZE_MAX;
  const LogSink* log = nullptr;

  // The text of a trap; fuel exhaustion is told apart from a guest's own
  // `unreachable` by the counter's sign (the counter is the last global).
  Outcome trap(const interp::Trap::Ptr& t) {
    if (instance && !instance->globals().empty()) {
      auto fuel = store.UnsafeGet<interp::Global>(instance->globals().back());
      if (fuel->Get().Get<interp::s64>() < 0) return fail(Kind::Trap, "out of fuel");
    }
    // A guard turns negative when it trips.
    const auto tripped = [&](std::size_t from_end) {
      const auto& globals = instance->globals();
      if (globals.size() < from_end + 1) return false;
      auto held = store.UnsafeGet<interp::Global>(globals[globals.size() - 1 - from_end]);
      return held->Get().Get<interp::s64>() < 0;
    };
    if (instance && guards.locals && tripped(1))
      return fail(Kind::Trap, "call stack holds more than " + std::to_string(kMaxStackLocals) + " locals");
    // The same words as the interpreter's own trap on a direct call.
    if (instance && guards.depth && tripped(guards.locals ? 2 : 1)) return fail(Kind::Trap, "call stack exhausted");
    return fail(Kind::Trap, t ? t->message() : std::string("trap"));
  }

  // Calls a function; on a trap fills `out` and answers false.
  bool call(interp::Ref func, const Values& params, Values& results, Outcome& out) {
    interp::Trap::Ptr t;
    auto f = store.UnsafeGet<interp::Func>(func);
    if (wabt::Failed(f->Call(store, params, results, &t))) {
      out = trap(t);
      return false;
    }
    return true;
  }

  void host_log(interp::Thread& thread, std::int32_t addr, std::int32_t len) {
    interp::Instance* inst = thread.GetCallerInstance();
    if (!inst || memory_export >= inst->exports().size()) return;
    const interp::Ref ref = inst->exports()[memory_export];
    if (!store.Is<interp::Memory>(ref)) return;
    auto mem = store.UnsafeGet<interp::Memory>(ref);
    const std::uint64_t length = len < 0 ? 0 : static_cast<std::uint64_t>(len);
    if (addr < 0 || static_cast<std::uint64_t>(addr) + length > mem->ByteSize()) return;
    (*log)(std::string_view(reinterpret_cast<const char*>(mem->UnsafeData()) + addr, static_cast<std::size_t>(length)));
  }
};

struct ExportInfo {
  std::string name;
  std::unique_ptr<interp::ExternType> type;
};

Outcome run_in(Sandbox& box, std::string_view metered, std::string_view input, int log_grants) {
  interp::ModuleDesc desc;
  wabt::Errors errors;
  wabt::ReadBinaryOptions options(wabt::Features{}, nullptr, false, true, false);
  if (wabt::Failed(interp::ReadBinaryInterp("module.wasm", metered.data(), metered.size(), options, &errors, &desc))) {
    std::string detail;
    for (const auto& e : errors) detail += (detail.empty() ? "" : "; ") + e.message;
    return fail(Kind::Compile, detail);
  }

  // The linker defines "host.host_log" once per granted "log"; a second
  // grant is a duplicate definition it refuses.
  if (log_grants > 1) return fail(Kind::Instantiate, "map entry `host::host_log` defined more than once");

  // Store limits: linear memory up to 256 pages, tables up to a million elements in all.
  for (auto& m : desc.memories) {
    auto& l = m.type.limits;
    if (l.initial > kMaxPages)
      return fail(Kind::Instantiate,
                  fmt::format("memory minimum of {} pages is over the limit of {} pages", l.initial, kMaxPages));
    if (!l.has_max || l.max > kMaxPages) {
      l.has_max = true;
      l.max = kMaxPages;
    }
  }
  // The element limit is one budget for all tables together: a module may
  // declare many tables, and a cap per table would let them take gigabytes.
  // What the minimums leave is shared evenly as room to grow.
  std::uint64_t minimums = 0;
  for (const auto& t : desc.tables) {
    const auto& l = t.type.limits;
    if (l.initial > kMaxTableElements)
      return fail(Kind::Instantiate, fmt::format("table minimum of {} elements is over the limit of {} elements",
                                                 l.initial, kMaxTableElements));
    minimums += l.initial;
  }
  if (minimums > kMaxTableElements)
    return fail(Kind::Instantiate, fmt::format("table minimums of {} elements together are over the limit of {} elements",
                                               minimums, kMaxTableElements));
  const std::uint64_t spare = desc.tables.empty() ? 0 : (kMaxTableElements - minimums) / desc.tables.size();
  for (auto& t : desc.tables) {
    auto& l = t.type.limits;
    if (!l.has_max || l.max > l.initial + spare) {
      l.has_max = true;
      l.max = l.initial + spare;
    }
  }

  std::vector<ExportInfo> exports;
  for (const auto& e : desc.exports) {
    exports.push_back({e.type.name, e.type.type->Clone()});
    if (e.type.name == "memory" && e.type.type->kind == wabt::ExternalKind::Memory) box.memory_export = exports.size() - 1;
  }

  interp::RefVec imports;
  for (const auto& imp : desc.imports) {
    const auto& it = imp.type;
    const std::string name = it.module + "::" + it.name;
    if (it.module != "host" || it.name != "host_log" || log_grants == 0)
      return fail(Kind::Instantiate, "unknown import: `" + name + "` has not been defined");
    if (!is_type(*it.type, {ValueType::I32, ValueType::I32}, {}))
      return fail(Kind::Instantiate, "incompatible import type for `" + name + "`");
    Sandbox* sandbox = &box;
    auto fn = interp::HostFunc::New(
        box.store, interp::FuncType({ValueType::I32, ValueType::I32}, {}),
        [sandbox](interp::Thread& thread, const Values& params, Values&, interp::Trap::Ptr*) -> wabt::Result {
          sandbox->host_log(thread, params[0].Get<interp::s32>(), params[1].Get<interp::s32>());
          return wabt::Result::Ok;
        });
    imports.push_back(fn.ref());
  }

  // The start function runs after instantiation under the same budget, so a
  // trap there (running out of fuel above all) reads like any other.
  std::optional<wabt::Index> start;
  if (!desc.starts.empty()) start = desc.starts.front().func_index;
  desc.starts.clear();

  auto module = interp::Module::New(box.store, std::move(desc));
  interp::Trap::Ptr trap;
  box.instance = interp::Instance::Instantiate(box.store, module.ref(), imports, &trap);
  if (!box.instance) return fail(Kind::Instantiate, trap ? trap->message() : std::string("instantiation failed"));
  Outcome out;
  Values results;
  if (start && !box.call(box.instance->funcs()[*start], {}, results, out)) return out;

  // The guest ABI: memory, alloc(i32)->i32, run(i32,i32)->i64, checked in this order.
  const auto find = [&](const char* name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < exports.size(); ++i)
      if (exports[i].name == name) return i;
    return std::nullopt;
  };
  const auto mem_i = find("memory");
  if (!mem_i || exports[*mem_i].type->kind != wabt::ExternalKind::Memory)
    return fail(Kind::Abi, "module exports no `memory`");
  const auto alloc_i = find("alloc");
  if (!alloc_i || !is_type(*exports[*alloc_i].type, {ValueType::I32}, {ValueType::I32}))
    return fail(Kind::Abi, "module exports no `alloc(i32)->i32`");
  const auto run_i = find("run");
  if (!run_i || !is_type(*exports[*run_i].type, {ValueType::I32, ValueType::I32}, {ValueType::I64}))
    return fail(Kind::Abi, "module exports no `run(i32,i32)->i64`");
  if (input.size() > 2147483647u) return fail(Kind::Abi, "input too large for i32");
  auto memory = box.store.UnsafeGet<interp::Memory>(box.instance->exports()[*mem_i]);

  const auto len = static_cast<std::int32_t>(input.size());
  Values alloc_out;
  if (!box.call(box.instance->exports()[*alloc_i], {Value::Make(len)}, alloc_out, out)) return out;
  const std::int64_t ptr = alloc_out[0].Get<interp::s32>();
  std::uint64_t end = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(ptr), static_cast<std::uint64_t>(len), &end))
    return fail(Kind::Abi, "alloc pointer overflow");
  if (end > memory->ByteSize()) return fail(Kind::Abi, "alloc returned out-of-bounds region");
  if (!input.empty()) std::memcpy(memory->UnsafeData() + ptr, input.data(), input.size());

  Values run_out;
  if (!box.call(box.instance->exports()[*run_i], {Value::Make(static_cast<std::int32_t>(ptr)), Value::Make(len)},
                run_out, out))
    return out;
  const auto packed = run_out[0].Get<interp::u64>();
  const std::uint64_t out_len = packed & 0xFFFFFFFFu;
  const std::uint64_t out_ptr = packed >> 32;
  if (out_len > kOutputCap)
    return fail(Kind::Output, fmt::format("output {} bytes exceeds cap {}", out_len, kOutputCap));
  if (out_ptr + out_len > memory->ByteSize())
    return fail(Kind::Output, "guest returned output region outside its memory");
  out.kind = Kind::Ok;
  out.output.assign(reinterpret_cast<const char*>(memory->UnsafeData()) + out_ptr, out_len);
  return out;
}

}  // namespace

Outcome run_metered(std::string_view metered, std::string_view input, int log_grants, const LogSink& log,
                    Guards guards) {
  static_assert(kCallFrames == interp::Thread::Options::kDefaultCallStackSize,
                "the caps on locals assume the interpreter's call stack size");
  try {
    Sandbox box;
    box.log = &log;
    box.guards = guards;
    return run_in(box, metered, input, log_grants);
  } catch (const std::bad_alloc&) {
    return fail(Kind::Trap, "out of memory");
  }
}

}  // namespace halm::mcp::wasm::engine
