// The metering pass against an independent interpreter: the instrumented
// binary (written out here through instrument(), the test hook) and the
// original answer alike under the wasm-interp CLI; and the nesting guards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "mcp/wasm.h"
#include "support/files.h"
#include "support/run_tool.h"

using namespace halm;
namespace fs = std::filesystem;

namespace {
const fs::path kWasm = HALM_WASM_FIXTURES;
const fs::path kWat = HALM_WAT_FIXTURES;
}  // namespace

TEST(WasmMetering, InstrumentedModuleAnswersLikeTheOriginalUnderWasmInterp) {
  halm::testing::TempDir tmp("wasm-meter");
  const auto original = halm::testing::run_tool({"wasm-interp", "--run-all-exports", (kWasm / "metering.wasm").string()});
  ASSERT_EQ(original.status, 0);
  ASSERT_NE(original.out.find("fib20() => i32:6765"), std::string::npos) << original.out;
  for (const fs::path& source : {kWasm / "metering.wasm", kWat / "metering.wat"}) {
    SCOPED_TRACE(source.string());
    auto metered = mcp::wasm::instrument(halm::testing::read_file(source));
    ASSERT_TRUE(metered) << metered.error().text();
    const fs::path out = tmp / (source.filename().string() + ".metered.wasm");
    halm::testing::write_file(out, *metered);
    EXPECT_EQ(halm::testing::run_tool({"wasm-validate", out.string()}).status, 0);
    const auto again = halm::testing::run_tool({"wasm-interp", "--run-all-exports", out.string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, original.out);
    // The counter is a global of its own after the module's two.
    const auto dump = halm::testing::run_tool({"wasm-objdump", "-x", "-j", "Global", out.string()});
    EXPECT_NE(dump.out.find("Global[3]:"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("- global[2] i64 mutable=1 - init i64=100000000"), std::string::npos) << dump.out;
  }
}

TEST(WasmMetering, EndlessLoopsRunOutOfFuelAndOwnTrapsStayTheirOwn) {
  for (const char* name : {"spin_run.wasm", "spin_start.wasm", "spin_bulk.wasm"}) {
    auto r = mcp::wasm::run(halm::testing::read_file(kWasm / name), "", {});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "wasm trap: out of fuel") << name;
  }
  // Fuel spent in a function that keeps it in a local reaches the global by
  // every way out of the function (the input's length picks the way).
  for (const fs::path& source : {kWasm / "spin_exits.wasm", kWat / "spin_exits.wat"}) {
    const std::string module = halm::testing::read_file(source);
    for (int way = 0; way <= 5; ++way) {
      auto r = mcp::wasm::run(module, std::string(static_cast<std::size_t>(way), 'x'), {});
      ASSERT_FALSE(r) << source << " way " << way;
      EXPECT_EQ(r.error().text(), "wasm trap: out of fuel") << source << " way " << way;
    }
  }
  auto own = mcp::wasm::run(halm::testing::read_file(kWasm / "unreachable.wasm"), "", {});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "wasm trap: unreachable executed");
}

TEST(WasmNesting, TextScanTable) {
  const auto nest = [](int n, const char* open, const char* close) {
    std::string s = "(module (func ";
    for (int i = 0; i < n; ++i) s += open;
    for (int i = 0; i < n; ++i) s += close;
    return s + "))";
  };
  struct Row {
    std::string text;
    bool too_deep;
  };
  for (const Row& r : std::initializer_list<Row>{
           {nest(1024, "(block ", ")"), false},
           {nest(1100, "(block ", ")"), true},
           {nest(1024, "block ", "end "), false},
           {nest(1100, "loop ", "end "), true},
           {nest(1100, "(i32.add ", ")"), true},  // folded operands nest in the parser too
           {";; " + nest(5000, "(block ", ")") + "\n(module)", false},
           {"(; " + nest(5000, "(block ", ")") + " ;)(module)", false},
           {"(; (; nested ;) " + nest(5000, "(", "") + " ;)(module)", false},
           {"(module (data \"" + std::string(5000, '(') + "\\\"\"))", false},
           {"(module (func block $end end))", false},  // "$end" is a name, not the keyword
       }) {
    EXPECT_EQ(mcp::wasm::text_nests_too_deep(r.text), r.too_deep) << r.text.substr(0, 60);
  }
}

namespace {

// A module of the guest ABI whose `run` is `body`, with `extra` fields beside it.
std::string abi_module(const std::string& run_head, const std::string& body, const std::string& extra = "") {
  return "(module (memory (export \"memory\") 1) (func (export \"alloc\") (param i32) (result i32) (i32.const 0)) " +
         extra + " (func $run (export \"run\") (param i32 i32) (result i64) " + run_head + " " + body + "))";
}

std::string locals(int n) {
  std::string s = "(local";
  for (int i = 0; i < n; ++i) s += " i64";
  return s + ")";
}

// The 77-byte shape: `run` declares 0x0FFFFFFF i64 locals in one entry (its
// two parameters count too).
std::string huge_locals_binary() {
  const unsigned char b[] = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,                                         // magic, version
      0x01, 0x0c, 0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7e,     // types
      0x03, 0x03, 0x02, 0x00, 0x01,                                                           // functions
      0x05, 0x03, 0x01, 0x00, 0x01,                                                           // memory
      0x07, 0x18, 0x03, 0x06, 'm', 'e', 'm', 'o', 'r', 'y', 0x02, 0x00, 0x05, 'a', 'l', 'l', 'o', 'c', 0x00, 0x00,
      0x03, 'r', 'u', 'n', 0x00, 0x01,                                                        // exports
      0x0a, 0x10, 0x02, 0x04, 0x00, 0x41, 0x00, 0x0b,                                         // alloc
      0x09, 0x01, 0xff, 0xff, 0xff, 0x7f, 0x7e, 0x42, 0x00, 0x0b,                             // run
  };
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace

// Locals sit outside the memory cap: they are counted before anything runs,
// on the call stack as a whole, and paid for in fuel.
TEST(WasmLocals, DeclaredLocalsAreCappedPerFunctionPerCallStackAndPaidFor) {
  const struct {
    const char* name;
    std::string module;
    std::string want;  // "" for a run that succeeds
  } cases[] = {
      {"0x0FFFFFFF locals in 77 bytes", huge_locals_binary(),
       "wasm compile failed: function 1 declares 268435457 locals, over the limit of 50000"},
      {"one local over the limit", abi_module(locals(49999), "(i64.const 0)"),
       "wasm compile failed: function 1 declares 50001 locals, over the limit of 50000"},
      {"at the limit", abi_module(locals(49998), "(i64.const 0)"), ""},
      // Each frame of the recursion holds 2000 locals: the guard trips long
      // before the interpreter's own call stack runs out.
      {"deep calls of a function with many locals",
       abi_module(locals(2000), "(call $run (local.get 0) (local.get 1))"),
       "wasm trap: call stack holds more than 2000000 locals"},
      {"deep calls of a function with few locals", abi_module("", "(call $run (local.get 0) (local.get 1))"),
       "wasm trap: call stack exhausted"},
      {"a shallow chain of functions with many locals",
       abi_module("", "(drop (call $a)) (i64.const 0)",
                  "(func $a (result i32) " + locals(40000) + " (call $b)) (func $b (result i32) " + locals(40000) +
                      " (i32.const 1))"),
       ""},
      // 5000 calls of a function that zero-fills 40000 locals: 200 million
      // units, twice the budget, though it runs few instructions.
      {"locals paid for in fuel",
       abi_module("(local $i i32)",
                  "(loop $l (drop (call $big)) (local.set $i (i32.add (local.get $i) (i32.const 1))) "
                  "(br_if $l (i32.lt_u (local.get $i) (i32.const 5000)))) (i64.const 0)",
                  "(func $big (result i32) " + locals(40000) + " (i32.const 1))"),
       "wasm trap: out of fuel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mcp::wasm::run(c.module, "", {});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// However a call is made, a call stack that runs out ends the run as a trap;
// calls through a table that stay within the stack answer as before.
TEST(WasmCalls, ExhaustingTheCallStackTrapsWhateverTheCallPath) {
  const std::string table =
      "(type $t (func (param i32 i32) (result i64))) (table 2 funcref) (elem (i32.const 0) $run $down)";
  // $down counts its first argument down to 0 through the table, then answers 3 bytes at 16 ("ok!").
  const std::string down =
      "(func $down (type $t) (if (result i64) (i32.eqz (local.get 0)) "
      "(then (i32.store (i32.const 16) (i32.const 0x216b6f)) (i64.const 0x1000000003)) "
      "(else (call_indirect (type $t) (i32.sub (local.get 0) (i32.const 1)) (local.get 1) (i32.const 1)))))";
  const struct {
    const char* name;
    std::string module;
    std::string want;  // the error; "" for the answer "ok!"
  } cases[] = {
      {"the fixture: through the table, then \"PWN\"", halm::testing::read_file(kWasm / "recurse_indirect.wasm"),
       "wasm trap: call stack exhausted"},
      {"the fixture as text", halm::testing::read_file(kWat / "recurse_indirect.wat"), "wasm trap: call stack exhausted"},
      {"directly", halm::testing::read_file(kWasm / "recurse.wasm"), "wasm trap: call stack exhausted"},
      {"directly and through the table by turns",
       abi_module("", "(call $a (local.get 0) (local.get 1))",
                  table + " (func $down (type $t) (i64.const 0))"
                          " (func $a (param i32 i32) (result i64) (drop (call_indirect (type $t) (local.get 0) "
                          "(local.get 1) (i32.const 0))) (i64.const 0x1000000003))"),
       "wasm trap: call stack exhausted"},
      {"through the table, 1000 deep", abi_module("", "(call $down (i32.const 1000) (i32.const 0))", table + down),
       ""},
      {"through the table, 1700 deep", abi_module("", "(call $down (i32.const 1700) (i32.const 0))", table + down),
       "wasm trap: call stack exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mcp::wasm::run(c.module, "", {});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "ok!");
    } else {
      ASSERT_FALSE(r) << "answered " << *r;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// Runs in progress share one memory budget: a run waits for room while others
// hold it and is refused, saying why, when none comes in time or when its
// module alone is over the budget.
TEST(WasmMemory, RunsShareOneBudget) {
  const std::string echo = abi_module("", "(i64.const 0)");
  mcp::wasm::Prepared prepared;
  ASSERT_TRUE(mcp::wasm::instrument(echo, &prepared));
  const std::uint64_t need = prepared.footprint;
  ASSERT_GE(need, 16u << 20);  // its memory may grow to the cap

  mcp::wasm::MemoryBudget small(need - 1, std::chrono::milliseconds(50));
  auto over = mcp::wasm::run(echo, "", {}, small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            fmt::format("wasm run refused: the module may need up to {} MiB, more than the {} MiB all WebAssembly "
                        "runs share",
                        (need + (1u << 20) - 1) >> 20, (need - 1 + (1u << 20) - 1) >> 20));

  mcp::wasm::MemoryBudget budget(need * 3 / 2, std::chrono::milliseconds(300));
  {
    auto held = budget.take(need);
    ASSERT_TRUE(held);
    auto refused = mcp::wasm::run(echo, "", {}, budget);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("wasm run refused: the module may need up to "), std::string::npos);
    EXPECT_NE(refused.error().text().find("none ended within 1 s"), std::string::npos) << refused.error().text();

    // A run that waits goes ahead once the one before it ends.
    auto waiting = std::async(std::launch::async, [&] { return mcp::wasm::run(echo, "", {}, budget); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    { auto gone = std::move(*held); }
    auto r = waiting.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  EXPECT_TRUE(mcp::wasm::run(echo, "", {}, budget));
}

// A run is charged for the stack its calls can build: a large function that
// cannot reach itself fills one frame, one that recurses every frame there is.
TEST(WasmMemory, TheFootprintFollowsWhatTheCallsCanStack) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "(drop (i32.const 1)) ";
  const struct {
    const char* name;
    std::string module;
    bool whole_stack;
  } cases[] = {
      {"called once", abi_module("", "(call $big) (i64.const 0)", "(func $big " + big + ")"), false},
      {"calling itself", abi_module("", "(call $big) (i64.const 0)", "(func $big " + big + " (call $big))"), true},
      {"through a table",
       abi_module("", "(call_indirect (type $v) (i32.const 0)) (i64.const 0)",
                  "(type $v (func)) (table 1 funcref) (elem (i32.const 0) $big) (func $big " + big + ")"),
       true},
  };
  const std::uint64_t stacked = 20000ull * mcp::wasm::kCallFrames * 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::wasm::Prepared prepared;
    ASSERT_TRUE(mcp::wasm::instrument(c.module, &prepared));
    if (c.whole_stack) {
      EXPECT_GE(prepared.footprint, stacked);
    } else {
      EXPECT_LT(prepared.footprint, 64u << 20);
      EXPECT_TRUE(mcp::wasm::run(c.module, "", {}));
    }
  }
}

// A module the reader refuses answers with the refusal alone: nothing of it
// reaches the process's standard error, however many the page sends.
TEST(WasmNesting, RefusedBinaryWritesNothingToStandardError) {
  for (const std::string& bytes : {std::string("\0asX\1\0\0\0", 8), std::string("\0asm\1\0\0\0\x01\x7f", 10)}) {
    ::testing::internal::CaptureStderr();
    (void)mcp::wasm::binary_nests_too_deep(bytes);
    EXPECT_FALSE(mcp::wasm::instrument(bytes));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Binary shapes on which wabt's module reader fails an assertion that ends
// the process: the pre-scan must refuse them before that reader runs. Each
// runs in a child so that a miss shows as a failed case, not a lost suite.
TEST(WasmNesting, BinaryShapesThatTripWabtAreRefusedFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string head("\0asm\1\0\0\0", 8);
  const std::string type_and_func("\x01\x04\x01\x60\x00\x00\x03\x02\x01\x00", 10);
  // A global whose offset opens a block the section ends inside, then a
  // function: its end reaches back into the block's empty list.
  const std::string block_global("\x06\x05\x01\x7f\x00\x02\x40", 7);
  const std::string code("\x0a\x04\x01\x02\x00\x0b", 6);
  const std::string empty_custom("\x00\x00", 2);  // a custom section too short to hold its name
  const std::string block_error = "wasm compile failed: a constant expression holds a block";
  // A global whose offset the section ends before any instruction.
  const std::string bare_global("\x06\x03\x01\x7d\x00", 5);
  const struct {
    const char* name;
    std::string module;
    std::string want;
  } cases[] = {
      {"block in a global's offset", head + type_and_func + block_global + code, block_error},
      {"the same behind a malformed custom section", head + empty_custom + type_and_func + block_global + code,
       block_error},
      {"a global's offset without its end", head + type_and_func + bare_global + code,
       "wasm compile failed: a constant expression has no end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto r = mcp::wasm::instrument(c.module);
          std::exit(!r && r.error().text() == c.want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Text goes through wabt's text parser in a child process: a module on which
// that parser fails an assertion (ending whatever process it runs in)
// answers a compile error, and the modules after it are served as before.
// The parser's and validator's own refusals keep their lines and columns.
TEST(WasmText, TextThatEndsTheParserAnswersACompileErrorAndTheProcessLives) {
  const std::string echo = abi_module("", "(i64.const 0)");
  const struct {
    const char* name;
    std::string module;
    std::string want;  // "" for a run that succeeds
  } cases[] = {
      // An extended-constant operand that opens a second parenthesis, in an
      // element list (reduced from what the module fuzz target found).
      {"the parser's failed assertion", "(elem(i64.mul((i64(",
       "wasm compile failed: the text parser failed on this module (signal SIGABRT)"},
      {"a module after it", echo, ""},
      {"the same again", "(elem(i64.mul((i64(",
       "wasm compile failed: the text parser failed on this module (signal SIGABRT)"},
      {"a syntax error", "(module (fnc))", "wasm compile failed: at line 1 column 10: unexpected token \"fnc\", expected a module field."},
      {"a validation error", "(module\n  (func (result i32) (i64.const 1)))",
       "wasm compile failed: at line 2 column 23: type mismatch in implicit return, expected [i32] but got [i64]"},
      {"a module after those", echo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mcp::wasm::run(c.module, "", {});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}
