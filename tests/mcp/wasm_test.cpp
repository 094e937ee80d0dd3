// The metering pass against an independent interpreter: the instrumented
// binary (written out here through instrument(), the test hook) and the
// original answer alike under the wasm-interp CLI; and the nesting guards.
#include <gtest/gtest.h>

#include <string>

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
