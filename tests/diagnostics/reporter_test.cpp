// Report sources: the reporting agent's pass over exception rows, user
// reports and submitted payloads, each read back from the outbox.
#include "diagnostics/reporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "diagnostics/diag_test_util.h"
#include "diagnostics/exceptions.h"
#include "diagnostics/host_info.h"

namespace halm::diagnostics::bug_report {
namespace {

using testing::Stores;

TEST(Reporter, SeverityByTheFirstWordTheClassContains) {
  struct Case {
    const char* cls;
    const char* want;
  };
  const Case cases[] = {
      {"exc:quota", "high"},     {"exc:invalid-state", "high"}, {"crash:renderer", "crit"}, {"panic", "crit"},
      {"exc:network", "low"},    {"TypeError", "medium"},       {"network quota", "high"},  {"quota-panic", "high"},
      {"network-crash", "crit"}, {"Crash", "medium"},           {"NETWORK", "medium"},      {"", "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_severity(c.cls), c.want) << c.cls;
}

std::int64_t g_now = 0;
std::int64_t fake_now() { return g_now; }

struct Rig {
  Rig() {
    clock::set_now_for_tests(&fake_now);
    g_now = 1'000;
    ::unsetenv("HALM_CHANNEL");
    ::unsetenv("HALM_BUILD_SHA");
  }
  ~Rig() { clock::set_now_for_tests(nullptr); }
  void occur(const std::string& cls, const std::string& message, int times, std::optional<std::string> stack = {}) {
    for (int i = 0; i < times; ++i) {
      g_now += 1;
      ASSERT_TRUE(ingest_exception(stores.pool, {cls, message, stack, std::nullopt}));
    }
  }
  nlohmann::json payload_of(const std::string& where) {
    auto text = stores.cli("SELECT payload_json FROM bug_report_outbox WHERE " + where);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  Stores stores;
};

TEST(Reporter, RecurringOrCriticalExceptionsAreReportedOnce) {
  Rig rig;
  rig.occur("TypeError", "three times at /home/alice/a.js", 3, "  at f (/home/alice/a.js:1)\nmore");
  rig.occur("TypeError", "twice", 2);
  rig.occur("renderer panic", "once", 1);
  rig.occur("exc:network", "net", 2);
  ASSERT_TRUE(reporting_pass(rig.stores.pool));
  EXPECT_EQ(rig.stores.cli("SELECT message, reported_to_outbox FROM exception_events ORDER BY id"),
            "three times at /home/alice/a.js|1\ntwice|0\nonce|1\nnet|0");
  auto p = rig.payload_of("json_extract(payload_json, '$.exception.count') = 3");
  EXPECT_EQ(p["severity"], "medium");
  EXPECT_EQ(p["trigger"], "auto");
  EXPECT_EQ(p["narrative"], "");
  EXPECT_EQ(p["telemetry"], nlohmann::json::object());
  EXPECT_EQ(p["version"], nlohmann::json({{"build_sha", "unknown"}, {"released_at", nullptr}, {"channel", "dev"}}));
  EXPECT_EQ(p["exception"]["class"], "TypeError");
  EXPECT_EQ(p["exception"]["message"], "three times at /home/<redacted>");
  EXPECT_EQ(p["exception"]["first_stack"], "  at f (/home/<redacted>\nmore");
  EXPECT_EQ(p["exception"]["first_seen"], 1001);
  EXPECT_EQ(p["exception"]["last_seen"], 1003);
  EXPECT_EQ(p["host"]["host_id"], host_id());
  EXPECT_EQ(rig.payload_of("json_extract(payload_json, '$.exception.message') = 'once'")["severity"], "crit");

  // One more "network" occurrence qualifies it; the reported rows stay reported.
  rig.occur("exc:network", "net", 1);
  rig.occur("TypeError", "three times at /home/alice/a.js", 5, "  at f (/home/alice/a.js:1)\nmore");
  ASSERT_TRUE(reporting_pass(rig.stores.pool));
  EXPECT_EQ(rig.stores.cli("SELECT COUNT(*) FROM bug_report_outbox"), "3");
  EXPECT_EQ(rig.payload_of("json_extract(payload_json, '$.exception.message') = 'net'")["severity"], "low");
  EXPECT_EQ(
      rig.stores.cli("SELECT json_extract(payload_json, '$.exception.count') FROM bug_report_outbox WHERE id = 1"),
      "3");
}

TEST(Reporter, QuietExceptionsNeverCrowdOutANewCrash) {
  Rig rig;
  for (int i = 0; i < 60; ++i) rig.occur("TypeError", "quiet " + std::to_string(i), 1);
  rig.occur("crash", "new crash", 1);
  ASSERT_TRUE(reporting_pass(rig.stores.pool));
  EXPECT_EQ(rig.stores.cli("SELECT json_extract(payload_json, '$.exception.message') FROM bug_report_outbox"),
            "new crash");
}

TEST(Reporter, TheAgentsQueryAgreesWithTheSeverityTable) {
  Rig rig;
  const char* classes[] = {"panic", "crash", "quota-panic", "invalid-state crash", "network-crash", "Panic", "x"};
  for (const char* c : classes) rig.occur(c, std::string("m ") + c, 1);
  ASSERT_TRUE(reporting_pass(rig.stores.pool));
  std::string want;
  for (const char* c : classes)
    if (default_severity(c) == "crit") want += (want.empty() ? "" : "\n") + std::string(c);
  EXPECT_EQ(rig.stores.cli("SELECT class FROM exception_events WHERE reported_to_outbox = 1 ORDER BY id"), want);
}

TEST(Reporter, UserReportsAreRedactedAndNeverShareARow) {
  Rig rig;
  const std::string long_message = std::string(220, 'z') + " from bob@example.com";
  auto a = report_user(rig.stores.pool, "user:menu", long_message,
                       R"({"b":"C:\\Users\\bob\\x","a":{"who":"bob\u0040example.com"}})", std::nullopt);
  auto b = report_user(rig.stores.pool, "user:menu", long_message, "not json", "low");  // same millisecond
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(rig.stores.cli("SELECT COUNT(DISTINCT signature_hash) FROM bug_report_outbox"), "2");
  auto pa = rig.payload_of("id = " + std::to_string(*a));
  EXPECT_EQ(pa["exception"]["message"], std::string(220, 'z') + " from <email>");
  EXPECT_EQ(pa["exception"]["first_stack"], nullptr);
  EXPECT_EQ(pa["exception"]["count"], 1);
  EXPECT_EQ(pa["exception"]["first_seen"], g_now);
  EXPECT_EQ(pa["severity"], "medium");
  EXPECT_EQ(pa["trigger"], "user");
  EXPECT_EQ(pa["telemetry"].dump(), R"({"a":{"who":"<email>"},"b":"%USERPROFILE%/<redacted>"})");
  auto pb = rig.payload_of("id = " + std::to_string(*b));
  EXPECT_TRUE(pb["telemetry"].is_null());
  EXPECT_EQ(pb["severity"], "low");
  EXPECT_EQ(rig.stores.cli("SELECT COUNT(*) FROM exception_events"), "0");
  // The members of the stored telemetry come in ascending key order.
  EXPECT_NE(rig.stores.cli("SELECT payload_json FROM bug_report_outbox WHERE id = " + std::to_string(*a))
                .find(R"("telemetry":{"a":{"who":"<email>"},"b":)"),
            std::string::npos);
}

TEST(Reporter, SubmittedPayloadsAreRedactedParsedAndWrittenAnew) {
  Rig rig;
  const std::string payload = R"({"version":{"build_sha":"b","channel":"c","extra":1},)"
                              R"("host":["linux","v","x86_64",8,0,"0123456789abcdef"],)"
                              R"("exception":{"class":"C","message":"see /home/ann/f","first_seen":1,"last_seen":2,)"
                              R"("count":3,"signature_hash":"sig-sub"},)"
                              R"("telemetry":{"z":1,"a":"ann\u0040example.com"},"narrative":"n","severity":"any",)"
                              R"("trigger":"t","unknown":true})";
  auto id = report_submit(rig.stores.pool, payload);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(
      rig.stores.cli("SELECT signature_hash, payload_json FROM bug_report_outbox"),
      R"(sig-sub|{"version":{"build_sha":"b","released_at":null,"channel":"c"},)"
      R"("host":{"os":"linux","os_version":"v","arch":"x86_64","ram_gb":8,"disk_free_gb":0,"host_id":"0123456789abcdef"},)"
      R"("exception":{"class":"C","message":"see /home/<redacted>","first_seen":1,"last_seen":2,"count":3,)"
      R"("first_stack":null,"signature_hash":"sig-sub"},"telemetry":{"a":"<email>","z":1},"narrative":"n",)"
      R"("severity":"any","trigger":"t"})");

  struct Case {
    const char* text;
    const char* want;
  };
  const Case bad[] = {
      {"not json", "invalid payload: expected ident at line 1 column 2"},
      {R"({"version":{"build_sha":"b","channel":"c"}})", "invalid payload: missing field `host`"},
      {R"({"version":{"build_sha":"b","channel":"c"},"version":{}})", "invalid payload: duplicate field `version`"},
      {R"([{"build_sha":"b","channel":"c"}])",
       "invalid payload: invalid length 1, expected struct BugReportPayload with 7 elements"},
  };
  for (const auto& c : bad) EXPECT_EQ(report_submit(rig.stores.pool, c.text).error(), c.want) << c.text;
}

// Each form that once reached a stored report, read back from the stored
// payload itself: in the message of a user report, in its telemetry, and in
// a submitted payload's message.
TEST(Reporter, SecretFormsNeverReachTheStoredPayload) {
  Rig rig;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/var/lib/tess", 1);
  struct Row {
    std::string text;
    std::string secret;  // what must not be stored
    std::string want;    // the message as stored
  };
  const Row rows[] = {
      {"open ~/Documents/tax-2026.pdf", "tax-2026", "open ~/<redacted>"},
      {"open ~tess/Documents/tax-2026.pdf", "tax-2026", "open ~/<redacted>"},
      {"open $HOME/.ssh/id_ed25519", "id_ed25519", "open ~/<redacted>"},
      {"open ${HOME}/.ssh/id_ed25519", "id_ed25519", "open ~/<redacted>"},
      {"load file:///var/lib/tess/Private/diary.md", "diary", "load file://~/<redacted>"},
      {"load file://%2Fvar%2Flib%2Ftess%2FPrivate%2Fdiary.md", "diary", "load file://~/<redacted>"},
      {"load file:///home/tess/Private/diary.md", "diary", "load file://~/<redacted>"},
      {"sent Cookie: session=s3cr3tvalue; theme=dark", "s3cr3tvalue", "sent Cookie: <redacted>"},
      {"got Set-Cookie: session=s3cr3tvalue; Path=/; HttpOnly", "s3cr3tvalue", "got Set-Cookie: <redacted>"},
      {"\uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44=hunter22", "hunter22", "password=<redacted>"},
      {"back at https://app.test/cb#access_token=ya29implicit&expires_in=3599", "ya29implicit",
       "back at https://app.test/cb#access_token=<redacted>&expires_in=3599"},
      {"maps key AIzaSyD-1234567890abcdefghijklmnopqrs in use", "AIzaSyD", "maps key <api-key> in use"},
      {"key -----BEGIN PRIVATE KEY-----\nMIIEvgIBADANBgkqhkiG9w0BAQEFAASC\nBKgwggSkAgEAAoIBAQC7\nthe log goes on",
       "MIIEvgIBADAN", "key <private-key>\nthe log goes on"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string quoted = nlohmann::json(r.text).dump();  // as the page would send it
    auto id = report_user(rig.stores.pool, "user:menu", r.text, "{\"note\":" + quoted + "}", std::nullopt);
    ASSERT_TRUE(id);
    const std::string stored = rig.stores.cli("SELECT payload_json FROM bug_report_outbox WHERE id = " + std::to_string(*id));
    EXPECT_EQ(stored.find(r.secret), std::string::npos) << stored;
    auto p = nlohmann::json::parse(stored);
    EXPECT_EQ(p["exception"]["message"], r.want);
    EXPECT_EQ(p["telemetry"]["note"], r.want);

    const std::string payload = R"({"version":{"build_sha":"b","channel":"c"},)"
                                R"("host":["linux","v","x86_64",8,0,"0123456789abcdef"],)"
                                R"("exception":{"class":"C","message":)" + quoted +
                                R"(,"first_seen":1,"last_seen":2,"count":3,"signature_hash":"sig-)" +
                                std::to_string(*id) + R"("},"telemetry":null,"narrative":"n","severity":"s","trigger":"t"})";
    auto sub = report_submit(rig.stores.pool, payload);
    ASSERT_TRUE(sub) << sub.error();
    const std::string submitted =
        rig.stores.cli("SELECT payload_json FROM bug_report_outbox WHERE id = " + std::to_string(*sub));
    EXPECT_EQ(submitted.find(r.secret), std::string::npos) << submitted;
    EXPECT_EQ(nlohmann::json::parse(submitted)["exception"]["message"], r.want);
  }
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace halm::diagnostics::bug_report
