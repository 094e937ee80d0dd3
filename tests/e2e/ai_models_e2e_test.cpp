// Settings → AI Models and the network mode pill in the real program, against
// the fake hub on a host that is not this machine: Test lists the hub's
// models, a streamed completion fills the test snapshot and fails as a cut
// with the cut armed, and Offline refuses before anything reaches the hub.
// The hub key typed into the field lives in a real keyring (gnome-keyring on
// a private bus), works after a restart, and no profile file holds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "support/fake_services.h"
#include "support/keyring.h"
#include "support/files.h"
#include "support/process.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kStore = "window['__halmStore_halm-ai-settings']";


void click_test(Session& s) {
  s.script(
      "const row = document.querySelector('.ai-provider[data-provider=zanu]');"
      "[...row.querySelectorAll('button')].find((b) => b.textContent === 'Test').click();");
}

size_t hub_requests(const FakeServices& f) { return f.log("hub").size(); }

}  // namespace

TEST(AiModelsEndToEnd, TestButtonStreamCutAndOfflineRefusal) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for(std::string("return typeof ") + kStore, "function"));

  // The hub and its key, as the fields would set them. The local daemon is pointed at a closed
  // port: another test's fake daemon may be listening on the default address meanwhile.
  s.script(std::string(kStore) + ".setState({zanuHubUrl: arguments[0], zanuToken: 'hub-token', zanuApiKey: 'hub-token', zanuLocalUrl: 'https://localhost:1'})",
           json::array({fakes.url("hub")}));

  s.script("document.querySelector('.rail-item[aria-label=Settings]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.settings-nav')", true));
  s.script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'AI Models').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ai-provider[data-provider=zanu]')", true));

  record_toasts(s);
  click_test(s);
  ASSERT_TRUE(toast_seen(s, "Zanu Hub: connected — 23 model(s)")) << toasts(s);
  const json models = fakes.log("hub");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["path"], "/v1/models");
  EXPECT_EQ(models[0]["headers"]["authorization"], "Bearer hub-token");
  app.keep_screenshot("ai-models-providers");

  // The models tab pins a role automatically from what the hub lists.
  s.script("[...document.querySelectorAll('.ai-settings [role=tab]')].find((b) => b.textContent === 'AI Models').click()");
  EXPECT_TRUE(s.wait_for("return " + std::string(kStore) + ".getState().activeModels.intelligent !== ''", true));
  EXPECT_TRUE(s.wait_for("return /Available Models \\(\\d+\\)/.test(document.querySelector('.ai-models h3').textContent)", true));
  app.keep_screenshot("ai-models-models");

  // A streamed completion fills the snapshot's aiStore part.
  s.script(std::string(kStore) + ".setState({activeModels: {routing: '', intelligent: 'zanu:bedrock-claude', image: '', voice: '', embedding: ''}})");
  s.script("window.__halmTest.aiComplete('hello')");
  ASSERT_TRUE(s.wait_for("return window.__halmTest.snapshot().aiStore.status", "complete"));
  EXPECT_EQ(s.text("return window.__halmTest.snapshot().aiStore.streamedText"), "Hello from the fake hub.");
  EXPECT_EQ(s.script("return window.__halmTest.snapshot().aiStore.historyCount").get<int>(), 1);

  // With the cut armed the next one fails as a cut, not as a short answer.
  // The reply comes in small, spaced pieces, so the cut lands before its end.
  fakes.script("hub", R"({"path": "/v1/infer/*", "chunkSizes": [40], "chunkDelayMs": 30, "sse": [
      {"data": {"type": "message_start", "message": {"usage": {"input_tokens": 3}}}},
      {"data": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "never "}}},
      {"data": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "whole"}}},
      {"data": {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}}},
      {"data": {"type": "message_stop"}}]})");
  ASSERT_TRUE(s.script("return window.__halmTest.armFault({point: 'stream:cut', mode: 'cut'})").get<bool>());
  s.script("window.__halmTest.aiComplete('again')");
  ASSERT_TRUE(s.wait_for("return window.__halmTest.snapshot().aiStore.status", "error"));
  EXPECT_NE(s.text("return window.__halmTest.snapshot().aiStore.errorMessage").find("stream:cut"), std::string::npos)
      << s.text("return window.__halmTest.snapshot().aiStore.errorMessage");

  // The pill: Online → Local models → Offline.
  s.script("[...document.querySelectorAll('.ai-settings [role=tab]')].find((b) => b.textContent === 'AI Providers').click()");
  EXPECT_EQ(s.text("return document.querySelector('.mode-pill').getAttribute('aria-label')"), "Network mode: Online. Click to change.");
  s.script("document.querySelector('.mode-pill').click()");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.mode-pill').textContent", "Local models"));
  s.script("document.querySelector('.mode-pill').click()");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.mode-pill').textContent", "Offline"));
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''",
                         "Offline — nothing leaves this machine. On-device features still work fully."));
  app.keep_screenshot("ai-models-offline-pill");

  const size_t before = hub_requests(fakes);
  click_test(s);
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.toast-text') || {}).textContent || ''",
                         "Zanu Hub: paused by network mode — click the mode pill (top-right) to go Online."))
      << toast(s);
  s.script("window.__halmTest.aiComplete('offline')");
  EXPECT_TRUE(s.wait_for("return window.__halmTest.snapshot().aiStore.status", "error"))
      << s.text("return JSON.stringify(window.__halmTest.snapshot().aiStore)");
  EXPECT_EQ(hub_requests(fakes), before);

  // The posture survives a reload and is sent to the core again.
  s.script("location.reload()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.mode-pill')", true));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.mode-pill').textContent", "Offline"));
}


TEST(AiModelsEndToEnd, HubKeyLivesInTheKeyringAndWorksAfterARestart) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up on the private bus";
  const std::string key = "hk-e2e-0123456789abcdef";
  FakeServices fakes({"--hub", "--remote", "hub", "--hub-token=" + key});
  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  ASSERT_TRUE(s->wait_for(std::string("return typeof ") + kStore, "function"));
  s->script(std::string(kStore) + ".setState({zanuHubUrl: arguments[0]})", json::array({fakes.url("hub")}));

  auto open_models = [&] {
    s->script("document.querySelector('.rail-item[aria-label=Settings]').click()");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('.settings-nav')", true));
    s->script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'AI Models').click()");
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('input[aria-label=\"Zanu API key\"]')", true));
  };
  open_models();
  ASSERT_TRUE(s->fill("input[aria-label=\"Zanu API key\"]", key));
  s->script("document.querySelector('input[aria-label=\"Zanu API key\"]').blur()");
  ASSERT_TRUE(s->wait_for("return document.querySelector('input[aria-label=\"Zanu API key\"]').placeholder", "•••• cdef"));
  for (int i = 0; i < 50 && keyring.lookup("ai:zanu-key").find(key) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(keyring.lookup("ai:zanu-key").find(key), std::string::npos) << keyring.lookup("ai:zanu-key");

  record_toasts(*s);
  click_test(*s);
  EXPECT_TRUE(toast_seen(*s, "Zanu Hub: connected — 23 model(s)")) << toasts(*s);

  // After a restart the key comes back from the keyring alone.
  s->end();
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  open_models();
  EXPECT_EQ(s->text("return document.querySelector('input[aria-label=\"Zanu API key\"]').placeholder"), "•••• cdef");
  fakes.reset("hub");
  record_toasts(*s);
  click_test(*s);
  EXPECT_TRUE(toast_seen(*s, "Zanu Hub: connected — 23 model(s)")) << toasts(*s);
  const json log = fakes.log("hub");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + key);
  s->end();

  // No file of the profile holds the key (the keyring's own encrypted file lives elsewhere).
  EXPECT_EQ(files_holding(app.home().root(), key), std::vector<std::string>{});
}

TEST(AiModelsEndToEnd, ACachedVectorIsNotRequestedAfterARestart) {
  FakeServices fakes({"--daemon", "--daemon-dimension=4"});
  AppUnderTest app({{"ZANU_LOCAL_URL", fakes.url("daemon")}});
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  ASSERT_TRUE(s->wait_for(std::string("return typeof ") + kStore, "function"));
  ASSERT_TRUE(s->wait_for("return window.__halmTest.aiDaemonUrl()", fakes.url("daemon")));
  s->script(std::string(kStore) +
            ".setState({activeModels: {routing: '', intelligent: '', image: '', voice: '', embedding: 'zanu-local:nomic-embed-text'}})");

  auto embedded = [&]() -> size_t {
    auto r = s->async_script("const done = arguments[arguments.length - 1]; window.__halmTest.aiEmbed('a text worth keeping').then(done)");
    return r.is_array() ? r.size() : 0;
  };
  ASSERT_EQ(embedded(), 4u);
  auto asked_for = [&](const std::string& needle) {
    size_t n = 0;
    for (const auto& r : fakes.log("daemon"))
      if (r["path"] == "/v1/embeddings" && r["body"].get<std::string>().find(needle) != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(asked_for("a text worth keeping"), 1u);

  s->end();
  fakes.reset("daemon");
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  ASSERT_TRUE(s->wait_for("return window.__halmTest.aiDaemonUrl()", fakes.url("daemon")));
  ASSERT_EQ(embedded(), 4u);
  EXPECT_EQ(asked_for("quorin routing embedding probe"), 1u);
  EXPECT_EQ(asked_for("a text worth keeping"), 0u);
}

// A fresh profile whose local daemon was never installed: AI Models says it is not installed and offers
// the install, with no red error, and "Zanu (local)" is not switched on. A screenshot is kept.
TEST(AiModelsEndToEnd, ADaemonNeverInstalledIsNotAnError) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for(std::string("return typeof ") + kStore, "function"));
  // A loopback address nothing answers on, as on a machine without the daemon.
  s.script(std::string(kStore) + ".setState({zanuLocalUrl: 'http://127.0.0.1:1'})");
  s.script("document.querySelector('.rail-item[aria-label=Settings]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.settings-nav')", true));
  s.script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'AI Models').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-zanu-absent]')", true, 150)) << s.script("return (document.querySelector('.zanu-panel') || {}).textContent");
  EXPECT_TRUE(s.script("return document.querySelector('[data-zanu-absent]').textContent.includes('Zanu Local is not installed on this machine.')").get<bool>());
  EXPECT_FALSE(s.script("return document.querySelector('.ai-settings').textContent.includes('Local Zanu unreachable')").get<bool>());
  EXPECT_EQ(s.script("const i = document.querySelector('input[aria-label=\"Zanu (local) on\"]'); return [i.checked, i.disabled]"), json::array({false, true}));
  app.keep_screenshot("ai-models-not-installed");
}
