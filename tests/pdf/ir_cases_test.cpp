// The export side over the shared IR case table: the parsed value in, the
// canonical text out or the refusal's description.
#include <gtest/gtest.h>

#include "pdf/records.h"
#include "support/ir_cases.h"

namespace halm::pdf {
namespace {

std::expected<PdfIr, std::string> read_text_as_argument(const std::string& text) {
  auto v = wire::parse(text);
  if (!v) return std::unexpected("does not parse: " + v.error().message);
  return read_ir(*v);
}

TEST(IrCases, ExportSideReadsAndWritesEveryCase) {
  auto cases = testing::load_ir_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ir = read_text_as_argument(c.input);
    if (c.want) {
      ASSERT_TRUE(ir) << ir.error();
      std::string out;
      write_ir(*ir, out);
      EXPECT_EQ(out, *c.want);
      // The canonical form reads back to the same IR and writes the same text.
      auto again = read_text_as_argument(out);
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(*again == *ir);
      std::string out2;
      write_ir(*again, out2);
      EXPECT_EQ(out2, out);
    } else {
      ASSERT_TRUE(c.refused.has_value()) << "a case needs a want or a refusal";
      ASSERT_FALSE(ir) << "read although it should be refused";
      EXPECT_EQ(ir.error(), *c.refused);
    }
  }
}

TEST(IrCases, RepeatedKeyOfTheArgumentHoldsItsLastValue) {
  // The command layer hands a parsed value on; a key written twice holds its last value.
  auto ir = read_text_as_argument(
      R"({"version":1,"version":2,"profile":"doc","page":["a","b",["1","2","3","4"]],"meta":["T"],)"
      R"("media":{"m":{"mime":"x"},"m":{"mime":"y"}}})");
  ASSERT_TRUE(ir) << ir.error();
  EXPECT_EQ(ir->version, 2u);
  EXPECT_EQ(ir->media.at("m").mime, "y");
}

TEST(IrCases, DeepListsReadAndWriteBack) {
  std::string item = R"({"spans":[{"text":"leaf"}],"items":[],"ordered":false})";
  for (int i = 0; i < 60; ++i) item = R"({"spans":[],"items":[)" + item + R"(],"ordered":true})";
  std::string text = R"({"version":1,"profile":"doc","page":{"width":"a","height":"b","margins":{"top":"1","right":"2","bottom":"3","left":"4"}},"meta":{"title":"T"},"blocks":[{"kind":"list","ordered":false,"items":[)" +
                     item + R"(]}],"media":{}})";
  auto ir = read_text_as_argument(text);
  ASSERT_TRUE(ir) << ir.error();
  std::string out;
  write_ir(*ir, out);
  EXPECT_EQ(out, text);
}

TEST(IrCases, NonFiniteFloatsAreWrittenAsNull) {
  PdfIr ir;
  ir.version = 1;
  Table t;
  t.columns = std::vector<double>{1.0, std::numeric_limits<double>::infinity()};
  ir.blocks.push_back(t);
  std::string out;
  write_ir(ir, out);
  EXPECT_NE(out.find(R"("columns":[1.0,null])"), std::string::npos) << out;
}

}  // namespace
}  // namespace halm::pdf
