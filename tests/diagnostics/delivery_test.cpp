// Outbox delivery: the classification and scheduling tables, then whole passes
// against a loopback HTTPS report server that scripts answers and delays and
// records what it received; rows read back with the sqlite3 CLI.
#include "diagnostics/delivery.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "app/network.h"
#include "common/clock.h"
#include "diagnostics/diag_test_util.h"
#include "diagnostics/metrics_registry.h"
#include "diagnostics/outbox.h"
#include "storage/meta.h"
#include "support/loopback_http_server.h"

namespace halm::diagnostics::bug_report {
namespace {

using testing::Stores;
using halm::testing::LoopbackHttpServer;

// Builds a received answer with just a status and headers, so that classify can be tested without
// a server.
http::Result<http::Response> answer(long status, std::vector<http::Header> headers = {}) {
  http::Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(Delivery, StatusesDecideTheOutcome) {
  // Any 2xx is a delivery. Of the refusals listed, 400, 403, 413 and 422 end the report for good;
  // the others, 401 and 404 among them, leave it queued for another try.
  struct Case {
    long status;
    const char* want_status;
  };
  const Case cases[] = {{200, "sent"},
                        {204, "sent"},
                        {299, "sent"},
                        {400, "failed_permanent"},
                        {403, "failed_permanent"},
                        {413, "failed_permanent"},
                        {422, "failed_permanent"},
                        {300, "queued"},
                        {401, "queued"},
                        {404, "queued"},
                        {408, "queued"},
                        {429, "queued"},
                        {500, "queued"},
                        {503, "queued"}};
  for (const auto& c : cases) {
    auto v = classify(answer(c.status));
    EXPECT_EQ(v.status, c.want_status) << c.status;
    if (c.status < 300)
      EXPECT_EQ(v.last_error, std::nullopt);
    else
      EXPECT_EQ(v.last_error, "HTTP " + std::to_string(c.status));
  }
  // A request that got no answer says nothing about the report itself, so it stays queued, with
  // "network: " in front of the client's text.
  auto net = classify(std::unexpected(http::Error{http::Error::Kind::Timeout, "Operation timed out"}));
  EXPECT_EQ(net.status, "queued");
  EXPECT_EQ(net.last_error, "network: Operation timed out");
  // Retry-After counts only outside 2xx, the first header of the name.
  EXPECT_EQ(classify(answer(200, {{"retry-after", "5"}})).retry_after_s, std::nullopt);
  // Two headers of the same name are not merged, and the later one does not win: 5 is taken, not
  // 9.
  EXPECT_EQ(classify(answer(503, {{"retry-after", "5"}, {"retry-after", "9"}})).retry_after_s, 5);
}

TEST(Delivery, RetryAfterIsAWholeSignedSixtyFourBitNumber) {
  // The whole value must be one optional sign and digits. Spaces, units, fractions and dates give
  // no value, and a number one past the 64-bit limit is dropped, not clamped, so the usual
  // back-off applies instead.
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"120", 120},
      {"+5", 5},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.want) << '"' << c.value << '"';
}

TEST(Delivery, BackOffGrowsWithAttemptsWithAFixedJitterPerRow) {
  // The index is the number of attempts: 0 and 1 both wait 5 minutes, and from 5 on the wait stays
  // at 1440 minutes, which is one day.
  const std::int64_t minutes[] = {5, 5, 30, 120, 360, 1440, 1440, 1440};
  for (std::int64_t a = 0; a < 8; ++a) EXPECT_EQ(backoff_minutes(a), minutes[a]) << a;
  EXPECT_EQ(jitter_percent(1), 6);
  EXPECT_EQ(jitter_percent(41), -20);
  // The jitter comes from the row id and not from chance, so a row gets the same percentage each
  // time and the retry times below can be given exactly.
  for (std::int64_t id = 1; id < 500; ++id) {
    EXPECT_GE(jitter_percent(id), -20);
    EXPECT_LE(jitter_percent(id), 20);
  }
  const std::int64_t now = 1'000'000;
  // Five minutes are 300,000 ms; row 1 adds 6 percent, or 18,000 ms, which makes 318,000. Row 41
  // takes off 20 percent and gets 240,000.
  EXPECT_EQ(next_retry_at(now, 1, 1, std::nullopt), now + 318'000);
  EXPECT_EQ(next_retry_at(now, 41, 1, std::nullopt), now + 240'000);
  EXPECT_EQ(next_retry_at(now, 41, 5, std::nullopt), now + 1440LL * 60'000 * 80 / 100);
  // A Retry-After value, in seconds, replaces the back-off and has no jitter: even after nine
  // attempts 120 means 120,000 ms. A negative one lands in the past, so the row is due at once.
  EXPECT_EQ(next_retry_at(now, 1, 9, 120), now + 120'000);
  EXPECT_EQ(next_retry_at(now, 1, 1, -5), now - 5'000);
  // Sums and products wrap as 64-bit two's complement numbers.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The expected value is computed unsigned because signed overflow is undefined. The largest
  // number times 1000 wraps to -1000, so the retry falls at 999,000, one second before now.
  EXPECT_EQ(next_retry_at(now, 1, 1, big),
            static_cast<std::int64_t>(static_cast<std::uint64_t>(now) + static_cast<std::uint64_t>(big) * 1000u));
}

// A client that trusts the test server's certificate and nothing else.
class TrustingClient final : public http::Client {
 public:
  TrustingClient(std::unique_ptr<http::Client> inner, std::string ca) : inner_(std::move(inner)), ca_(std::move(ca)) {}
  http::Result<http::Response> perform(const http::Request& req) override {
    // The request comes in const, so the certificate file is set on a copy and the caller's
    // request stays as it was.
    auto r = req;
    r.ca_file = ca_;
    return inner_->perform(r);
  }

 private:
  std::unique_ptr<http::Client> inner_;
  std::string ca_;
};

// Milliseconds, and moved by the tests alone, so the times stored in rows can be compared exactly.
// Rig puts it back to the same start for each test.
std::int64_t g_now = 0;
std::int64_t fake_now() { return g_now; }

// Stores, a report server and a delivery set up for them; posture online.
struct Rig {
  // Uses stores and srv, which are declared before cfg and url and therefore exist by now.
  // cfg.pool points into this object, so a Rig must stay where it was built.
  explicit Rig(std::string_view script = "{}") : srv(script) {
    cfg.pool = &stores.pool;
    // The certificate path is captured by value, so a copied configuration can make clients
    // without reaching back into the rig.
    cfg.make_client = [ca = srv.ca_file()]() -> http::Result<std::unique_ptr<http::Client>> {
      auto c = http::make_client();
      if (!c) return std::unexpected(c.error());
      return std::unique_ptr<http::Client>(new TrustingClient(std::move(*c), ca));
    };
    cfg.authorization = [] { return std::expected<std::string, std::string>("Bearer halm-host-s3cret"); };
    cfg.timeout = std::chrono::seconds(10);
    url = srv.url(std::string(kReportPath));
    // The address is not part of the configuration: delivery finds it in the store under this key,
    // so it has to be written before the first pass.
    EXPECT_TRUE(storage::meta_set(stores.pool, storage::Domain::Photos, kEndpointMetaKey, url));
    network::set_network_mode("online");
    clock::set_now_for_tests(&fake_now);
    g_now = 1'000'000'000;
  }
  // Clock and network mode are global to the process; left set, they would carry over into
  // whichever test runs next.
  ~Rig() {
    clock::set_now_for_tests(nullptr);
    network::reset_network_mode_for_tests();
  }

  // Queues a report for the signature at the current fake time; answers its row id.
  std::int64_t queue(const std::string& sig) {
    // The signature goes into the payload, where it lets the server's script pick an answer for
    // this report and lets signatures_received tell the reports apart.
    BugReportPayload p;
    p.version = {"sha", std::nullopt, "dev"};
    p.host = {"linux", "v", "x86_64", 1, 0, "0011223344556677"};
    p.exception = {"C", "m " + sig, 1, 2, 3, std::nullopt, sig};
    p.telemetry = wire::Value(wire::Object{});
    p.severity = "low";
    p.trigger = "auto";
    auto id = enqueue(stores.pool, p);
    EXPECT_TRUE(id);
    // EXPECT_TRUE does not end the test, so a failed enqueue answers -1, an id that matches no
    // row.
    return id ? *id : -1;
  }
  std::string row(std::int64_t id) {
    // The CLI puts a bar between columns and prints nothing for a null, so ifnull makes nulls
    // visible. A delivered row reads "sent|1|NULL|time|NULL|time": status, attempts, error, last
    // attempt, next retry, sent.
    return stores.cli(
        "SELECT status, attempts, ifnull(last_error, 'NULL'), ifnull(last_attempt_at, 'NULL'), "
        "ifnull(next_retry_at, 'NULL'), ifnull(sent_at, 'NULL') FROM bug_report_outbox WHERE id = " +
        std::to_string(id));
  }
  std::set<std::string> signatures_received() {
    // A set hides repeats, so tests that care about double sending also compare the number of
    // requests.
    std::set<std::string> out;
    for (const auto& r : srv.requests())
      out.insert(nlohmann::json::parse(r["body"].get<std::string>())["exception"]["signature_hash"]);
    return out;
  }

  Stores stores;
  LoopbackHttpServer srv;
  DeliveryConfig cfg;
  std::string url;
};

TEST(Delivery, ADeliveredReportIsSentOnceAsStoredAndMarkedSent) {
  Rig rig(R"({"default":{"status":202,"body":"ignored"}})");
  const auto id = rig.queue("sig-ok");
  // Read before the pass, so the body the server receives can be compared byte for byte with what
  // was stored.
  const std::string stored = rig.stores.cli("SELECT payload_json FROM bug_report_outbox WHERE id = 1");
  // Moves the clock off the queueing time, so the row must show the time of the pass and not that
  // of its creation.
  g_now += 5;
  ASSERT_TRUE(drain_outbox(rig.cfg));
  const std::string now = std::to_string(g_now);
  EXPECT_EQ(rig.row(id), "sent|1|NULL|" + now + "|NULL|" + now);
  auto got = rig.srv.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], std::string(kReportPath));
  EXPECT_EQ(got[0]["body"], stored);
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(got[0]["headers"]["authorization"], "Bearer halm-host-s3cret");
  ASSERT_TRUE(drain_outbox(rig.cfg));  // nothing due any more
  EXPECT_EQ(rig.srv.requests().size(), 1u);
}

TEST(Delivery, RefusalsAndFailuresAreRecordedAndScheduled) {
  // With "times" at -1 an answer repeats: sig-503 is refused again on its second try. The others
  // answer once, after which the default applies, which is why sig-neg is accepted in the second
  // pass.
  Rig rig(R"({"responses":[
      {"match":"sig-503","status":503,"times":-1},
      {"match":"sig-429","status":429,"headers":{"Retry-After":"120"}},
      {"match":"sig-neg","status":503,"headers":{"Retry-After":"-30"}},
      {"match":"sig-date","status":503,"headers":{"Retry-After":"Wed, 21 Oct 2015 07:28:00 GMT"}},
      {"match":"sig-413","status":413,"headers":{"Retry-After":"5"}},
      {"match":"sig-slow","status":200,"delay_ms":4000}]})");
  const auto a = rig.queue("sig-503");
  const auto b = rig.queue("sig-429");
  const auto c = rig.queue("sig-neg");
  const auto d = rig.queue("sig-date");
  const auto e = rig.queue("sig-413");
  const auto f = rig.queue("sig-slow");
  // Shorter than the 4000 ms delay of sig-slow, so that request must end in a timeout.
  rig.cfg.timeout = std::chrono::milliseconds(700);
  ASSERT_TRUE(drain_outbox(rig.cfg));
  const std::int64_t now = g_now;
  auto at = [&](std::int64_t t) { return std::to_string(t); };
  // This is row 1 after its first attempt, so the wait is 5 minutes plus 6 percent.
  EXPECT_EQ(rig.row(a), "queued|1|HTTP 503|" + at(now) + "|" + at(now + 318'000) + "|NULL");
  EXPECT_EQ(rig.row(b), "queued|1|HTTP 429|" + at(now) + "|" + at(now + 120'000) + "|NULL");
  EXPECT_EQ(rig.row(c), "queued|1|HTTP 503|" + at(now) + "|" + at(now - 30'000) + "|NULL");
  EXPECT_EQ(rig.row(d), "queued|1|HTTP 503|" + at(now) + "|" + at(next_retry_at(now, d, 1, std::nullopt)) + "|NULL");
  // A permanent refusal gets no retry time, even though this answer came with a Retry-After.
  EXPECT_EQ(rig.row(e), "failed_permanent|1|HTTP 413|" + at(now) + "|NULL|NULL");
  EXPECT_TRUE(rig.row(f).starts_with("queued|1|network: ")) << rig.row(f);
  EXPECT_NE(rig.row(f).find("timed out"), std::string::npos) << rig.row(f);

  // The next pass takes only what is due: the row with a negative Retry-After.
  g_now += 1;
  ASSERT_TRUE(drain_outbox(rig.cfg));
  // Six requests from the first pass and one from this one.
  EXPECT_EQ(rig.srv.requests().size(), 7u);
  EXPECT_EQ(rig.row(c).substr(0, 9), "sent|2|NU");
  // A re-queued report keeps its attempts, so its next failure goes on with the back-off.
  rig.queue("sig-503");
  // The report queued again has the signature of row a, so it reuses that row and makes it due
  // now, although its retry time was still ahead. The second failure waits 30 minutes plus 6
  // percent, or 1,908,000 ms.
  ASSERT_TRUE(drain_outbox(rig.cfg));
  EXPECT_EQ(rig.row(a),
            "queued|2|HTTP 503|" + at(g_now) + "|" + at(next_retry_at(g_now, a, 2, std::nullopt)) + "|NULL");
  EXPECT_EQ(rig.stores.cli("SELECT status FROM bug_report_outbox WHERE id = " + at(e)), "failed_permanent");
}

TEST(Delivery, APassSendsTheTenOldestDueRowsAtOneTime) {
  Rig rig;
  for (int i = 1; i <= 12; ++i) {
    // Gives each row its own creation time, so "oldest" has one clear meaning.
    g_now += 1;
    rig.queue("sig-" + std::to_string(i));
  }
  // Pushes sig-2 far into the future and clears the time of sig-3, which counts as due. That
  // leaves eleven due rows for a pass of ten, so sig-12, the youngest, waits along with sig-2.
  rig.stores.cli(
      "UPDATE bug_report_outbox SET next_retry_at = 9999999999999 WHERE signature_hash = 'sig-2';"
      "UPDATE bug_report_outbox SET next_retry_at = NULL WHERE signature_hash = 'sig-3';");
  g_now += 100;
  ASSERT_TRUE(drain_outbox(rig.cfg));
  EXPECT_EQ(rig.stores.cli("SELECT group_concat(signature_hash, ' ') FROM "
                           "(SELECT signature_hash FROM bug_report_outbox WHERE status = 'queued' ORDER BY created_at)"),
            "sig-2 sig-12");
  // One distinct value means the pass reads the clock once and stamps its rows with that same
  // time.
  EXPECT_EQ(rig.stores.cli("SELECT COUNT(DISTINCT last_attempt_at), MIN(last_attempt_at) FROM bug_report_outbox "
                           "WHERE status = 'sent'"),
            "1|" + std::to_string(g_now));
  EXPECT_EQ(rig.srv.requests().size(), 10u);
}

TEST(Delivery, NothingLeavesWhileThePostureIsUnsetOrOffline) {
  Rig rig;
  const auto id = rig.queue("sig-x");
  const std::string before = rig.row(id);
  // With no mode chosen yet the pass succeeds and does nothing, just as it does offline; the row
  // is compared afterwards to show that not even an attempt was counted.
  network::reset_network_mode_for_tests();
  EXPECT_TRUE(drain_outbox(rig.cfg));
  network::set_network_mode("offline");
  EXPECT_TRUE(drain_outbox(rig.cfg));
  EXPECT_EQ(rig.row(id), before);
  EXPECT_TRUE(rig.srv.requests().empty());
  // This mode restricts something other than reports: the same row now goes out.
  network::set_network_mode("llm-local");
  EXPECT_TRUE(drain_outbox(rig.cfg));
  EXPECT_EQ(rig.srv.requests().size(), 1u);
}

TEST(Delivery, ARowACrashLeftSendingIsSentOnceAfterRestart) {
  Rig rig;
  const auto stale = rig.queue("sig-stale");
  const auto fresh = rig.queue("sig-fresh");
  // One attempt was under way when the process ended; another one just began.
  rig.stores.cli(
      "UPDATE bug_report_outbox SET status = 'sending', last_attempt_at = " + std::to_string(g_now - 60'000) +
      " WHERE id = " + std::to_string(stale) + ";UPDATE bug_report_outbox SET status = 'sending', " +
      "last_attempt_at = " + std::to_string(g_now - 1'000) + " WHERE id = " + std::to_string(fresh));
  ASSERT_TRUE(drain_outbox(rig.cfg));
  EXPECT_TRUE(rig.srv.requests().empty());  // "sending" rows are not taken
  // The limit is 15,000 ms. The stale row's attempt is 60,000 ms old and goes back to the queue;
  // the fresh one is 1,000 ms old and may still be running, so it keeps its state.
  auto n = requeue_stale_sending(rig.stores.pool, g_now, 15'000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(drain_outbox(rig.cfg));
  ASSERT_TRUE(drain_outbox(rig.cfg));
  EXPECT_EQ(rig.signatures_received(), std::set<std::string>{"sig-stale"});
  EXPECT_EQ(rig.srv.requests().size(), 1u);
  // The UPDATE above left attempts at 0, so the one send after the requeue makes it 1.
  EXPECT_EQ(rig.row(stale).substr(0, 6), "sent|1");
  EXPECT_EQ(rig.row(fresh).substr(0, 9), "sending|0");
}

TEST(Delivery, DrainNowBesideTheOutboxThreadSendsEveryReportOnce) {
  // The delay keeps requests under way long enough for the thread's pass and the direct ones to
  // overlap.
  Rig rig(R"({"default":{"status":200,"delay_ms":150}})");
  for (int i = 0; i < 6; ++i) rig.queue("sig-" + std::to_string(i));
  auto cfg = rig.cfg;
  // Longer than the test, so the thread makes just its first pass here.
  cfg.period = std::chrono::hours(1);
  spawn_outbox_sender(cfg);  // its first pass starts at once
  ASSERT_TRUE(drain_outbox(rig.cfg));
  ASSERT_TRUE(drain_outbox(rig.cfg));
  ASSERT_TRUE(rig.srv.wait_for_requests(6));
  // The server has a request before the sender has marked its row, so the rows are polled as well,
  // for up to 200 times 50 ms, or ten seconds.
  for (int i = 0; i < 200 && rig.stores.cli("SELECT COUNT(*) FROM bug_report_outbox WHERE status = 'sent'") != "6"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.stores.cli("SELECT COUNT(*) FROM bug_report_outbox WHERE status = 'sent' AND attempts = 1"), "6");
  // Six requests and six different signatures together mean that no report went out twice.
  EXPECT_EQ(rig.srv.requests().size(), 6u);
  EXPECT_EQ(rig.signatures_received().size(), 6u);
}

TEST(Delivery, PassesReportTheirMetrics) {
  // The recorder belongs to the process and may have been installed by another test; counts would
  // then go to a registry this test does not hold.
  if (metrics::installed()) GTEST_SKIP() << "a recorder is installed already in this process";
  auto reg = telemetry::ensure_registry();
  ASSERT_TRUE(metrics::install(reg));
  Rig rig(
      R"({"responses":[{"match":"sig-a","status":200},{"match":"sig-b","status":422},{"match":"sig-c","status":500}]})");
  rig.queue("sig-a");
  rig.queue("sig-b");
  rig.queue("sig-c");
  // One millisecond short of four minutes: the age gauge must show whole minutes rounded down, so
  // 3.
  g_now += 3 * 60'000 + 59'999;
  ASSERT_TRUE(drain_outbox(rig.cfg));
  EXPECT_EQ(reg->register_counter("bug_outbox.sent").value(), 1u);
  EXPECT_EQ(reg->register_counter("bug_outbox.failed_permanent").value(), 1u);
  EXPECT_EQ(reg->register_counter("bug_outbox.retry").value(), 1u);
  // All three reports count, although just sig-c is still queued afterwards: the depth describes
  // the outbox the pass found, not what it left.
  EXPECT_EQ(reg->register_gauge("bug_outbox.depth").value(), 3.0);
  EXPECT_EQ(reg->register_gauge("bug_outbox.oldest_age_minutes").value(), 3.0);
}

TEST(Delivery, APassEndsWithTheErrorOfItsQueryClientOrCredential) {
  Rig rig;
  rig.queue("sig-a");
  // Each case changes one setting in a copy of the working configuration, so the error can come
  // from nothing else.
  auto no_client = rig.cfg;
  no_client.make_client = []() -> http::Result<std::unique_ptr<http::Client>> {
    return std::unexpected(http::Error{http::Error::Kind::Setup, "could not create an HTTP client handle"});
  };
  EXPECT_EQ(drain_outbox(no_client).error(), "could not create an HTTP client handle");
  auto no_secret = rig.cfg;
  no_secret.authorization = [] {
    return std::expected<std::string, std::string>(std::unexpect, "report credential: x");
  };
  EXPECT_EQ(drain_outbox(no_secret).error(), "report credential: x");
  storage::StorePool empty;
  auto no_store = rig.cfg;
  no_store.pool = &empty;
  EXPECT_EQ(drain_outbox(no_store).error(), "not initialised — call init_storage() first");
  // A report was queued the whole time, so an empty outbox is not the reason that nothing arrived.
  EXPECT_TRUE(rig.srv.requests().empty());
}

}  // namespace
}  // namespace halm::diagnostics::bug_report
