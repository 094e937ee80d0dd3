// Hub streaming through the command surface: pieces forwarded as characters
// complete, the end marker, failure texts, and cancellation while the request
// connects and while the body streams.
#include "zanu/stream.h"

#include <thread>

#include "support/channel_recorder.h"
#include "support/loopback_http_server.h"
#include "zanu_env.h"

namespace halm::zanu {
namespace {

using halm::testing::call_command;
using halm::testing::ChannelRecorder;
using halm::testing::LoopbackHttpServer;
using halm::testing::make_call;
using halm::testing::send_command;
using test::js;

const std::string kMarker = "\"\\n: halm-eof\\n\"";
const std::string kFffd = "\xEF\xBF\xBD";

class Stream : public test::ZanuEnv {
 protected:
  std::string args(const LoopbackHttpServer& srv, std::string_view path, int channel,
                   std::string_view extra = "") const {
    return R"({"url":)" + js(srv.url(path)) + R"(,"token":"","body":"{}","onChunk":)" + std::to_string(channel) +
           std::string(extra) + "}";
  }
  ChannelRecorder chans;
};

TEST(StreamRules, IncompleteTail) {
  struct Case {
    std::string bytes;
    std::size_t tail;
  } cases[] = {
      {"", 0},          {"abc", 0},           {"\xC3", 1},          {"a\xC3", 1},         {"\xC3\xA9", 0},
      {"\xE2\x82", 2},  {"\xE2", 1},          {"\xF0\x9F\x98", 3},  {"\xF0\x9F", 2},      {"\xFF", 0},
      {"\xC0", 0},      {"\xE0\x80", 0},      {"\xED\xA0", 0},      {"\xF4\x90", 0},      {"\x80", 0},
      {"\xF0\x9F\x98\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.tail) << ::testing::PrintToString(c.bytes);
}

TEST_F(Stream, ForwardsCharactersWholeAndEndsWithTheMarker) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/split","chunks":[{"data_b64":"w6E="},{"data_b64":"w6k=","delay_ms":50}]},
    {"match":"/split2","chunks":[{"data_b64":"Ww=="},{"data_b64":"w6k=","delay_ms":50}]},
    {"match":"/cut","chunks":[{"data_b64":"YsOp"},{"data_b64":"4oI=","delay_ms":50}]},
    {"match":"/empty","chunks":[]},
    {"match":"/invalid","chunks":[{"data_b64":"YcD/Yg=="},{"data":"c","delay_ms":300}]}
  ]})");
  // "é" split after its first byte: C3 | A9.
  LoopbackHttpServer split(R"({"responses":[{"chunks":[{"data_b64":"eMM="},{"data_b64":"qXk=","delay_ms":100}]}]})");
  auto a = call_command("zanu_proxy_stream", args(split, "/", 1));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(chans.messages(1), (std::vector<std::string>{"\"x\"", "\"éy\"", kMarker}));

  auto b = call_command("zanu_proxy_stream", args(srv, "/cut", 2));
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(chans.messages(2), (std::vector<std::string>{"\"bé\"", "\"" + kFffd + "\"", kMarker}));

  auto c = call_command("zanu_proxy_stream", args(srv, "/empty", 3));
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(chans.messages(3), (std::vector<std::string>{kMarker}));

  // Invalid bytes in the middle go out at once as U+FFFD, before the next piece.
  auto d = call_command("zanu_proxy_stream", args(srv, "/invalid", 4));
  ASSERT_TRUE(d.ok) << d.text;
  EXPECT_EQ(chans.messages(4), (std::vector<std::string>{"\"a" + kFffd + kFffd + "b\"", "\"c\"", kMarker}));

  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(test::header_of(reqs[0], "content-type"), "application/json");
  EXPECT_NE(log_text().find("[zanu-proxy-stream] done "), std::string::npos);
}

TEST_F(Stream, FailureTexts) {
  const std::string long_body(1000, 'z');
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/busy","status":429,"headers":{"Retry-After":"20"},"body":")" + long_body + R"("},
    {"match":"/gone","status":530,"body":"origin"},
    {"match":"/broken","chunks":[{"data":"part"}],"abort":true}
  ]})");
  auto a = call_command("zanu_proxy_stream", args(srv, "/busy", 1));
  EXPECT_EQ(a.text, "Zanu stream error (HTTP 429) — " + std::string(300, 'z') + " [retry-after=20]");
  auto b = call_command("zanu_proxy_stream", args(srv, "/gone", 2));
  EXPECT_EQ(b.text, "Zanu stream error (HTTP 530) — origin");
  auto c = call_command("zanu_proxy_stream", args(srv, "/broken", 3));
  EXPECT_TRUE(c.text.starts_with("stream read: ")) << c.text;
  EXPECT_EQ(chans.messages(3), (std::vector<std::string>{"\"part\""}));
  EXPECT_TRUE(chans.messages(1).empty());
}

TEST_F(Stream, AChannelThatFailsEndsTheStream) {
  LoopbackHttpServer srv(R"({"responses":[{"chunks":[{"data":"one"},{"data":"two","delay_ms":100}]}]})");
  chans.close(5);
  auto a = call_command("zanu_proxy_stream", args(srv, "/", 5));
  EXPECT_EQ(a.text, "channel send: channel closed by the page");
}

TEST_F(Stream, CancelDuringConnectAndDuringStreaming) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/hang","delay_ms":60000},
    {"match":"/trickle","chunks":[{"data":"first"},{"data":"never","delay_ms":60000}]}
  ]})");
  auto connecting = send_command(make_call("zanu_proxy_stream", args(srv, "/hang", 1, R"(,"streamId":"s1")")));
  ASSERT_TRUE(srv.wait_for_requests(1));
  auto cut = call_command("zanu_proxy_stream_cancel", R"({"streamId":"s1"})");
  EXPECT_EQ(cut.text, "true");
  auto a = connecting.wait(std::chrono::seconds(10));
  EXPECT_EQ(a.text, "stream cancelled: the controller cut the wire during connect (no marker — a cut, not an end)");
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"s1"})").text, "false");

  auto streaming = send_command(make_call("zanu_proxy_stream", args(srv, "/trickle", 2, R"(,"streamId":"s2")")));
  ASSERT_TRUE(chans.wait_for(2, 1));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"s2"})").text, "true");
  auto b = streaming.wait(std::chrono::seconds(10));
  EXPECT_EQ(b.text, "stream cancelled: the controller cut the wire (no marker — a cut, not an end)");
  EXPECT_EQ(chans.messages(2), (std::vector<std::string>{"\"first\""}));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"s2"})").text, "false");
  const std::string log = log_text();
  EXPECT_NE(log.find("[zanu-proxy-stream] cancel s2 → cut"), std::string::npos) << log;
  EXPECT_NE(log.find("[zanu-proxy-stream] cancel s2 → no live stream"), std::string::npos) << log;
}

TEST_F(Stream, OneStreamIdUsedTwiceReachesOnlyTheNewerStream) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/older","chunks":[{"data":"old"},{"data":"-end","delay_ms":1500}]},
    {"match":"/newer","chunks":[{"data":"new"},{"data":"never","delay_ms":60000}]}
  ]})");
  auto older = send_command(make_call("zanu_proxy_stream", args(srv, "/older", 1, R"(,"streamId":"same")")));
  ASSERT_TRUE(chans.wait_for(1, 1));
  auto newer = send_command(make_call("zanu_proxy_stream", args(srv, "/newer", 2, R"(,"streamId":"same")")));
  ASSERT_TRUE(chans.wait_for(2, 1));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"same"})").text, "true");
  EXPECT_TRUE(newer.wait(std::chrono::seconds(10)).text.starts_with("stream cancelled"));
  auto old = older.wait(std::chrono::seconds(20));
  EXPECT_TRUE(old.ok) << old.text;
  EXPECT_EQ(chans.messages(1), (std::vector<std::string>{"\"old\"", "\"-end\"", kMarker}));
}

TEST_F(Stream, WithoutAStreamIdNothingCancelsIt) {
  LoopbackHttpServer srv(R"({"responses":[{"chunks":[{"data":"a"},{"data":"b","delay_ms":300}]}]})");
  auto call = send_command(make_call("zanu_proxy_stream", args(srv, "/", 1)));
  ASSERT_TRUE(chans.wait_for(1, 1));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":""})").text, "false");
  EXPECT_TRUE(call.wait().ok);
  EXPECT_EQ(chans.messages(1).back(), kMarker);
}

}  // namespace
}  // namespace halm::zanu
