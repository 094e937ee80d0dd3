// Voice in the real window: the microphone (WebKit's mock capture device under
// test mode) feeds the capture worklet, the segment goes to the daemon fake
// through the core as a 16 kHz mono WAV, and the misheard target comes back
// snapped and reaches the prompt bar.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

TEST(VoiceEndToEnd, TheMicrophoneReachesTheDaemonAndTheTextReachesThePromptBar) {
  FakeServices fakes({"--daemon"});
  fakes.script("daemon", R"({"method":"POST","path":"/v1/audio/inference","body":{"text":"open the calender"}})");
  AppUnderTest app({{"ZANU_LOCAL_URL", fakes.url("daemon")}});
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  s.script(
      "window.__voiceSeen = [];"
      "for (const ev of ['halm:set-prompt', 'halm:run-prompt'])"
      "  window.addEventListener(ev, (e) => window.__voiceSeen.push([ev, ev === 'halm:set-prompt' ? e.detail.value : e.detail.prompt]));");
  s.script("window.dispatchEvent(new CustomEvent('halm:voice-start', {detail: {mode: 'normal'}}))");
  ASSERT_TRUE(app.wait_log("[voice] input device:")) << read_file(app.host_log());
  // The bar shows that the microphone is on, folded controls or not.
  ASSERT_TRUE(s.wait_for("const b = document.querySelector('button.prompt-voice');"
                         "return !!b && b.getAttribute('aria-pressed') === 'true' && b.textContent.includes('Listening')",
                         true));
  app.keep_screenshot("voice-listening");
  // Two seconds of the mock device's sound, then the button's stop: the rest is the last segment.
  s.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 2000)");
  s.script("window.dispatchEvent(new CustomEvent('halm:voice-stop'))");
  ASSERT_TRUE(s.wait_for("return window.__voiceSeen.some(([ev]) => ev === 'halm:set-prompt')", true))
      << s.script("return JSON.stringify(window.__voiceSeen)").dump() << "\n"
      << read_file(app.host_log());
  EXPECT_EQ(s.script("return window.__voiceSeen.find(([ev]) => ev === 'halm:set-prompt')[1]").get<std::string>(), "open the calendar");
  EXPECT_TRUE(s.wait_for("return document.querySelector('textarea[aria-label=\"AI prompt\"]').value", "open the calendar"));
  EXPECT_TRUE(s.wait_for("return document.querySelector('button.prompt-voice') === null", true));

  bool wav = false;
  for (const auto& r : fakes.log("daemon")) {
    if (r["path"] != "/v1/audio/inference") continue;
    const auto decoded = halm::base64::decode(r["bodyB64"].get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    const std::string& body = *decoded;
    const auto at = body.find("RIFF");
    ASSERT_NE(at, std::string::npos);
    const auto u16 = [&](std::size_t o) { return static_cast<unsigned>(static_cast<unsigned char>(body[at + o])) | static_cast<unsigned>(static_cast<unsigned char>(body[at + o + 1])) << 8; };
    EXPECT_EQ(u16(22), 1u);                     // mono
    EXPECT_EQ(u16(24) | (u16(26) << 16), 16000u);  // 16 kHz
    EXPECT_EQ(u16(34), 16u);                    // 16-bit
    wav = true;
  }
  EXPECT_TRUE(wav);
}
