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

#include <fmt/format.h>

#include "mcp/wasm.h"

namespace halm::mcp_wasm {

namespace {

constexpr std::string_view kMagic("\0asm", 4);

bool is_binary(std::string_view bytes) { return bytes.starts_with(kMagic); }

// Counts block nesting while reading a binary; wabt's reader itself is a loop.
class NestingCounter : public wabt::BinaryReaderNop {
 public:
  bool too_deep = false;
  wabt::Result BeginFunctionBody(wabt::Index, wabt::Offset) override {
    depth_ = 0;
    return wabt::Result::Ok;
  }
  wabt::Result OnBlockExpr(wabt::Type) override { return push(); }
  wabt::Result OnLoopExpr(wabt::Type) override { return push(); }
  wabt::Result OnIfExpr(wabt::Type) override { return push(); }
  wabt::Result OnTryExpr(wabt::Type) override { return push(); }
  wabt::Result OnEndExpr() override {
    if (depth_ > 0) --depth_;
    return wabt::Result::Ok;
  }

 private:
  wabt::Result push() {
    if (++depth_ > kMaxNesting) {
      too_deep = true;
      return wabt::Result::Error;  // stops the reader at once
    }
    return wabt::Result::Ok;
  }
  int depth_ = 0;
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

using wabt::cast;
using wabt::Expr;
using wabt::ExprList;
using wabt::ExprType;

// The instructions a charge itself executes (the `if` taken or not, one each).
constexpr std::int64_t kChargeInstructions = 8;
// The instructions of the charge in front of a bulk instruction.
constexpr std::int64_t kBulkChargeInstructions = 12;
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

// The instructions of one pass through a list, the arms of blocks and ifs
// included; a nested loop counts once (it is charged at its own head).
std::int64_t instructions_in(const ExprList& list) {
  std::int64_t c = 0;
  for (const Expr& e : list) {
    ++c;
    switch (e.type()) {
      case ExprType::Block:
        c += instructions_in(cast<wabt::BlockExpr>(&e)->block.exprs);
        break;
      case ExprType::If: {
        const auto* i = cast<wabt::IfExpr>(&e);
        c += instructions_in(i->true_.exprs) + instructions_in(i->false_);
        break;
      }
      case ExprType::Try: {
        const auto* t = cast<wabt::TryExpr>(&e);
        c += instructions_in(t->block.exprs);
        for (const auto& k : t->catches) c += instructions_in(k.exprs);
        break;
      }
      default:
        if (is_bulk(e)) c += kBulkChargeInstructions;
        break;
    }
  }
  return c;
}

// What a pass costs, the charge's own instructions included: fuel counts
// interpreted instructions, roughly.
std::int64_t cost_of(const ExprList& list) { return instructions_in(list) + kChargeInstructions; }

// fuel -= cost; if (fuel < 0) unreachable
void charge(ExprList& list, wabt::Index fuel, std::int64_t cost) {
  ExprList pre;
  const wabt::Location loc;
  pre.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel, loc)));
  pre.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(cost))));
  pre.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  pre.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel, loc)));
  pre.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel, loc)));
  pre.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  pre.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
  auto out_of_fuel = std::make_unique<wabt::IfExpr>();
  out_of_fuel->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  pre.push_back(std::move(out_of_fuel));
  list.splice(list.begin(), pre);
}

// One function's metering: the fuel global, and the scratch local a bulk
// charge keeps the length in, added to the function when first needed.
struct Meter {
  wabt::Index fuel;
  wabt::Func* func;
  std::optional<wabt::Index> scratch;

  wabt::Index scratch_local() {
    if (!scratch) {
      scratch = func->GetNumParamsAndLocals();
      func->local_types.AppendDecl(wabt::Type::I32, 1);
    }
    return *scratch;
  }
};

// In front of a bulk instruction, whose length operand is on top of the stack:
// local.tee s; fuel -= s >> 4; if (fuel < 0) unreachable
void charge_bulk(ExprList& list, ExprList::iterator at, Meter& m) {
  ExprList pre;
  const wabt::Location loc;
  const wabt::Index s = m.scratch_local();
  pre.push_back(std::make_unique<wabt::LocalTeeExpr>(wabt::Var(s, loc)));
  pre.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(m.fuel, loc)));
  pre.push_back(std::make_unique<wabt::LocalGetExpr>(wabt::Var(s, loc)));
  pre.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(kBulkUnitShift)));
  pre.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I32ShrU));
  pre.push_back(std::make_unique<wabt::ConvertExpr>(wabt::Opcode::I64ExtendI32U));
  pre.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  pre.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(m.fuel, loc)));
  pre.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(m.fuel, loc)));
  pre.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  pre.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
  auto out_of_fuel = std::make_unique<wabt::IfExpr>();
  out_of_fuel->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  pre.push_back(std::move(out_of_fuel));
  list.splice(at, pre);
}

void meter_list(ExprList& list, Meter& m) {
  const wabt::Index fuel = m.fuel;
  for (auto it = list.begin(); it != list.end(); ++it) {
    Expr& e = *it;
    if (is_bulk(e)) {
      charge_bulk(list, it, m);
      continue;
    }
    switch (e.type()) {
      case ExprType::Block:
        meter_list(cast<wabt::BlockExpr>(&e)->block.exprs, m);
        break;
      case ExprType::Loop: {
        auto& body = cast<wabt::LoopExpr>(&e)->block.exprs;
        const std::int64_t cost = cost_of(body);
        meter_list(body, m);
        charge(body, fuel, cost);
        break;
      }
      case ExprType::If: {
        auto* i = cast<wabt::IfExpr>(&e);
        meter_list(i->true_.exprs, m);
        meter_list(i->false_, m);
        break;
      }
      case ExprType::Try: {
        auto* t = cast<wabt::TryExpr>(&e);
        meter_list(t->block.exprs, m);
        for (auto& k : t->catches) meter_list(k.exprs, m);
        break;
      }
      default:
        break;
    }
  }
}

// Appends the private fuel counter after the module's own globals and charges
// at every function entry and every loop head.
void add_fuel(wabt::Module& m) {
  const wabt::Index fuel = static_cast<wabt::Index>(m.globals.size());
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = wabt::Type::I64;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(static_cast<std::uint64_t>(kFuel))));
  m.AppendField(std::move(field));
  for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i) {
    wabt::Func* f = m.funcs[i];
    const std::int64_t cost = cost_of(f->exprs);
    Meter meter{fuel, f, std::nullopt};
    meter_list(f->exprs, meter);
    charge(f->exprs, fuel, cost);
  }
}

}  // namespace

bool binary_nests_too_deep(std::string_view wasm) {
  NestingCounter counter;
  wabt::ReadBinaryOptions options;
  options.read_debug_names = false;
  wabt::ReadBinary(wasm.data(), wasm.size(), &counter, options);
  return counter.too_deep;
}

// Text nests blocks inside the module and function forms (and folded
// operands nest too): a little room above the block limit for those.
constexpr long kMaxTextNesting = kMaxNesting + 8;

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

std::expected<std::string, WasmRunError> instrument(std::string_view bytes) {
  const auto compile_error = [](std::string detail) {
    return std::unexpected(WasmRunError{ErrorKind::Compile, std::move(detail)});
  };
  const bool binary = is_binary(bytes);
  if (binary ? binary_nests_too_deep(bytes) : text_nests_too_deep(bytes))
    return compile_error(fmt::format("the module nests blocks deeper than {} levels", kMaxNesting));

  wabt::Features features;
  wabt::Errors errors;
  std::unique_ptr<wabt::Module> module;
  if (binary) {
    module = std::make_unique<wabt::Module>();
    wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
    if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", bytes.data(), bytes.size(), options, &errors, module.get())))
      return compile_error(describe(errors, true));
  } else {
    auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
    wabt::WastParseOptions options(features);
    if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &options)))
      return compile_error(describe(errors, false));
  }
  if (wabt::Failed(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features))))
    return compile_error(describe(errors, binary));

  add_fuel(*module);

  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options(features, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options)))
    return compile_error("the module could not be written back");
  const auto& data = stream.output_buffer().data;
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace halm::mcp_wasm
