/*
 * Checks the JSON output at three levels: single strings and numbers, a whole record object, and a
 * record written as a line to a stream. The first two go through a writer on a memory stream, so
 * the exact bytes can be compared, including key order. The line tests call write_record_line
 * directly, since it adds the line feed and flushes, and reports at which of these stages the
 * stream failed.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "mailtally/record.h"

namespace halm::mailtally {
namespace {

// Runs a writer into a memory stream and returns the bytes.
template <typename F>
std::string capture(F&& write) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  JsonWriter w(f);
  write(w);
  // The buffer and its length are settled only once the stream is flushed or closed, so the close
  // must come before the copy. The buffer then belongs to the caller, who frees it.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(RecordWriter, EscapesExactlyTheListedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The slash, the byte 0x7F and UTF-8 text pass through unchanged. The NUL case is built by
  // length, because a literal would arrive as an empty string.
  const Case cases[] = {
      {"\"", R"("\"")"},          {"\\", R"("\\")"},        {"\x08", R"("\b")"},
      {"\t", R"("\t")"},          {"\n", R"("\n")"},        {"\x0C", R"("\f")"},
      {"\r", R"("\r")"},          {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"},    {"\x0B", R"("\u000b")"},  {"\x1F", R"("\u001f")"},
      {"/", R"("/")"},            {"\x7F", "\"\x7F\""},     {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"a\tb\"c", R"("a\tb\"c")"}, {"", R"("")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture([&](JsonWriter& w) { w.string(c.in); }), c.out) << "input " << c.in;
  // Every other control byte takes the \u00xx form with lower-case digits.
  for (int b = 0; b < 0x20; ++b) {
    // These five bytes have short escapes (\b, \t, \n, \f, \r) and are covered by the table above.
    if (b == 8 || b == 9 || b == 10 || b == 12 || b == 13) continue;
    char expect[16];
    std::snprintf(expect, sizeof expect, "\"\\u%04x\"", b);
    EXPECT_EQ(capture([&](JsonWriter& w) { w.string(std::string(1, static_cast<char>(b))); }), expect);
  }
}

TEST(RecordWriter, NumbersAreBareDecimalEvenBeyond64Bits) {
  EXPECT_EQ(capture([](JsonWriter& w) { w.number(0); }), "0");
  EXPECT_EQ(capture([](JsonWriter& w) { w.number(18446744073709551615ull); }), "18446744073709551615");
  // 2 to the power of 100 fits no 64-bit type, and printf has no conversion for 128-bit integers,
  // so the writer must handle this width itself.
  unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(capture([&](JsonWriter& w) { w.number(big); }), "1267650600228229401496703205376");
}

TEST(RecordWriter, OkRecordHasNoErrorKeyAndThrewRecordHasOneBeforeLoss) {
  SurveyRecord ok;
  ok.name = "a/b.eml";
  ok.bytes = 12;
  ok.outcome = "ok";
  ok.loss = {{"email.read.headers.date", "degraded"}};
  ok.gotText = true;
  ok.gotTo = 2;
  std::string line = capture([&](JsonWriter& w) { serialize_record(ok, w); });
  // The comparison fixes the key order as well as the values; fields that were not set here appear
  // with their defaults, such as ms 0.
  EXPECT_EQ(line.rfind(R"({"name":"a/b.eml","bytes":12,"ms":0,"outcome":"ok","loss":[{"id":"email.read.headers.date","action":"degraded"}],"gotHtml":false,"gotText":true,"gotAttachments":0,"gotTo":2,"gotCc":0,"probe":{"hdrTo":false,)", 0), 0u)
      << line;
  EXPECT_EQ(line.find("\"error\""), std::string::npos);
  EXPECT_NE(line.find(R"("topCt":"","parts":0,)"), std::string::npos);
  EXPECT_TRUE(line.ends_with(R"("signed":false,"encrypted":false,"report":false}})")) << line;

  SurveyRecord threw;
  threw.name = "x";
  threw.outcome = "threw";
  threw.error = "Parse: boom";
  // The error key stands between outcome and loss, and an empty loss list is still written as [].
  line = capture([&](JsonWriter& w) { serialize_record(threw, w); });
  EXPECT_NE(line.find(R"("outcome":"threw","error":"Parse: boom","loss":[],"gotHtml":false)"), std::string::npos);
}

TEST(RecordWriter, LineEndsInOneLineFeed) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  SurveyRecord r;
  r.outcome = "ok";
  // Two records go to one stream to show that each call ends its own line and puts nothing else
  // between them.
  ASSERT_TRUE(write_record_line(f, r).has_value());
  ASSERT_TRUE(write_record_line(f, r).has_value());
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  EXPECT_TRUE(out.ends_with("}}\n"));
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(RecordWriter, StreamFailuresNameTheirStage) {
  SurveyRecord r;
  r.outcome = "ok";
  // Unbuffered, the first byte of the object already fails.
  std::FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // /dev/full accepts the open but fails each write with ENOSPC. The buffering mode decides when
  // that shows, and it must be set before the first write.
  std::setvbuf(f, nullptr, _IONBF, 0);
  auto res = write_record_line(f, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().stage, WriteStage::Serialize);
  EXPECT_EQ(res.error().error, ENOSPC);
  std::fclose(f);
  // Buffered, the object and its line feed fit the buffer and the flush fails.
  f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // The 65536-byte buffer holds the whole record, so nothing reaches the device until the flush,
  // and the error must carry that stage.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  res = write_record_line(f, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().stage, WriteStage::Flush);
  std::fclose(f);
}

}  // namespace
}  // namespace halm::mailtally
