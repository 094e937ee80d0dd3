// The credential store's steps over a fake store: the handle slot, the
// read-back of a write, the time limit and the worker's failure.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "accounts/credential_store.h"
#include "app/hostlog.h"
#include "support/temp_dir.h"

using namespace halm::accounts::credential_store;
using halm::testing::TempDir;

namespace {

// A store whose reads answer from a script of outcomes (then from its map).
struct FakeState {
  // Guards items, scripted_reads and fail_all inside the handle's operations, which the command
  // tests run on a worker thread. hang and throws are read without it, so tests set them before
  // that worker starts.
  std::mutex mu;
  std::map<std::string, std::string> items;
  // Writes leave this queue alone, so a read-back can be made to fail or to differ from what items
  // really holds.
  std::deque<std::expected<std::string, StoreError>> scripted_reads;
  std::optional<StoreError> fail_all;  // every operation fails with this
  bool hang = false;                   // operations wait until cancelled
  bool throws = false;
  // Counts calls to FakeBackend::open, which tells a reused handle from one opened anew.
  std::atomic<int> opens{0};
  // Set once a hanging operation has seen its cancellation, so a test can wait for the worker
  // before the state goes away.
  std::atomic<bool> hang_ended{false};
};

// Each operation asks trouble() first and touches the maps only if that returns nothing. All data
// lives in the shared FakeState, so items survive when the store drops one handle and opens
// another.
class FakeHandle final : public StoreHandle {
 public:
  explicit FakeHandle(FakeState& s) : s_(s) {}
  std::expected<std::string, StoreError> read(const Entry& e, const Cancel& cancel) override {
    // Has to come before the lock below: trouble() takes the same mutex, and std::mutex cannot be
    // locked twice by one thread.
    if (auto f = trouble(cancel)) return std::unexpected(*f);
    std::lock_guard lk(s_.mu);
    if (!s_.scripted_reads.empty()) {
      auto r = s_.scripted_reads.front();
      s_.scripted_reads.pop_front();
      return r;
    }
    auto it = s_.items.find(e.service + "|" + e.account);
    if (it == s_.items.end()) return std::unexpected(StoreError{StoreErrorClass::NoEntry, "not found"});
    return it->second;
  }
  std::expected<void, StoreError> write(const Entry& e, std::string_view secret, const Cancel& cancel) override {
    if (auto f = trouble(cancel)) return std::unexpected(*f);
    std::lock_guard lk(s_.mu);
    s_.items[e.service + "|" + e.account] = std::string(secret);
    return {};
  }
  std::expected<void, StoreError> remove(const Entry& e, const Cancel& cancel) override {
    if (auto f = trouble(cancel)) return std::unexpected(*f);
    std::lock_guard lk(s_.mu);
    // erase returns how many items it removed, so 0 means the key was absent. The fake reports
    // that as NoEntry, and the round-trip test expects delete_credential to turn it into success.
    if (s_.items.erase(e.service + "|" + e.account) == 0)
      return std::unexpected(StoreError{StoreErrorClass::NoEntry, "not found"});
    return {};
  }

 private:
  // The order decides which failure wins: throwing, then hanging, then fail_all. The hang waits
  // without holding the mutex and ends only through the cancel signal.
  std::optional<StoreError> trouble(const Cancel& cancel) {
    if (s_.throws) throw std::runtime_error("store exploded");
    if (s_.hang) {
      while (!cancel.fired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s_.hang_ended = true;
      return StoreError{StoreErrorClass::NoAccess, "cancelled"};
    }
    std::lock_guard lk(s_.mu);
    return s_.fail_all;
  }
  FakeState& s_;
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(FakeState& s) : s_(s) {}
  std::expected<std::shared_ptr<StoreHandle>, StoreError> open(const Cancel&) override {
    ++s_.opens;
    return std::make_shared<FakeHandle>(s_);
  }
  FakeState& s_;
};

struct Fixture {
  FakeState state;
  FakeBackend backend{state};
  std::string service = "app.halm.editor";
  // The service name is a callback, not a stored string, so a change of `service` takes effect at
  // the next operation without a new store or handle. The members above are declared first because
  // the store refers to them.
  CredentialStore store{backend, [this] { return service; }};
  Cancel cancel;
};

}  // namespace

TEST(CredentialStore, RoundTripsAndProfilesKeepApart) {
  Fixture f;
  EXPECT_EQ(credential_result_json(f.store.probe_store(f.cancel)), R"({"status":"ok","value":null})");
  EXPECT_EQ(credential_result_json(f.store.read_credential("imap:a@b:c", f.cancel)), R"({"status":"ok","value":null})");
  // The secret contains a quote, so reading it back also checks the JSON escaping: s"1 appears as
  // s\"1.
  EXPECT_EQ(credential_result_json(f.store.write_credential("imap:a@b:c", "s\"1", f.cancel)),
            R"({"status":"ok","value":null})");
  EXPECT_EQ(credential_result_json(f.store.read_credential("imap:a@b:c", f.cancel)),
            R"({"status":"ok","value":"s\"1"})");
  // Keys are passed unchanged: colons and all.
  EXPECT_TRUE(f.state.items.contains("app.halm.editor|imap:a@b:c"));
  f.service = "app.halm.editor.dev";
  // The same account under another service name is a different item. A missing item is a success
  // with no value, not a failure.
  EXPECT_EQ(f.store.read_credential("imap:a@b:c", f.cancel).value, std::nullopt);
  f.service = "app.halm.editor";
  EXPECT_TRUE(f.store.delete_credential("imap:a@b:c", f.cancel).ok);
  EXPECT_EQ(f.store.read_credential("imap:a@b:c", f.cancel).value, std::nullopt);
  // Deleting what was never written is no failure.
  EXPECT_TRUE(f.store.delete_credential("never", f.cancel).ok);
  // The count covers both service names, so switching the profile did not reopen the store.
  EXPECT_EQ(f.state.opens, 1) << "one handle serves every operation";
}

TEST(CredentialStore, PlatformFailureEmptiesTheSlotOthersDoNot) {
  Fixture f;
  ASSERT_TRUE(f.store.probe_store(f.cancel).ok);
  EXPECT_TRUE(f.store.holds_handle());
  // The class of the error decides the handle's fate: NoAccess is reported as "locked" and keeps
  // it, while Platform below drops it, so the next operation has to open a new one.
  f.state.fail_all = StoreError{StoreErrorClass::NoAccess, "locked"};
  auto locked = f.store.read_credential("k", f.cancel);
  EXPECT_EQ(credential_result_json(locked), R"({"status":"failed","kind":"locked","detail":"locked"})");
  EXPECT_TRUE(f.store.holds_handle()) << "a locked store keeps its handle";
  f.state.fail_all = StoreError{StoreErrorClass::Platform, "broken pipe"};
  // All three calls run, left to right, before the loop body starts, so holds_handle() below shows
  // the state after the delete.
  for (auto r : {f.store.read_credential("k", f.cancel), f.store.write_credential("k", "v", f.cancel),
                 f.store.delete_credential("k", f.cancel)}) {
    EXPECT_EQ(credential_result_json(r), R"({"status":"failed","kind":"platform","detail":"broken pipe"})");
    EXPECT_FALSE(f.store.holds_handle());
  }
  // The probe opens anew and never empties the slot.
  f.state.fail_all.reset();
  // The slot is empty at this point, so the probe has to open the store, which raises the count by
  // exactly one.
  const int before = f.state.opens;
  EXPECT_TRUE(f.store.probe_store(f.cancel).ok);
  EXPECT_EQ(f.state.opens, before + 1);
  EXPECT_TRUE(f.store.holds_handle());
}

TEST(CredentialStore, KeyWithNulIsRefusedAsPlatform) {
  Fixture f;
  ASSERT_TRUE(f.store.probe_store(f.cancel).ok);
  // The length is given because a plain C string would end at the NUL: 5 + 1 + 5 = 11 characters.
  const std::string key("gmail\0other", 11);
  auto r = f.store.write_credential(key, "v", f.cancel);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.kind, CredentialErrorKind::Platform);
  // The error text must not repeat what follows the NUL. The refusal happens before the store's
  // items are touched, yet it empties the handle slot like other platform failures.
  EXPECT_EQ(r.detail.find("other"), std::string::npos);
  EXPECT_TRUE(f.state.items.empty());
  EXPECT_FALSE(f.store.holds_handle());
}

TEST(CredentialStore, WriteIsReadBack) {
  const StoreError gone{StoreErrorClass::Platform, "item vanished"};
  struct Case {
    const char* name;
    std::vector<std::expected<std::string, StoreError>> reads;
    std::string want;
  };
  // The scripts fix the number of tries. In "keeps failing" a third read would find "v" in items
  // and succeed, so reading stops after two. In "another value" a second read would also find "v",
  // so a differing value is final at once and only errors are retried.
  const std::vector<Case> cases = {
      {"second read succeeds", {std::unexpected(gone), std::string("v")}, R"({"status":"ok","value":null})"},
      {"keeps failing",
       {std::unexpected(gone), std::unexpected(gone)},
       R"({"status":"failed","kind":"verify","detail":"written, but could not be read back: item vanished"})"},
      {"missing entry counts as a failure",
       {std::unexpected(StoreError{StoreErrorClass::NoEntry, "not found"}),
        std::unexpected(StoreError{StoreErrorClass::NoEntry, "not found"})},
       R"({"status":"failed","kind":"verify","detail":"written, but could not be read back: not found"})"},
      {"another value",
       {std::string("w")},
       R"({"status":"failed","kind":"verify","detail":"the store returned a different value than was written"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Loaded before the write, so that the first read the store makes is the read-back itself.
    f.state.scripted_reads.assign(c.reads.begin(), c.reads.end());
    EXPECT_EQ(credential_result_json(f.store.write_credential("k", "v", f.cancel)), c.want);
    // A failed verification does not undo the write, so a caller that sees "verify" may still find
    // the secret stored.
    EXPECT_EQ(f.state.items.at("app.halm.editor|k"), "v") << "the written secret stays";
    EXPECT_TRUE(f.store.holds_handle()) << "verify failures keep the handle";
  }
}

TEST(CredentialCommands, TimeLimitsAndTheirTexts) {
  EXPECT_EQ(kReadOp.timeout, std::chrono::seconds(60));
  EXPECT_EQ(kWriteOp.timeout, std::chrono::seconds(60));
  EXPECT_EQ(kDeleteOp.timeout, std::chrono::seconds(60));
  EXPECT_EQ(kProbeOp.timeout, std::chrono::seconds(10));
  // An operation has two names: the first goes into error texts, such as "did not answer the
  // read", and the second into log lines, such as "put provider=gmail".
  EXPECT_EQ(std::string(kWriteOp.name) + "/" + std::string(kWriteOp.log_name), "write/put");
  EXPECT_EQ(std::string(kReadOp.name) + "/" + std::string(kReadOp.log_name), "read/get");

  Fixture f;
  f.state.hang = true;
  // The call returns when the limit expires, while the worker may still be inside the store and
  // using `f`. That is why the test waits for hang_ended before the fixture is destroyed.
  auto r = run_with_timeout("read", std::chrono::seconds(1),
                            [&](const Cancel& c) { return f.store.read_credential("k", c); });
  ASSERT_TRUE(r);
  EXPECT_EQ(credential_result_json(*r),
            R"({"status":"failed","kind":"timeout","detail":"the credential store did not answer the read within 1s"})");
  // The hung call is cancelled, so its thread comes back.
  for (int i = 0; i < 400 && !f.state.hang_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives the worker up to 400 x 10 ms = 4 s and leaves early once the flag is set.
  EXPECT_TRUE(f.state.hang_ended);
}

TEST(CredentialCommands, WorkerThatThrowsIsRejectedWithoutLogLine) {
  TempDir dir("credential-log");
  halm::hostlog::set_log_path_override(dir / "halm.log");
  Fixture f;
  f.state.throws = true;
  // An exception in the worker ends as the error of the expected, with the exception's text
  // appended. It does not become a CredentialResult, which is kept for answers from the store.
  auto r = run_command(kReadOp, "gmail", [&](const Cancel& c) { return f.store.read_credential("gmail:x", c); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("credential store read worker did not run to completion: ")) << r.error();
  EXPECT_NE(r.error().find("store exploded"), std::string::npos) << r.error();
  f.state.throws = false;
  // A probe that completes does leave a log line, which shows that the redirected log is in use.
  auto ok = run_command(kProbeOp, "-", [&](const Cancel& c) { return f.store.probe_store(c); });
  ASSERT_TRUE(ok);
  const std::string log = halm::testing::read_bytes(dir / "halm.log");
  // Taken back before the checks, so a failing expectation cannot leave later tests writing into
  // the temporary directory.
  halm::hostlog::set_log_path_override(std::nullopt);
  EXPECT_EQ(log.find("read"), std::string::npos) << log;
  EXPECT_NE(log.find("[halm:credential] probe provider=- \u2192 ok"), std::string::npos) << log;
}

TEST(CredentialCommands, LogLinesNameTheProviderOnly) {
  struct Row {
    std::string key, provider;
  };
  // The provider is the part before the first colon: "a:b:c" gives "a", a leading colon gives an
  // empty name, and a key without a colon is used whole.
  for (const auto& [key, provider] : std::vector<Row>{{"gmail:me@x.org", "gmail"},
                                                      {"plain", "plain"},
                                                      {":leading", ""},
                                                      {"a:b:c", "a"},
                                                      {"", ""}}) {
    EXPECT_EQ(provider_of(key), provider) << key;
  }
  // The value must stay out of the line: success logs just "ok", with or without a value. A
  // failure does log its detail, so details must not carry secrets.
  EXPECT_EQ(log_line("get", "gmail", CredentialResult::ok_value("secret!")), "[halm:credential] get provider=gmail \u2192 ok");
  EXPECT_EQ(log_line("get", "", CredentialResult::ok_value(std::nullopt)), "[halm:credential] get provider= \u2192 ok");
  EXPECT_EQ(log_line("put", "gmail", CredentialResult::failed(CredentialErrorKind::Verify, "d")),
            "[halm:credential] put provider=gmail \u2192 FAILED Verify: d");
  // Each pair joins the kind's JSON spelling and its log spelling. The JSON form is part of the
  // result handed to the caller, so the two cannot be swapped.
  const std::vector<std::pair<CredentialErrorKind, std::string>> kinds = {
      {CredentialErrorKind::NoStore, "no_store/NoStore"},   {CredentialErrorKind::Locked, "locked/Locked"},
      {CredentialErrorKind::NoEntry, "no_entry/NoEntry"},   {CredentialErrorKind::Timeout, "timeout/Timeout"},
      {CredentialErrorKind::Platform, "platform/Platform"}, {CredentialErrorKind::Verify, "verify/Verify"}};
  for (const auto& [k, want] : kinds) EXPECT_EQ(std::string(kind_json(k)) + "/" + std::string(kind_log(k)), want);
}
