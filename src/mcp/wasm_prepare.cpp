// From the page's bytes to a checked, metered binary: the nesting guard in
// front of wabt, parsing (text or binary), validation, and the fuel counter.
#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/try.h"
#include "mcp/wasm.h"
#include "mcp/wasm_child.h"

namespace halm::mcp::wasm {

namespace {

constexpr std::string_view kMagic("\0asm", 4);

bool is_binary(std::string_view bytes) { return bytes.starts_with(kMagic); }

// Counts block nesting while reading a binary; wabt's reader itself is a loop.
// It also finds blocks inside constant expressions (global, element and data
// offsets), which no valid module has and which wabt's module reader
// mistakes for the function's own blocks, failing an assertion that ends
// the process.
class NestingCounter : public wabt::BinaryReaderNop {
 public:
  bool too_deep = false;
  bool block_in_constant = false;
  // A constant expression the section ends before its `end`: wabt's module
  // reader leaves its label behind, and the next function's end reaches into
  // that label's list, failing the same assertion when the list is empty.
  bool open_constant = false;
  wabt::Result BeginFunctionBody(wabt::Index, wabt::Offset) override {
    depth_ = 0;
    return wabt::Result::Ok;
  }
  wabt::Result BeginGlobalInitExpr(wabt::Index) override { return enter_constant(); }
  wabt::Result EndGlobalInitExpr(wabt::Index) override { return leave_constant(); }
  wabt::Result BeginElemSegmentInitExpr(wabt::Index) override { return enter_constant(); }
  wabt::Result EndElemSegmentInitExpr(wabt::Index) override { return leave_constant(); }
  wabt::Result BeginDataSegmentInitExpr(wabt::Index) override { return enter_constant(); }
  wabt::Result EndDataSegmentInitExpr(wabt::Index) override { return leave_constant(); }
  wabt::Result OnBlockExpr(wabt::Type) override { return push(); }
  wabt::Result OnLoopExpr(wabt::Type) override { return push(); }
  wabt::Result OnIfExpr(wabt::Type) override { return push(); }
  wabt::Result OnTryExpr(wabt::Type) override { return push(); }
  wabt::Result OnEndExpr() override {
    if (in_constant_) constant_ended_ = true;
    if (depth_ > 0) --depth_;
    return wabt::Result::Ok;
  }
  // A module this pre-pass cannot read is refused by the full reader after
  // it, with the error in the refusal; unhandled, wabt would also print each
  // one on the process's standard error.
  bool OnError(const wabt::Error&) override { return true; }

 private:
  wabt::Result enter_constant() {
    in_constant_ = true;
    constant_ended_ = false;
    return wabt::Result::Ok;
  }
  wabt::Result leave_constant() {
    if (!constant_ended_) {
      open_constant = true;
      return wabt::Result::Error;
    }
    in_constant_ = false;
    return wabt::Result::Ok;
  }
  wabt::Result push() {
    if (in_constant_) {
      block_in_constant = true;
      return wabt::Result::Error;
    }
    if (++depth_ > kMaxNesting) {
      too_deep = true;
      return wabt::Result::Error;  // stops the reader at once
    }
    return wabt::Result::Ok;
  }
  int depth_ = 0;
  bool in_constant_ = false;
  bool constant_ended_ = false;
};

bool idchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-./:<=>?@\\^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string describe(const wabt::Errors& errors, bool binary) {
  std::string out;
  for (const auto& e : errors) {
    if (e.error_level != wabt::ErrorLevel::Error) continue;
    if (!out.empty()) out += "; ";
    if (binary) out += fmt::format("at offset {:#x}: {}", e.loc.offset, e.message);
    else out += fmt::format("at line {} column {}: {}", e.loc.line, e.loc.first_column, e.message);
  }
  return out.empty() ? std::string("the module is not valid") : out;
}

// ---- fuel
//
// The counter is a private i64 global holding the fuel left; a charge takes a
// block's cost off it and traps once it is below zero. Charges sit at every
// function entry and loop head (a pass through the loop pays for the whole
// body at once) and in front of bulk instructions. Every charge is a handful
// of interpreted instructions of its own, which on a short loop body costs as
// much as the body: the form of the charge is what the metering costs.
//
// So a function whose loops make no calls keeps the counter in an i32 local
// for as long as it runs ("cached"), where a loop head pays 6 instructions
// instead of the global's 8. The local holds the fuel's complement (-1 - fuel)
// and a charge adds to it: it turns non-negative exactly when the fuel goes
// below zero, which `i32.clz` tells in one instruction (non-zero for a
// non-negative value). The global stays the truth wherever anyone reads it:
// the local is loaded at entry and after each call, and written back before
// each call, before the function is left (its end, return, a branch to its own
// label) and before an out-of-fuel trap. A function whose loops call keeps
// charging the global, as writing back and loading around each call would
// cost a loop more than the local saves.
//
// A function is left only in those ways, or by a trap that ends the run:
// exceptions and tail calls are off in the features the module is validated
// with (and when they are on, no function is cached).

using wabt::cast;
using wabt::Expr;
using wabt::ExprList;
using wabt::ExprType;
using wabt::Opcode;

// Fuel always fits the cached local: the budget and any one charge are below
// 2^30, so the sum never wraps.
static_assert(kFuel < (std::int64_t{1} << 30));
// Charging more than the whole budget traps just the same: costs are clamped to this.
constexpr std::int64_t kMaxCharge = kFuel + 1;

// The instructions a charge itself executes (global.get/const/sub/set,
// global.get/const/lt_s, the `if`; cached: local.get/const/add/tee, clz, the `if`).
constexpr std::int64_t kChargeGlobal = 8;
constexpr std::int64_t kChargeCached = 6;
// Loading the cached counter from the global, and writing it back.
constexpr std::int64_t kLoadCached = 4;
constexpr std::int64_t kStoreCached = 5;
// The charge in front of a bulk instruction.
constexpr std::int64_t kBulkGlobal = 12;
constexpr std::int64_t kBulkCached = 9;
// A bulk instruction (fill, copy, init of memory or a table) does work in
// proportion to its length operand: it pays one unit per this many bytes or
// elements on top of its place in the block's cost.
constexpr unsigned kBulkUnitShift = 4;  // 16

bool is_bulk(const Expr& e) {
  switch (e.type()) {
    case ExprType::MemoryFill:
    case ExprType::MemoryCopy:
    case ExprType::MemoryInit:
    case ExprType::TableFill:
    case ExprType::TableCopy:
    case ExprType::TableInit:
      return true;
    default:
      return false;
  }
}

bool is_call(const Expr& e) {
  switch (e.type()) {
    case ExprType::Call:
    case ExprType::CallIndirect:
    case ExprType::CallRef:
      return true;
    default:
      return false;
  }
}

// The instruction leaves the function, `depth` labels inside its body. A
// label still named (never, once names are resolved) counts as leaving:
// writing the counter back is right anywhere.
bool leaves(const Expr& e, wabt::Index depth) {
  const auto outermost = [depth](const wabt::Var& v) { return !v.is_index() || v.index() == depth; };
  switch (e.type()) {
    case ExprType::Return:
    case ExprType::ReturnCall:
    case ExprType::ReturnCallIndirect:
      return true;
    case ExprType::Br:
      return outermost(cast<wabt::BrExpr>(&e)->var);
    case ExprType::BrIf:
      return outermost(cast<wabt::BrIfExpr>(&e)->var);
    case ExprType::BrTable: {
      const auto* t = cast<wabt::BrTableExpr>(&e);
      return outermost(t->default_target) || std::any_of(t->targets.begin(), t->targets.end(), outermost);
    }
    default:
      return false;
  }
}

// Calls each list nested directly in `e` (arms of blocks, ifs, trys).
template <typename E, typename F>
void for_each_arm(E& e, F&& f) {
  switch (e.type()) {
    case ExprType::Block:
      f(cast<wabt::BlockExpr>(&e)->block.exprs);
      break;
    case ExprType::Loop:
      f(cast<wabt::LoopExpr>(&e)->block.exprs);
      break;
    case ExprType::If: {
      auto* i = cast<wabt::IfExpr>(&e);
      f(i->true_.exprs);
      f(i->false_);
      break;
    }
    case ExprType::Try: {
      auto* t = cast<wabt::TryExpr>(&e);
      f(t->block.exprs);
      for (auto& k : t->catches) f(k.exprs);
      break;
    }
    default:
      break;
  }
}

// Whether a function has loops, and whether any of them calls.
struct Shape {
  bool loop = false;
  bool call_in_loop = false;
};

void shape_of(const ExprList& list, bool in_loop, Shape& s) {
  for (const Expr& e : list) {
    if (e.type() == ExprType::Loop) s.loop = true;
    if (in_loop && (is_call(e) || e.type() == ExprType::ReturnCall || e.type() == ExprType::ReturnCallIndirect))
      s.call_in_loop = true;
    for_each_arm(e, [&](const ExprList& arm) { shape_of(arm, in_loop || e.type() == ExprType::Loop, s); });
  }
}

// One function's metering: the fuel global, the cached counter if the function
// keeps one, and the scratch local a bulk charge keeps the length in.
struct Meter {
  wabt::Index fuel;
  wabt::Func* func;
  std::optional<wabt::Index> cache;
  std::optional<wabt::Index> scratch;

  wabt::Index new_local() {
    const wabt::Index i = func->GetNumParamsAndLocals();
    func->local_types.AppendDecl(wabt::Type::I32, 1);
    return i;
  }
  wabt::Index scratch_local() {
    if (!scratch) scratch = new_local();
    return *scratch;
  }
};

// The instructions of one pass through a list, the arms of blocks and ifs
// included, with what the metering adds to them; a nested loop counts once
// (it is charged at its own head).
std::int64_t instructions_in(const ExprList& list, const Meter& m, wabt::Index depth) {
  std::int64_t c = 0;
  for (const Expr& e : list) {
    ++c;
    if (is_bulk(e)) c += m.cache ? kBulkCached : kBulkGlobal;
    if (m.cache && is_call(e)) c += kStoreCached + kLoadCached + 1;
    if (m.cache && leaves(e, depth)) c += kStoreCached;
    if (e.type() != ExprType::Loop)
      for_each_arm(e, [&](const ExprList& arm) { c += instructions_in(arm, m, depth + 1); });
  }
  return c;
}

std::int64_t clamp(std::int64_t cost) { return std::min(cost, kMaxCharge); }

// Small builders for the instructions the metering adds.
struct Emit {
  ExprList& out;
  const wabt::Location loc{};
  void global_get(wabt::Index i) { out.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(i, loc))); }
  void global_set(wabt::Index i) { out.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(i, loc))); }
  void local_get(wabt::Index i) { out.push_back(std::make_unique<wabt::LocalGetExpr>(wabt::Var(i, loc))); }
  void local_set(wabt::Index i) { out.push_back(std::make_unique<wabt::LocalSetExpr>(wabt::Var(i, loc))); }
  void local_tee(wabt::Index i) { out.push_back(std::make_unique<wabt::LocalTeeExpr>(wabt::Var(i, loc))); }
  void i32(std::int64_t v) {
    out.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(static_cast<std::uint32_t>(v))));
  }
  void i64(std::int64_t v) {
    out.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(v))));
  }
  void binary(Opcode op) { out.push_back(std::make_unique<wabt::BinaryExpr>(op)); }
  void compare(Opcode op) { out.push_back(std::make_unique<wabt::CompareExpr>(op)); }
  void convert(Opcode op) { out.push_back(std::make_unique<wabt::ConvertExpr>(op)); }
  void unary(Opcode op) { out.push_back(std::make_unique<wabt::UnaryExpr>(op)); }

  // global = -1 - cache (stack-neutral, so it fits in front of anything)
  void store_cache(const Meter& m) {
    i32(-1);
    local_get(*m.cache);
    binary(Opcode::I32Sub);
    convert(Opcode::I64ExtendI32S);
    global_set(m.fuel);
  }
  // cache = -1 - global
  void load_cache(const Meter& m, bool keep) {
    i32(-1);
    global_get(m.fuel);
    convert(Opcode::I32WrapI64);
    binary(Opcode::I32Sub);
    if (!keep) local_set(*m.cache);
  }
  // The counter and a cost on the stack: takes the cost off the fuel and leaves
  // the flag "out of fuel" (cached: the clz of the grown complement; global:
  // fuel < 0).
  void spend(const Meter& m) {
    if (m.cache) {
      binary(Opcode::I32Add);
      local_tee(*m.cache);
      unary(Opcode::I32Clz);
    } else {
      binary(Opcode::I64Sub);
      global_set(m.fuel);
      global_get(m.fuel);
      i64(0);
      compare(Opcode::I64LtS);
    }
  }
  // With the flag "out of fuel" on the stack (cached: the clz of the local,
  // global: fuel < 0): if set, write the counter back and trap.
  void trap_if(const Meter& m) {
    auto out_of_fuel = std::make_unique<wabt::IfExpr>();
    if (m.cache) Emit{out_of_fuel->true_.exprs}.store_cache(m);
    out_of_fuel->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
    out.push_back(std::move(out_of_fuel));
  }
};

// cached: cache += cost; if (cache >= 0) { store; unreachable }
// global: fuel -= cost; if (fuel < 0) unreachable
void charge(ExprList& list, const Meter& m, std::int64_t cost, bool entry) {
  ExprList pre;
  Emit e{pre};
  if (m.cache) {
    if (entry) e.load_cache(m, true);
    else e.local_get(*m.cache);
    e.i32(clamp(cost));
  } else {
    e.global_get(m.fuel);
    e.i64(clamp(cost));
  }
  e.spend(m);
  e.trap_if(m);
  list.splice(list.begin(), pre);
}

// In front of a bulk instruction, whose length operand is on top of the stack:
// local.tee s; then a charge of s >> 4.
void charge_bulk(ExprList& list, ExprList::iterator at, Meter& m) {
  ExprList pre;
  Emit e{pre};
  const wabt::Index s = m.scratch_local();
  e.local_tee(s);
  if (m.cache) {
    e.local_get(*m.cache);
  } else {
    e.global_get(m.fuel);
  }
  e.local_get(s);
  e.i32(kBulkUnitShift);
  e.binary(Opcode::I32ShrU);
  if (!m.cache) e.convert(Opcode::I64ExtendI32U);
  e.spend(m);
  e.trap_if(m);
  list.splice(at, pre);
}

void meter_list(ExprList& list, Meter& m, wabt::Index depth) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    Expr& e = *it;
    if (is_bulk(e)) {
      charge_bulk(list, it, m);
      continue;
    }
    if (m.cache && (is_call(e) || leaves(e, depth))) {
      ExprList pre;
      Emit{pre}.store_cache(m);
      list.splice(it, pre);
      if (is_call(e)) {
        ExprList post;
        Emit{post}.load_cache(m, false);
        const auto next = std::next(it);
        list.splice(next, post);
        it = std::prev(next);
      }
      continue;
    }
    if (e.type() == ExprType::Loop) {
      auto& body = cast<wabt::LoopExpr>(&e)->block.exprs;
      const std::int64_t cost = instructions_in(body, m, depth + 1) + (m.cache ? kChargeCached : kChargeGlobal);
      meter_list(body, m, depth + 1);
      charge(body, m, cost, false);
      continue;
    }
    for_each_arm(e, [&](ExprList& arm) { meter_list(arm, m, depth + 1); });
  }
}

// ---- locals
//
// The interpreter keeps every frame's locals on its value stack, beside the
// capped linear memory and zero-filled at each call: a function declaring
// millions of locals would take gigabytes per call. A function may declare at
// most kMaxFunctionLocals (checked before anything runs) and pays one unit of
// fuel per local at entry. A deep call chain of functions that each declare
// many still adds up, so when the largest function times the interpreter's
// call depth could pass kMaxStackLocals, a guard counts the locals of the
// frames below: each call site adds its function's locals to a private global
// before the call and takes them off after it, and each function checks at
// entry that its own would not pass the cap. Functions are left only by
// returning or by a trap that ends the run (see the fuel's notes below), so
// the count stays exact.

// Parameters and declared locals of a function.
std::uint64_t locals_of(const wabt::Func& f) {
  std::uint64_t n = f.GetNumParams();
  for (const auto& d : f.local_types.decls()) n += d.second;
  return n;
}

// Around every call in the list: held += locals; call; held -= locals.
void bracket_calls(ExprList& list, wabt::Index held, std::int64_t locals) {
  const wabt::Location loc{};
  const auto adjust = [&](Opcode op) {
    ExprList seq;
    seq.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(held, loc)));
    seq.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(locals))));
    seq.push_back(std::make_unique<wabt::BinaryExpr>(op));
    seq.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(held, loc)));
    return seq;
  };
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (is_call(*it)) {
      ExprList pre = adjust(Opcode::I64Add);
      list.splice(it, pre);
      ExprList post = adjust(Opcode::I64Sub);
      const auto next = std::next(it);
      list.splice(next, post);
      it = std::prev(next);
      continue;
    }
    for_each_arm(*it, [&](ExprList& arm) { bracket_calls(arm, held, locals); });
  }
}

// A guard over the call stack: a private i64 global, the brackets of every
// call site adding each function's own share (`share(f)`) before the call and
// taking it off after, and at each function's entry:
// if (held + share > cap) { held = -1; trap }.
template <typename Share>
void add_stack_guard(wabt::Module& m, Share share, std::uint64_t cap) {
  const wabt::Index held = static_cast<wabt::Index>(m.globals.size());
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = wabt::Type::I64;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  m.AppendField(std::move(field));
  const wabt::Location loc{};
  for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i) {
    wabt::Func* f = m.funcs[i];
    const auto own = static_cast<std::int64_t>(share(*f));
    bracket_calls(f->exprs, held, own);
    ExprList check;
    check.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(held, loc)));
    check.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(own))));
    check.push_back(std::make_unique<wabt::BinaryExpr>(Opcode::I64Add));
    check.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cap)));
    check.push_back(std::make_unique<wabt::CompareExpr>(Opcode::I64GtS));
    auto over = std::make_unique<wabt::IfExpr>();
    over->true_.exprs.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(-1))));
    over->true_.exprs.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(held, loc)));
    over->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
    check.push_back(std::move(over));
    f->exprs.splice(f->exprs.begin(), check);
  }
}

// The guard of the locals, when the module needs one.
bool add_locals_guard(wabt::Module& m) {
  std::uint64_t largest = 0;
  for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i) largest = std::max(largest, locals_of(*m.funcs[i]));
  // The metering adds up to two locals of its own to a function.
  if ((largest + 2) * kCallFrames <= kMaxStackLocals) return false;
  add_stack_guard(m, [](const wabt::Func& f) { return locals_of(f) + 2; }, kMaxStackLocals);
  return true;
}

// ---- call depth
//
// The interpreter traps a direct call that finds its call stack full, but a
// call through a table that finds it full is dropped without a trap: the
// caller runs on as if it had returned, with the callee's arguments still on
// its stack, and a module that recurses that way ends "successfully" with
// whatever it wrote. A module that calls through a table therefore counts
// its own depth (one per frame) and traps two frames before the interpreter's
// stack is full, leaving room for a host function's frame: no call ever
// reaches the full stack.

bool calls_through_a_table(const ExprList& list) {
  for (const Expr& e : list) {
    if (e.type() == ExprType::CallIndirect || e.type() == ExprType::ReturnCallIndirect ||
        e.type() == ExprType::CallRef)
      return true;
    bool found = false;
    for_each_arm(e, [&](const ExprList& arm) { found = found || calls_through_a_table(arm); });
    if (found) return true;
  }
  return false;
}

bool add_depth_guard(wabt::Module& m) {
  bool indirect = false;
  for (std::size_t i = m.num_func_imports; i < m.funcs.size() && !indirect; ++i)
    indirect = calls_through_a_table(m.funcs[i]->exprs);
  if (!indirect) return false;
  add_stack_guard(m, [](const wabt::Func&) { return 1; }, kCallFrames - 2);
  return true;
}

// ---- the memory a run may take
//
// Linear memory up to its cap, the tables' elements, and the interpreter's
// value stack. A frame holds its function's locals and its operands, at most
// one instruction's results per instruction of its body. When nothing is
// called through a table and no function can reach itself, the deepest stack
// is the heaviest chain of direct calls; otherwise any function may fill every
// frame the call stack holds.

std::uint64_t instruction_count(const ExprList& list) {
  std::uint64_t n = 0;
  for (const Expr& e : list) {
    ++n;
    for_each_arm(e, [&](const ExprList& arm) { n += instruction_count(arm); });
  }
  return n;
}

void direct_callees(const wabt::Module& m, const ExprList& list, std::vector<wabt::Index>& out) {
  for (const Expr& e : list) {
    if (e.type() == ExprType::Call) out.push_back(m.GetFuncIndex(cast<wabt::CallExpr>(&e)->var));
    for_each_arm(e, [&](const ExprList& arm) { direct_callees(m, arm, out); });
  }
}

// The heaviest chain of direct calls from any function, in values; nothing
// when a function can reach itself.
std::optional<std::uint64_t> heaviest_chain(const wabt::Module& m, const std::vector<std::uint64_t>& frame) {
  const std::size_t n = m.funcs.size();
  std::vector<std::vector<wabt::Index>> callees(n);
  for (std::size_t i = m.num_func_imports; i < n; ++i) direct_callees(m, m.funcs[i]->exprs, callees[i]);
  enum : std::uint8_t { Unseen, Open, Done };
  std::vector<std::uint8_t> state(n, Unseen);
  std::vector<std::uint64_t> chain(n, 0);
  bool cycle = false;
  // Depth first without recursion: a module may chain many thousands of functions.
  for (std::size_t root = 0; root < n && !cycle; ++root) {
    if (state[root] != Unseen) continue;
    std::vector<std::pair<wabt::Index, std::size_t>> stack{{static_cast<wabt::Index>(root), 0}};
    state[root] = Open;
    while (!stack.empty() && !cycle) {
      auto& [f, next] = stack.back();
      if (next < callees[f].size()) {
        const wabt::Index g = callees[f][next++];
        if (g >= n) continue;
        if (state[g] == Open) cycle = true;
        if (state[g] == Unseen) {
          state[g] = Open;
          stack.emplace_back(g, 0);
        }
        continue;
      }
      std::uint64_t deepest = 0;
      for (const wabt::Index g : callees[f])
        if (g < n) deepest = std::max(deepest, chain[g]);
      chain[f] = frame[f] + deepest;
      state[f] = Done;
      stack.pop_back();
    }
  }
  if (cycle) return std::nullopt;
  return chain.empty() ? 0 : *std::max_element(chain.begin(), chain.end());
}

std::uint64_t footprint_of(const wabt::Module& m, std::size_t module_bytes) {
  constexpr std::uint64_t kPage = 65536, kSlot = 16;  // a value on the interpreter's stack, a table element
  std::uint64_t bytes = 0;
  for (const wabt::Memory* mem : m.memories) {
    const auto& l = mem->page_limits;
    bytes += std::min<std::uint64_t>(l.has_max ? l.max : kMaxPages, kMaxPages) * kPage;
  }
  std::uint64_t elements = 0;
  for (const wabt::Table* t : m.tables)
    elements += t->elem_limits.has_max ? t->elem_limits.max : kMaxTableElements;
  bytes += std::min(elements, kMaxTableElements) * kSlot;

  // A call or a block may leave several results with one instruction.
  std::uint64_t results = 1;
  for (const wabt::TypeEntry* t : m.types)
    if (const auto* f = wabt::dyn_cast<wabt::FuncType>(t)) results = std::max<std::uint64_t>(results, f->GetNumResults());
  std::vector<std::uint64_t> frame(m.funcs.size(), 0);
  std::uint64_t locals = 0, operands = 0;
  bool indirect = false;
  for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i) {
    const std::uint64_t own_locals = locals_of(*m.funcs[i]) + 2;
    const std::uint64_t own_operands = instruction_count(m.funcs[i]->exprs) * results;
    frame[i] = own_locals + own_operands;
    locals = std::max(locals, own_locals);
    operands = std::max(operands, own_operands);
    indirect = indirect || calls_through_a_table(m.funcs[i]->exprs);
  }
  std::uint64_t values = std::min(locals * kCallFrames, kMaxStackLocals) + operands * kCallFrames;
  if (!indirect)
    if (const auto chain = heaviest_chain(m, frame)) values = std::min(values, *chain);
  bytes += values * kSlot;
  // The interpreter's own form of the code.
  return bytes + module_bytes * kSlot;
}

// Appends the private fuel counter after the module's own globals and charges
// at every function entry and every loop head.
void add_fuel(wabt::Module& m, const wabt::Features& features) {
  const wabt::Index fuel = static_cast<wabt::Index>(m.globals.size());
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = wabt::Type::I64;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(kFuel))));
  m.AppendField(std::move(field));
  const bool may_cache = !features.exceptions_enabled() && !features.tail_call_enabled();
  for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i) {
    wabt::Func* f = m.funcs[i];
    Meter meter{fuel, f, std::nullopt, std::nullopt};
    Shape shape;
    shape_of(f->exprs, false, shape);
    if (may_cache && shape.loop && !shape.call_in_loop) meter.cache = meter.new_local();
    // Entering zero-fills every local: one unit each.
    const std::int64_t cost = instructions_in(f->exprs, meter, 0) + static_cast<std::int64_t>(locals_of(*f)) +
                              (meter.cache ? kLoadCached + kChargeCached + kStoreCached : kChargeGlobal);
    meter_list(f->exprs, meter, 0);
    if (meter.cache) Emit{f->exprs}.store_cache(meter);  // the end of the body
    charge(f->exprs, meter, cost, true);
  }
}
}  // namespace

namespace {
// The pre-scan reads with the module reader's own options: a section the
// scan would stop at (a malformed custom section, which the reader only
// notes) must not hide from it what the reader goes on to read.
wabt::ReadBinaryOptions reader_options(const wabt::Features& features) {
  return wabt::ReadBinaryOptions(features, nullptr, false, true, false);
}

NestingCounter scan_binary(std::string_view wasm) {
  NestingCounter counter;
  wabt::ReadBinary(wasm.data(), wasm.size(), &counter, reader_options(wabt::Features()));
  return counter;
}
}  // namespace

bool binary_nests_too_deep(std::string_view wasm) { return scan_binary(wasm).too_deep; }

// Text nests blocks inside the module and function forms (and folded
// operands nest too): a little room above the block limit for those.
constexpr long kMaxTextNesting = kMaxNesting + 8;

namespace {
// Forms wabt 1.0's text parser cannot refuse cleanly: reading them throws
// (and leaks) or fails an assertion that ends the process it runs in. Run
// in its child (text_to_binary), they end only the child, which tells no
// more than that the parser failed; these shapes are known to be invalid, so
// they are refused here with the reason, before a child starts.
// - "(@": an annotation (annotations are off, and naming a malformed one in
//   the error throws).
// - Inside (elem ...), once its element type is given (inside a table, from
//   the start), a "(" that opens no constant instruction: element
//   expressions are those (ref.func, ref.null, global.get, the constants and
//   the extended-constant arithmetic) or an (item ...).
// Comments and strings are skipped as text_nests_too_deep skips them.
std::optional<std::string_view> text_parser_trap(std::string_view wat) {
  struct Form {
    bool elem = false;
    bool elem_exprs = false;  // an elem's element type was read
    bool table = false;
  };
  std::vector<Form> forms;
  std::size_t i = 0;
  // Blanks, comments, and bytes that start no token: the lexer reports
  // those and reads on, so "(\xff elem" still opens an elem.
  const auto skip_blank = [&] {
    for (;;) {
      while (i < wat.size() && !idchar(static_cast<unsigned char>(wat[i])) && wat[i] != '(' && wat[i] != ')' &&
             wat[i] != '"' && wat[i] != ';')
        ++i;
      if (wat.compare(i, 2, ";;") == 0) {
        i = std::min(wat.find('\n', i), wat.size());
      } else if (wat.compare(i, 2, "(;") == 0) {  // block comment, nested
        int depth = 0;
        do {
          if (wat.compare(i, 2, "(;") == 0) {
            ++depth;
            i += 2;
          } else if (wat.compare(i, 2, ";)") == 0) {
            --depth;
            i += 2;
          } else {
            ++i;
          }
        } while (depth > 0 && i < wat.size());
      } else if (i < wat.size() && wat[i] == ';') {  // a lone ';'
        ++i;
      } else {
        return;
      }
    }
  };
  const auto word = [&] {
    const std::size_t start = i;
    while (i < wat.size() && idchar(static_cast<unsigned char>(wat[i]))) ++i;
    return wat.substr(start, i - start);
  };
  while (skip_blank(), i < wat.size()) {
    const char c = wat[i];
    if (c == '"') {
      for (++i; i < wat.size() && wat[i] != '"'; ++i)
        if (wat[i] == '\\') ++i;
      i = std::min(i + 1, wat.size());  // an unclosed string ends the text
    } else if (c == '(') {
      if (wat.compare(i, 2, "(@") == 0) return "annotations are not enabled";
      const bool in_elem_exprs = !forms.empty() && forms.back().elem_exprs;
      ++i;
      skip_blank();
      const std::string_view name = word();
      static constexpr std::string_view kConstant[] = {"item",      "ref.func",  "ref.null",  "global.get",
                                                       "i32.const", "i64.const", "f32.const", "f64.const",
                                                       "v128.const", "i32.add",  "i32.sub",   "i32.mul",
                                                       "i64.add",   "i64.sub",   "i64.mul"};
      if (in_elem_exprs && std::find(std::begin(kConstant), std::end(kConstant), name) == std::end(kConstant))
        return "an element expression is not a constant instruction";
      // An elem written inside its table, (table funcref (elem ...)), lists
      // its element expressions from the start.
      const bool in_table = !forms.empty() && forms.back().table;
      forms.push_back(Form{name == "elem", name == "elem" && in_table, name == "table"});
    } else if (c == ')') {
      if (!forms.empty()) forms.pop_back();
      ++i;
    } else if (idchar(static_cast<unsigned char>(c))) {
      const std::string_view w = word();
      Form* f = forms.empty() ? nullptr : &forms.back();
      if (f && f->elem && !w.starts_with('$') && w != "func" && w != "declare" && !(w[0] >= '0' && w[0] <= '9'))
        f->elem_exprs = true;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}
}  // namespace

bool text_nests_too_deep(std::string_view wat) {
  long parens = 0, flat = 0;
  bool after_open = false;  // the last token was "("
  for (std::size_t i = 0; i < wat.size();) {
    const unsigned char c = static_cast<unsigned char>(wat[i]);
    if (c == ';' && i + 1 < wat.size() && wat[i + 1] == ';') {  // line comment
      while (i < wat.size() && wat[i] != '\n') ++i;
      continue;
    }
    if (c == '(' && i + 1 < wat.size() && wat[i + 1] == ';') {  // block comment, nested
      int depth = 0;
      while (i < wat.size()) {
        if (wat[i] == '(' && i + 1 < wat.size() && wat[i + 1] == ';') {
          ++depth;
          i += 2;
        } else if (wat[i] == ';' && i + 1 < wat.size() && wat[i + 1] == ')') {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (c == '"') {
      for (++i; i < wat.size() && wat[i] != '"'; ++i)
        if (wat[i] == '\\') ++i;
      ++i;
      after_open = false;
      continue;
    }
    if (c == '(') {
      ++parens;
      after_open = true;
      ++i;
    } else if (c == ')') {
      if (parens > 0) --parens;
      after_open = false;
      ++i;
    } else if (idchar(c)) {
      const std::size_t start = i;
      while (i < wat.size() && idchar(static_cast<unsigned char>(wat[i]))) ++i;
      const std::string_view word = wat.substr(start, i - start);
      // Folded blocks nest by parentheses; flat ones by their keywords and "end".
      if (!after_open && (word == "block" || word == "loop" || word == "if" || word == "try")) ++flat;
      else if (word == "end" && flat > 0) --flat;
      after_open = false;
    } else {
      ++i;
    }
    if (parens + flat > kMaxTextNesting) return true;
  }
  return false;
}

namespace {

std::unexpected<WasmRunError> compile_error(std::string detail) {
  return std::unexpected(WasmRunError{ErrorKind::Compile, std::move(detail)});
}

// What the child answers: kCompiled and the binary, or kRefused and the
// parser's or validator's errors.
constexpr char kCompiled = 'B';
constexpr char kRefused = 'E';

// Runs in the child: the text parsed, validated (so that errors name lines
// and columns) and written out as a binary.
std::string compile_text(std::string_view wat) {
  wabt::Features features;
  wabt::Errors errors;
  std::unique_ptr<wabt::Module> module;
  auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", wat.data(), wat.size(), &errors);
  wabt::WastParseOptions options(features);
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &options)) ||
      wabt::Failed(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features))))
    return kRefused + describe(errors, false);
  wabt::MemoryStream stream;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), wabt::WriteBinaryOptions(features, true, false, false))))
    return std::string(1, kRefused) + "the module could not be written as a binary";
  const auto& data = stream.output_buffer().data;
  return kCompiled + std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

std::expected<std::string, WasmRunError> text_to_binary(std::string_view wat) {
  const child::Limits limits;
  auto answer = child::run(limits, [wat] { return compile_text(wat); });
  if (!answer) {
    const auto& f = answer.error();
    switch (f.kind) {
      case child::Failure::Kind::Start:
        return compile_error("could not start the text parser: " + f.detail);
      case child::Failure::Kind::TimedOut:
        return compile_error(fmt::format("the text parser took longer than {} s on this module",
                                         std::chrono::ceil<std::chrono::seconds>(limits.deadline).count()));
      case child::Failure::Kind::OutOfMemory:
        return compile_error(fmt::format("the text parser needed more than {} MiB for this module", limits.memory >> 20));
      case child::Failure::Kind::Died:
        break;
    }
    return compile_error("the text parser failed on this module (" + f.detail + ")");
  }
  std::string& bytes = *answer;
  if (bytes.starts_with(kCompiled)) return bytes.substr(1);
  if (bytes.starts_with(kRefused)) return compile_error(bytes.substr(1));
  return compile_error("the text parser failed on this module (it answered nothing)");
}

std::expected<std::string, WasmRunError> instrument(std::string_view bytes, Prepared* prepared) {
  // Text is compiled to a binary in a child first, and that binary goes the
  // binary's way: the checks below trust nothing the child answers.
  std::string compiled;
  if (!is_binary(bytes)) {
    if (text_nests_too_deep(bytes))
      return compile_error(fmt::format("the module nests blocks deeper than {} levels", kMaxNesting));
    if (auto trap = text_parser_trap(bytes)) return compile_error(std::string(*trap));
    compiled = HALM_TRY(text_to_binary(bytes));
    bytes = compiled;
  }
  const NestingCounter scan = scan_binary(bytes);
  if (scan.too_deep) return compile_error(fmt::format("the module nests blocks deeper than {} levels", kMaxNesting));
  if (scan.block_in_constant) return compile_error("a constant expression holds a block");
  if (scan.open_constant) return compile_error("a constant expression has no end");

  wabt::Features features;
  wabt::Errors errors;
  auto module = std::make_unique<wabt::Module>();
  const wabt::ReadBinaryOptions options = reader_options(features);
  if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", bytes.data(), bytes.size(), options, &errors, module.get())))
    return compile_error(describe(errors, true));
  if (wabt::Failed(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features))))
    return compile_error(describe(errors, true));

  for (std::size_t i = module->num_func_imports; i < module->funcs.size(); ++i) {
    const std::uint64_t n = locals_of(*module->funcs[i]);
    if (n > kMaxFunctionLocals)
      return compile_error(fmt::format("function {} declares {} locals, over the limit of {}", i, n, kMaxFunctionLocals));
  }
  const std::uint64_t footprint = footprint_of(*module, bytes.size());
  const bool depth_guard = add_depth_guard(*module);
  const bool locals_guard = add_locals_guard(*module);
  if (prepared) *prepared = Prepared{{locals_guard, depth_guard}, footprint};
  add_fuel(*module, features);

  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options(features, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options)))
    return compile_error("the module could not be written back");
  const auto& data = stream.output_buffer().data;
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace halm::mcp::wasm
