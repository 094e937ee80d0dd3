// Voice through a real sound server: a private PulseAudio whose microphone is
// the monitor of a null sink the test plays into. WebKit reads it through
// GStreamer (test mode's mock capture device left off), the capture worklet and
// the level meter cut the speech at the silence after it, the daemon fake
// transcribes each utterance, and the page submits it or, for a spoken stop,
// turns the microphone off.
#include <gtest/gtest.h>

#include <cmath>

#include "common/base64.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/program.h"
#include "support/wait.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// PulseAudio on its own, started with every choice spelled out so that a
// machine without sound hardware, a user session or a desktop's defaults runs
// it the same: no default script (no hardware detection), no autospawn, no idle
// exit, no realtime scheduling asked of a bus. Its socket sits where the
// program's clients look by default, so the web process finds it too.
class SoundServer {
 public:
  explicit SoundServer(const std::map<std::string, std::string>& app_env) {
    const std::filesystem::path runtime = app_env.at("XDG_RUNTIME_DIR");
    const auto pulse = runtime / "pulse";
    std::filesystem::create_directories(pulse);
    std::filesystem::permissions(pulse, std::filesystem::perms::owner_all);
    socket_ = pulse / "native";
    env_ = app_env;
    env_["PULSE_RUNTIME_PATH"] = pulse.string();
    env_["PULSE_STATE_PATH"] = (own_.path() / "state").string();
    env_["PULSE_SERVER"] = "unix:" + socket_.string();
    env_["HOME"] = own_.path().string();
    server_ = std::make_unique<Child>(
        std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=false",
            "--disallow-exit=true", "--realtime=false", "--high-priority=false", "--no-cpu-limit=true",
            "--disable-shm=true", "--log-target=stderr", "--log-level=notice",
            "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
            "-L", "module-null-sink sink_name=halm_speaker rate=16000 channels=1",
            "-L", "module-remap-source source_name=halm_mic master=halm_speaker.monitor "
                  "source_properties='device.description=\"Halm test microphone\"'"},
        env_);
    ok_ = eventually([&] {
      if (!server_->running()) return true;
      return run({"pactl", "info"}, env_).exit_code == 0;
    }, std::chrono::seconds(15), std::chrono::milliseconds(100)) && server_->running();
    if (ok_) ok_ = run({"pactl", "set-default-source", "halm_mic"}, env_).exit_code == 0;
    if (!ok_) {
      server_->terminate();
      const auto r = server_->wait(std::chrono::seconds(5));
      why_ = server_->pid() < 0 ? std::string("the pulseaudio program is missing (scripts/setup installs it)")
             : r.err.empty()    ? std::string("no answer on its socket")
                                : r.err;
    }
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Plays a clip into the sink whose monitor is the microphone; back when it has been heard.
  ProcResult play(const std::filesystem::path& wav) const { return run({"paplay", "--device=halm_speaker", wav.string()}, env_); }

 private:
  TempDir own_{"halm-pulse"};
  std::filesystem::path socket_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> server_;
  bool ok_ = false;
  std::string why_;
};

// A spoken clip: 16 kHz mono, loud enough for the level meter, with a short
// lead-in of silence.
std::filesystem::path speech(const std::filesystem::path& dir, const std::string& name, const std::string& words) {
  const auto raw = dir / (name + "-raw.wav"), clip = dir / (name + ".wav");
  const auto said = run({"espeak-ng", "-w", raw.string(), words}, {{"PATH", std::getenv("PATH")}});
  EXPECT_EQ(said.exit_code, 0) << said.err;
  const auto made = run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", clip.string(), "norm", "-3", "pad", "0.3", "0"},
                        {{"PATH", std::getenv("PATH")}});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return clip;
}

struct Wav {
  unsigned channels = 0, rate = 0, bits = 0;
  std::vector<int16_t> samples;
  std::string form;  // the whole request body, for the fields beside the file
};

std::vector<Wav> inference_requests(const FakeServices& fakes) {
  std::vector<Wav> out;
  for (const auto& r : fakes.log("daemon")) {
    if (r["path"] != "/v1/audio/inference") continue;
    const auto decoded = halm::base64::decode(r["bodyB64"].get<std::string>());
    if (!decoded) continue;
    Wav w;
    w.form = *decoded;
    const auto at = w.form.find("RIFF");
    if (at == std::string::npos || at + 44 > w.form.size()) continue;
    const auto byte = [&](std::size_t o) { return static_cast<unsigned>(static_cast<unsigned char>(w.form[at + o])); };
    const auto u16 = [&](std::size_t o) { return byte(o) | byte(o + 1) << 8; };
    w.channels = u16(22);
    w.rate = u16(24) | u16(26) << 16;
    w.bits = u16(34);
    const unsigned data = u16(40) | u16(42) << 16;
    for (std::size_t i = 0; i + 1 < data && at + 44 + i + 1 < w.form.size(); i += 2)
      w.samples.push_back(static_cast<int16_t>(u16(44 + i)));
    out.push_back(std::move(w));
  }
  return out;
}

double rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (auto v : s) sum += (v / 32768.0) * (v / 32768.0);
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

constexpr const char* kButton = "document.querySelector('button.prompt-voice')";

}  // namespace

TEST(VoicePulseEndToEnd, SpeechIsSubmittedAfterTheSilenceAndASpokenStopTurnsTheMicOff) {
  FakeServices fakes({"--daemon"});
  fakes.script("daemon", R"([{"method":"POST","path":"/v1/audio/inference","body":{"text":"open the calender"}},
                             {"method":"POST","path":"/v1/audio/inference","body":{"text":"ok, stop listening please"}}])");
  AppUnderTest app({{"ZANU_LOCAL_URL", fakes.url("daemon")}, {"HALM_TEST_REAL_CAPTURE", "1"}});
  ASSERT_TRUE(app.x_ok());
  SoundServer sound(app.env());
  if (!sound.ok()) GTEST_SKIP() << "PulseAudio could not start on this machine, so there is no microphone to speak into: " << sound.why();
  TempDir clips("halm-clips");
  const auto open_clip = speech(clips.path(), "open", "open the calender");
  const auto stop_clip = speech(clips.path(), "stop", "okay, stop listening please");

  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for("return document.body.dataset.quorinReady || ''", "true"));
  s.script(
      "window.__voiceSeen = [];"
      "for (const ev of ['halm:set-prompt', 'halm:run-prompt'])"
      "  window.addEventListener(ev, (e) => window.__voiceSeen.push([ev, ev === 'halm:set-prompt' ? e.detail.value : e.detail.prompt]));");
  const auto seen = [&] { return s.text("return JSON.stringify(window.__voiceSeen)"); };
  // The indicator names the device once the capture worklet is connected: from then on frames flow.
  const auto listening_through = [&] {
    return s.text(std::string("const b = ") + kButton + "; return b && b.getAttribute('aria-pressed') === 'true' ? b.title : ''");
  };
  const auto listening = [&] { return listening_through() == "Listening through Halm test microphone"; };

  {
    SCOPED_TRACE("silence only: the sound server's microphone is the one opened, and an empty first segment is refused with its name");
    s.script("window.dispatchEvent(new CustomEvent('halm:voice-start', {detail: {mode: 'normal'}}))");
    ASSERT_TRUE(app.wait_log("[voice] input device: Halm test microphone")) << read_file(app.host_log());
    ASSERT_TRUE(eventually([&] { return listening(); }, std::chrono::seconds(15), std::chrono::milliseconds(100))) << listening_through() << toasts(s);
    s.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 1500)");
    s.script("window.dispatchEvent(new CustomEvent('halm:voice-stop'))");
    EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === " +
                               json("No audio from Halm test microphone — check your input device in System Settings → Sound.").dump() + ")",
                           true))
        << toasts(s);
    EXPECT_TRUE(s.wait_for(std::string("return ") + kButton + " === null", true));
    EXPECT_TRUE(inference_requests(fakes).empty());
    EXPECT_EQ(seen(), "[]");
  }
  {
    SCOPED_TRACE("a spoken prompt: transcribed, snapped, and submitted after the silence; the microphone stays on");
    s.script("window.dispatchEvent(new CustomEvent('halm:voice-start', {detail: {mode: 'normal'}}))");
    ASSERT_TRUE(eventually([&] { return listening(); }, std::chrono::seconds(15), std::chrono::milliseconds(100))) << listening_through() << toasts(s);
    const auto played = sound.play(open_clip);
    ASSERT_EQ(played.exit_code, 0) << played.err;
    ASSERT_TRUE(s.wait_for("return window.__voiceSeen.some(([ev]) => ev === 'halm:run-prompt')", true)) << seen() << "\n" << toasts(s);
    EXPECT_EQ(seen(),
              R"([["halm:set-prompt","open the calendar"],["halm:run-prompt","open the calendar"]])");
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('.calendar-canvas')", true)) << toasts(s);
    // Submitted, the words leave the bar as they would on Enter.
    const char* bar = R"(return document.querySelector('textarea[aria-label="AI prompt"]')?.value ?? null)";
    EXPECT_TRUE(s.wait_for(bar, "")) << s.script(bar).dump();
    EXPECT_TRUE(listening());
    app.keep_screenshot("voice-pulse-listening");
  }
  {
    SCOPED_TRACE("a spoken stop: nothing is submitted, the microphone goes off with “Mic off.”");
    const auto played = sound.play(stop_clip);
    ASSERT_EQ(played.exit_code, 0) << played.err;
    EXPECT_TRUE(s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Mic off.')", true)) << toasts(s);
    EXPECT_TRUE(s.wait_for(std::string("return ") + kButton + " === null", true));
    EXPECT_EQ(s.script("return window.__voiceSeen.filter(([ev]) => ev === 'halm:run-prompt').length"), 1) << seen();
    app.keep_screenshot("voice-pulse-mic-off");
  }
  {
    SCOPED_TRACE("the daemon heard each utterance once, as a 16 kHz mono WAV of speech, with the program's words as its prompt");
    const auto heard = inference_requests(fakes);
    ASSERT_EQ(heard.size(), 2u) << "a silent tail was sent, or an utterance was lost";
    for (const auto& w : heard) {
      EXPECT_EQ(w.channels, 1u);
      EXPECT_EQ(w.rate, 16000u);
      EXPECT_EQ(w.bits, 16u);
      // The clip itself, not silence nor a whole session: speech of about a
      // second with at most the pre-roll before it and the silence after it.
      EXPECT_GT(w.samples.size(), 16000u);
      EXPECT_LT(w.samples.size(), 16000u * 8);
      EXPECT_GT(rms(w.samples), 0.02);
      const auto at = w.form.find("name=\"prompt\"");
      ASSERT_NE(at, std::string::npos);
      const auto from = w.form.find("\r\n\r\n", at) + 4;
      const std::string prompt = w.form.substr(from, w.form.find("\r\n--", from) - from);
      // The bias prompt keeps its last 300 characters: the verbs and what is on screen survive.
      EXPECT_LE(prompt.size(), 300u) << prompt;
      EXPECT_NE(prompt.find("Calendar"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find("Verbs: go to, open, switch to"), std::string::npos) << prompt;
    }
  }
}
