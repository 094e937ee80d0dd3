// Hub streaming through the command surface: pieces forwarded as characters
// complete, the end marker, failure texts, and cancellation while the request
// connects and while the body streams.
#include "zanu/stream.h"

#include <thread>

#include "support/channel_recorder.h"
#include "support/fake_services.h"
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

// Channel messages are recorded as JSON text, so the expected marker keeps its quotes and has each
// newline written as backslash and n. The stream text it stands for is a newline, ": halm-eof" and
// a newline.
const std::string kMarker = "\"\\n: halm-eof\\n\"";
// U+FFFD in UTF-8. Written as bytes so that it can be glued into an expected message next to plain
// text.
const std::string kFffd = "\xEF\xBF\xBD";

// Fixture for `zanu_proxy_stream`: a test scripts a server, runs the command against it and
// compares what the recorder collected for the channel number given as `onChunk`.
class Stream : public test::ZanuEnv {
 protected:
  // `extra` is pasted in as raw text just before the closing brace, so it must start with its own
  // comma and be valid JSON after it, as in `,"streamId":"s1"`.
  std::string args(const LoopbackHttpServer& srv, std::string_view path, int channel,
                   std::string_view extra = "") const {
    return R"({"url":)" + js(srv.url(path)) + R"(,"token":"","body":"{}","onChunk":)" + std::to_string(channel) +
           std::string(extra) + "}";
  }
  // Messages are kept per channel number. Calls within one test use different numbers so that
  // their messages can be compared separately.
  ChannelRecorder chans;
};

// The tail is the number of bytes at the end that may still grow into a character. E2 82 gives 2
// because a third byte can complete it. E0 80, ED A0 and F4 90 give 0: they would be an overlong
// form, a surrogate and a value above U+10FFFF, so waiting for more bytes could never help.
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
  // Many cases are not valid UTF-8, so a failure prints them through PrintToString, which escapes
  // such bytes.
  for (const auto& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.tail) << ::testing::PrintToString(c.bytes);
}

// A piece is sent without its unfinished last character, and the held bytes are put in front of
// the next piece. What is still held when the body ends goes out as U+FFFD ahead of the marker.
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
  // The first piece decodes to 78 C3 and the second to A9 79. C3 is held back, so the messages are
  // "x" and then "éy".
  auto a = call_command("zanu_proxy_stream", args(split, "/", 1));
  ASSERT_TRUE(a.ok) << a.text;
  // Success has no payload of its own. The body has gone through the channel by the time the
  // command returns.
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(chans.messages(1), (std::vector<std::string>{"\"x\"", "\"éy\"", kMarker}));

  // The second piece is E2 82, a valid start of a three-byte character that never gets its last
  // byte. Both bytes together become one U+FFFD, in a message of its own.
  auto b = call_command("zanu_proxy_stream", args(srv, "/cut", 2));
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(chans.messages(2), (std::vector<std::string>{"\"bé\"", "\"" + kFffd + "\"", kMarker}));

  // An empty body sends no empty piece, but the marker still goes out, so the receiver learns that
  // the stream ended normally.
  auto c = call_command("zanu_proxy_stream", args(srv, "/empty", 3));
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(chans.messages(3), (std::vector<std::string>{kMarker}));

  // Invalid bytes in the middle go out at once as U+FFFD, before the next piece.
  auto d = call_command("zanu_proxy_stream", args(srv, "/invalid", 4));
  ASSERT_TRUE(d.ok) << d.text;
  // The first piece is 61 C0 FF 62. Neither C0 nor FF can begin a character, so each is replaced
  // by its own U+FFFD and nothing is held back. The 300 ms pause keeps "c" in a separate piece.
  EXPECT_EQ(chans.messages(4), (std::vector<std::string>{"\"a" + kFffd + kFffd + "b\"", "\"c\"", kMarker}));

  auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  // `args` passes no headers, so this content type is set by the command itself. The first entry
  // is the `/cut` request, as the split character was served by the other server.
  EXPECT_EQ(test::header_of(reqs[0], "content-type"), "application/json");
  EXPECT_NE(log_text().find("[zanu-proxy-stream] done "), std::string::npos);
}

// For this command an error status is a failure: the body goes into the result text and the
// channel stays empty. A body that breaks off halfway fails too, but the pieces already sent stay
// sent.
TEST_F(Stream, FailureTexts) {
  // Longer than the 300 characters that the error text keeps, so the cut shows: 1000 go in and 300
  // come out.
  const std::string long_body(1000, 'z');
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/busy","status":429,"headers":{"Retry-After":"20"},"body":")" + long_body + R"("},
    {"match":"/gone","status":530,"body":"origin"},
    {"match":"/broken","chunks":[{"data":"part"}],"abort":true}
  ]})");
  auto a = call_command("zanu_proxy_stream", args(srv, "/busy", 1));
  EXPECT_EQ(a.text, "Zanu stream error (HTTP 429) — " + std::string(300, 'z') + " [retry-after=20]");
  auto b = call_command("zanu_proxy_stream", args(srv, "/gone", 2));
  // The bracketed suffix depends on the Retry-After header. This answer has none, so the text ends
  // with the body.
  EXPECT_EQ(b.text, "Zanu stream error (HTTP 530) — origin");
  auto c = call_command("zanu_proxy_stream", args(srv, "/broken", 3));
  // Only the prefix is compared, which leaves the wording of the read error open.
  EXPECT_TRUE(c.text.starts_with("stream read: ")) << c.text;
  // The missing marker is the point here: it lets the receiver tell a broken body from a finished
  // one.
  EXPECT_EQ(chans.messages(3), (std::vector<std::string>{"\"part\""}));
  EXPECT_TRUE(chans.messages(1).empty());
}

TEST_F(Stream, AChannelThatFailsEndsTheStream) {
  LoopbackHttpServer srv(R"({"responses":[{"chunks":[{"data":"one"},{"data":"two","delay_ms":100}]}]})");
  // Closed before the call starts, so the first piece already meets a closed channel. The number
  // must match the one passed to `args`.
  chans.close(5);
  auto a = call_command("zanu_proxy_stream", args(srv, "/", 5));
  EXPECT_EQ(a.text, "channel send: channel closed by the page");
}

// The same cancel command is tried in two phases, and the result text tells them apart: "during
// connect" appears while no response has arrived and is absent once the body is flowing. A cancel
// answers true when it cut a live stream and false when the id has none.
TEST_F(Stream, CancelDuringConnectAndDuringStreaming) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/hang","delay_ms":60000},
    {"match":"/trickle","chunks":[{"data":"first"},{"data":"never","delay_ms":60000}]}
  ]})");
  auto connecting = send_command(make_call("zanu_proxy_stream", args(srv, "/hang", 1, R"(,"streamId":"s1")")));
  // The cancel must find a running stream. Without this wait it could arrive before the call has
  // started, answer false and leave the call hanging on the 60 s delay.
  ASSERT_TRUE(srv.wait_for_requests(1));
  auto cut = call_command("zanu_proxy_stream_cancel", R"({"streamId":"s1"})");
  EXPECT_EQ(cut.text, "true");
  // The server would stay quiet for 60 s, so a result within 10 s comes from the cancel and not
  // from the script.
  auto a = connecting.wait(std::chrono::seconds(10));
  EXPECT_EQ(a.text, "stream cancelled: the controller cut the wire during connect (no marker — a cut, not an end)");
  // The id is given up when its stream ends, so a second cancel finds nothing.
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"s1"})").text, "false");

  auto streaming = send_command(make_call("zanu_proxy_stream", args(srv, "/trickle", 2, R"(,"streamId":"s2")")));
  // One message on channel 2 shows that the body phase has been reached, which selects the other
  // cancel text.
  ASSERT_TRUE(chans.wait_for(2, 1));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"s2"})").text, "true");
  auto b = streaming.wait(std::chrono::seconds(10));
  EXPECT_EQ(b.text, "stream cancelled: the controller cut the wire (no marker — a cut, not an end)");
  // What arrived before the cut is kept, and no marker follows it.
  EXPECT_EQ(chans.messages(2), (std::vector<std::string>{"\"first\""}));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"s2"})").text, "false");
  // Read after both cancels of s2, since the log has to hold one line for the cut and one for the
  // cancel that found no stream.
  const std::string log = log_text();
  EXPECT_NE(log.find("[zanu-proxy-stream] cancel s2 → cut"), std::string::npos) << log;
  EXPECT_NE(log.find("[zanu-proxy-stream] cancel s2 → no live stream"), std::string::npos) << log;
}

// A second stream started under an id in use takes the id over. The older one is not stopped by
// that; it can no longer be reached by a cancel and runs to its normal end.
TEST_F(Stream, OneStreamIdUsedTwiceReachesOnlyTheNewerStream) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/older","chunks":[{"data":"old"},{"data":"-end","delay_ms":1500}]},
    {"match":"/newer","chunks":[{"data":"new"},{"data":"never","delay_ms":60000}]}
  ]})");
  auto older = send_command(make_call("zanu_proxy_stream", args(srv, "/older", 1, R"(,"streamId":"same")")));
  // Fixes the order of the two streams: the older one has to be running before the newer one
  // claims the id. Its second piece is 1500 ms away, which keeps it open while the newer one
  // starts and is cut.
  ASSERT_TRUE(chans.wait_for(1, 1));
  auto newer = send_command(make_call("zanu_proxy_stream", args(srv, "/newer", 2, R"(,"streamId":"same")")));
  ASSERT_TRUE(chans.wait_for(2, 1));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"same"})").text, "true");
  EXPECT_TRUE(newer.wait(std::chrono::seconds(10)).text.starts_with("stream cancelled"));
  auto old = older.wait(std::chrono::seconds(20));
  EXPECT_TRUE(old.ok) << old.text;
  // Both pieces and the marker arrive, so the cancel left the older stream untouched.
  EXPECT_EQ(chans.messages(1), (std::vector<std::string>{"\"old\"", "\"-end\"", kMarker}));
}

TEST_F(Stream, WithoutAStreamIdNothingCancelsIt) {
  LoopbackHttpServer srv(R"({"responses":[{"chunks":[{"data":"a"},{"data":"b","delay_ms":300}]}]})");
  auto call = send_command(make_call("zanu_proxy_stream", args(srv, "/", 1)));
  // The cancel is sent between the two pieces, with "b" still 300 ms away, so the false answer is
  // given while the stream is open.
  ASSERT_TRUE(chans.wait_for(1, 1));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":""})").text, "false");
  EXPECT_TRUE(call.wait().ok);
  EXPECT_EQ(chans.messages(1).back(), kMarker);
}

}  // namespace
}  // namespace halm::zanu

// ---------------------------------------------------------------- proxy_http_stream

namespace halm::zanu {
namespace {

using halm::testing::call_command;
using halm::testing::ChannelRecorder;
using halm::testing::LoopbackHttpServer;
using halm::testing::make_call;
using halm::testing::send_command;
using test::js;

// Same text as `kMarker`. The unnamed namespaces of one source file are a single scope, so a
// helper added here needs a name that the upper half does not use.
const std::string kEnd = "\"\\n: halm-eof\\n\"";

// Fixture for `proxy_http_stream`. Unlike the hub command, its channel first carries a JSON head
// with the status and headers, then the body pieces, then the marker.
class HttpStreamTest : public test::ZanuEnv {
 protected:
  // `headers` is the text of a whole JSON object. `extra` lands between it and `onChunk`, so it
  // starts with a comma and must not end with one. The URL is passed through untouched, which lets
  // a test hand in a malformed one.
  static std::string args(std::string_view method, std::string_view url, int channel, std::string_view extra = "",
                          std::string_view headers = "{}") {
    return R"({"method":)" + js(method) + R"(,"url":)" + js(url) + R"(,"headers":)" + std::string(headers) +
           std::string(extra) + R"(,"onChunk":)" + std::to_string(channel) + "}";
  }
  // With no messages this gives a null JSON value, so a missing head shows up as a failed
  // comparison instead of a read from an empty vector.
  static nlohmann::json head_of(const std::vector<std::string>& msgs) {
    return msgs.empty() ? nlohmann::json() : nlohmann::json::parse(msgs.front());
  }
  ChannelRecorder chans;
};

TEST_F(HttpStreamTest, HeadThenPiecesThenTheMarkerForEveryStatus) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/ok","headers":[["Content-Type","text/event-stream"],["X-Two","a"],["x-two","b"],["X-Bin","caf\u00e9"]],
     "chunks":[{"data_b64":"eMM="},{"data_b64":"qXk=","delay_ms":50}]},
    {"match":"/missing","status":404,"body":"no such thing"},
    {"match":"/moved","status":302,"headers":{"Location":"/elsewhere"},"body":""},
    {"match":"/marker","chunks":[{"data":"\n: halm-eof\n"}]}
  ]})", LoopbackHttpServer::Scheme::Http);

  // The method is given in lower case on purpose; the server is expected to see "GET".
  auto a = call_command("proxy_http_stream", args("get", srv.url("/ok"), 1));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  auto msgs = chans.messages(1);
  // Head, "x", "éy" and the marker.
  ASSERT_EQ(msgs.size(), 4u);
  auto head = head_of(msgs);
  EXPECT_EQ(head["kind"], "head");
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["headers"]["content-type"], "text/event-stream");
  // Header names are lower-cased in the head, and a repeated header becomes one value joined with
  // a comma and a space, in order of arrival.
  EXPECT_EQ(head["headers"]["x-two"], "a, b");
  // The value of X-Bin is not plain ASCII. Such a header is left out of the head, and the request
  // still succeeds.
  EXPECT_FALSE(head["headers"].contains("x-bin")) << head;
  // "é" arrives split C3 | A9 and goes out whole.
  EXPECT_EQ(std::vector<std::string>(msgs.begin() + 1, msgs.end()), (std::vector<std::string>{"\"x\"", "\"éy\"", kEnd}));
  EXPECT_EQ(srv.requests().at(0)["method"], "GET");

  // An error status is an answer like any other; a redirect is handed over, not followed.
  auto b = call_command("proxy_http_stream", args("GET", srv.url("/missing"), 2));
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(head_of(chans.messages(2))["status"], 404);
  EXPECT_EQ(chans.messages(2).at(1), "\"no such thing\"");
  EXPECT_EQ(chans.messages(2).back(), kEnd);
  auto c = call_command("proxy_http_stream", args("GET", srv.url("/moved"), 3));
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(head_of(chans.messages(3))["status"], 302);
  EXPECT_EQ(head_of(chans.messages(3))["headers"]["location"], "/elsewhere");
  // Just the head and the marker, because an empty body yields no piece.
  EXPECT_EQ(chans.messages(3).size(), 2u);
  // One request each for `/ok`, `/missing` and `/moved`. Following the redirect would have added a
  // fourth for `/elsewhere`.
  EXPECT_EQ(srv.requests().size(), 3u);

  // A body piece that reads exactly like the marker is split so it cannot end the stream early.
  auto d = call_command("proxy_http_stream", args("GET", srv.url("/marker"), 4));
  ASSERT_TRUE(d.ok) << d.text;
  // The head is compared with itself, which takes it out of the check. The body is split after its
  // first newline, so joining the two pieces gives back the exact text.
  EXPECT_EQ(chans.messages(4), (std::vector<std::string>{chans.messages(4).at(0), "\"\\n\"", "\": halm-eof\\n\"", kEnd}));
}

// With `responseB64` each piece is encoded by itself. The byte FF comes through as "/w==" and is
// not replaced by U+FFFD, since no text decoding takes place.
TEST_F(HttpStreamTest, BodiesInAndOutAsBase64) {
  LoopbackHttpServer srv(R"({"responses":[
    {"chunks":[{"data_b64":"/w=="},{"data_b64":"AAE=","delay_ms":50}]}
  ]})", LoopbackHttpServer::Scheme::Http);
  auto a = call_command("proxy_http_stream", args("POST", srv.url("/up"), 1,
                                                  R"(,"body":"AP8=","bodyB64":true,"responseB64":true)",
                                                  R"({"Content-Type":"application/octet-stream"})"));
  ASSERT_TRUE(a.ok) << a.text;
  // The length is given because the body starts with a NUL byte, where a plain C string would end.
  EXPECT_EQ(test::body_bytes(srv.requests().at(0)), std::string("\x00\xFF", 2));
  EXPECT_EQ(test::header_of(srv.requests().at(0), "content-type"), "application/octet-stream");
  auto msgs = chans.messages(1);
  EXPECT_EQ(std::vector<std::string>(msgs.begin() + 1, msgs.end()), (std::vector<std::string>{"\"/w==\"", "\"AAE=\"", kEnd}));

  auto b = call_command("proxy_http_stream", args("POST", srv.url("/up"), 2, R"(,"body":"é","bodyB64":false)"));
  ASSERT_TRUE(b.ok) << b.text;
  EXPECT_EQ(test::body_bytes(srv.requests().at(1)), "é");
  // "YQ" lacks its "==" padding, and the decoder insists on it.
  EXPECT_EQ(call_command("proxy_http_stream", args("POST", srv.url("/up"), 3, R"(,"body":"YQ","bodyB64":true)")).text.rfind(
                "body_b64 decode: ", 0),
            0u);
}

// Each case must fail with its own error prefix, before a connection is made and before a head is
// sent. Where the wanted prefix is as short as "url: ", the rest of the message is left open.
TEST_F(HttpStreamTest, RefusalsSendNothing) {
  LoopbackHttpServer srv("{}", LoopbackHttpServer::Scheme::Http);
  const std::string url = srv.url("/");
  // Reserved header names match in whatever case they are written, and the message repeats the
  // caller's spelling. The `\r\n` inside these raw strings is a JSON escape, so the core receives
  // real line breaks, which would otherwise start a new header line.
  struct Case {
    std::string method, url, headers, want_prefix;
  } cases[] = {
      {"GET", "ftp://localhost/x", "{}", "url: only http and https are allowed"},
      {"GET", "file:///etc/passwd", "{}", "url: only http and https are allowed"},
      {"GET", "javascript:alert(1)", "{}", "url: "},
      {"GET", "not a url", "{}", "url: "},
      {"GE T", url, "{}", "method: "},
      {"", url, "{}", "method: "},
      {"GET", url, R"({"Host":"evil.example"})", "header: Host is set by the core"},
      {"GET", url, R"({"content-length":"5"})", "header: content-length is set by the core"},
      {"GET", url, R"({"Transfer-Encoding":"chunked"})", "header: Transfer-Encoding is set by the core"},
      {"GET", url, R"({"CONNECTION":"close"})", "header: CONNECTION is set by the core"},
      {"GET", url, R"({"X-A":"a\r\nX-B: b"})", "header: the value of X-A holds CR, LF or NUL"},
      {"GET", url, R"({"X-A":"a\nb"})", "header: the value of X-A holds CR, LF or NUL"},
      {"GET", url, R"({"Bad Name":"v"})", "header: invalid name"},
  };
  // A fresh channel per case, so that a stray message would be traced to the case that sent it.
  int ch = 1;
  for (const auto& c : cases) {
    auto r = call_command("proxy_http_stream", args(c.method, c.url, ch, "", c.headers));
    EXPECT_FALSE(r.ok) << c.url << " " << c.headers;
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.text.rfind(c.want_prefix, 0), 0u) << c.url << " " << c.headers << " → " << r.text;
    EXPECT_TRUE(chans.messages(ch).empty());
    ++ch;
  }
  // Checked once after the loop: not one of the refused calls reached the server.
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(HttpStreamTest, CertificatesAreCheckedExceptForThisMachine) {
  LoopbackHttpServer local(R"({"default":{"body":"here"}})");
  LoopbackHttpServer remote(R"({"default":{"body":"there"}})", LoopbackHttpServer::Scheme::Https, "127.0.0.2");
  auto a = call_command("proxy_http_stream", args("GET", local.url("/"), 1));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(chans.messages(1).at(1), "\"here\"");
  auto b = call_command("proxy_http_stream", args("GET", remote.url("/"), 2));
  // The certificate is turned down during the handshake, before the request is written. That is
  // why the server lists no request and the channel has no head.
  EXPECT_EQ(b.text.rfind("send: ", 0), 0u) << b.text;
  EXPECT_TRUE(remote.requests().empty());
  EXPECT_TRUE(chans.messages(2).empty());
}

// The error prefix tells where the silence fell: "send: " before the head arrived, "body: " after
// it. A time-out sends no marker, and what came before it stays delivered.
TEST_F(HttpStreamTest, IdleTimeOutBeforeAndAfterTheHead) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/silent","delay_ms":30000},
    {"match":"/stalls","chunks":[{"data":"first"},{"data":"late","delay_ms":30000}]},
    {"match":"/slow","chunks":[{"data":"a"},{"data":"b","delay_ms":600},{"data":"c","delay_ms":600}]}
  ]})", LoopbackHttpServer::Scheme::Http);
  auto a = call_command("proxy_http_stream", args("GET", srv.url("/silent"), 1, R"(,"idleTimeoutSecs":1)"));
  EXPECT_EQ(a.text, "send: no data for 1 s (idle time-out)");
  EXPECT_TRUE(chans.messages(1).empty());
  auto b = call_command("proxy_http_stream", args("GET", srv.url("/stalls"), 2, R"(,"idleTimeoutSecs":1)"));
  EXPECT_EQ(b.text, "body: no data for 1 s (idle time-out)");
  auto msgs = chans.messages(2);
  // The head and the first piece.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs.at(1), "\"first\"");
  // The limit is on silence, not on the whole exchange.
  auto c = call_command("proxy_http_stream", args("GET", srv.url("/slow"), 3, R"(,"idleTimeoutSecs":1)"));
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_EQ(chans.messages(3).back(), kEnd);

  // No value means 120 s, and a given value is clamped to 1 to 600. The last case fits in 32
  // unsigned bits but would turn negative as a signed 32-bit number and then clamp to 1 instead of
  // 600.
  struct Limit {
    std::optional<std::uint32_t> asked;
    long secs;
  } limits[] = {{std::nullopt, 120}, {0, 1}, {1, 1}, {600, 600}, {601, 600}, {4000000000u, 600}};
  for (const auto& l : limits) EXPECT_EQ(stream_idle_timeout(l.asked).count(), l.secs);
}

// Both streaming commands share one set of stream ids, so the hub's cancel command also cuts a
// `proxy_http_stream` call.
TEST_F(HttpStreamTest, CancelThroughTheStreamCancelCommand) {
  LoopbackHttpServer srv(R"({"responses":[
    {"match":"/trickle","chunks":[{"data":"first"},{"data":"never","delay_ms":60000}]}
  ]})", LoopbackHttpServer::Scheme::Http);
  auto running = send_command(make_call("proxy_http_stream", args("GET", srv.url("/trickle"), 1, R"(,"streamId":"h1")")));
  // Two messages, since the head comes before the first piece.
  ASSERT_TRUE(chans.wait_for(1, 2));
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"h1"})").text, "true");
  auto r = running.wait(std::chrono::seconds(10));
  EXPECT_EQ(r.text, "stream cancelled: the controller cut the wire (no marker — a cut, not an end)");
  EXPECT_EQ(chans.messages(1).back(), "\"first\"");
  EXPECT_EQ(call_command("zanu_proxy_stream_cancel", R"({"streamId":"h1"})").text, "false");
}

// The log keeps the method, scheme, host, port and path of a request. User info and the query are
// dropped, as both can carry credentials.
TEST_F(HttpStreamTest, LogLinesCarryNoQueryAndNoUserInfo) {
  LoopbackHttpServer srv(R"({"default":{"body":"ok"}})", LoopbackHttpServer::Scheme::Http);
  std::string url = srv.url("/v1/x?key=sekrit-123");
  url.insert(url.find("//") + 2, "user:pw-456@");
  auto a = call_command("proxy_http_stream", args("GET", url, 1));
  ASSERT_TRUE(a.ok) << a.text;
  const std::string log = log_text();
  EXPECT_NE(log.find("[proxy_http_stream] GET http://127.0.0.1:" + std::to_string(srv.port()) + "/v1/x"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sekrit-123"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-456"), std::string::npos) << log;
}

// The key file supplies the Authorization header for a request to the address in ZANU_LOCAL_URL. A
// header set by the page wins, also when its name is in lower case.
TEST_F(HttpStreamTest, TheDaemonKeyGoesOnlyWhereThePageSentNoAuthorization) {
  write_key("daemon-key");
  LoopbackHttpServer srv(R"({"default":{"body":"ok"}})", LoopbackHttpServer::Scheme::Http, "127.0.0.1");
  ::setenv("ZANU_LOCAL_URL", ("http://127.0.0.1:" + std::to_string(srv.port())).c_str(), 1);
  ASSERT_TRUE(call_command("proxy_http_stream", args("GET", srv.url("/v1/models"), 1)).ok);
  ASSERT_TRUE(call_command("proxy_http_stream",
                           args("GET", srv.url("/v1/models"), 2, "", R"({"authorization":"Bearer mine"})"))
                  .ok);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(test::header_of(reqs[0], "authorization"), "Bearer daemon-key");
  EXPECT_EQ(test::header_of(reqs[1], "authorization"), "Bearer mine");
}

// The page's own fakes, started as end-to-end tests start them, answer the core.
TEST_F(HttpStreamTest, ThePagesFakeHubAnswersAStreamedInference) {
  // Each array element is one text delta that the fake hub streams in its reply.
  halm::testing::FakeServices fakes({"--hub", "--https", "--hub-reply=[\"Hi\",\" there\"]"});
  const std::string hub = fakes.url("hub");
  ASSERT_EQ(hub.rfind("https://localhost:", 0), 0u) << hub;
  // Makes the hub answer 401 once. The next request is served normally, so the same call can be
  // made twice with different outcomes.
  fakes.configure("hub", R"({"unauthorizedOnce":true})");
  const std::string body = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto refused = call_command("zanu_proxy_stream", R"({"url":)" + js(hub + "/v1/infer/bedrock-claude") +
                                                       R"(,"token":"hub-token","body":)" + js(body) + R"(,"onChunk":1})");
  EXPECT_EQ(refused.text.rfind("Zanu stream error (HTTP 401)", 0), 0u) << refused.text;
  auto a = call_command("zanu_proxy_stream", R"({"url":)" + js(hub + "/v1/infer/bedrock-claude") +
                                                 R"(,"token":"hub-token","body":)" + js(body) + R"(,"onChunk":2})");
  ASSERT_TRUE(a.ok) << a.text;
  std::string text;
  // A piece may break the event text anywhere, so the pieces are decoded and joined before
  // searching. The marker is a JSON string as well and is joined with them.
  for (const auto& m : chans.messages(2)) text += nlohmann::json::parse(m).get<std::string>();
  EXPECT_NE(text.find(R"("text_delta","text":"Hi")"), std::string::npos) << text;
  EXPECT_NE(text.find("message_stop"), std::string::npos) << text;
  EXPECT_EQ(chans.messages(2).back(), kEnd);
  auto log = fakes.log("hub");
  // Two calls and two requests: the command did not repeat the refused one by itself.
  ASSERT_EQ(log.size(), 2u) << log;
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer hub-token");
  fakes.reset("hub");
  EXPECT_TRUE(fakes.log("hub").empty());
}

}  // namespace
}  // namespace halm::zanu
