/*
 * Sends requests to the local daemon over HTTP: POST and DELETE under "/admin/", and the
 * transcription of recorded PCM samples. Both routes read the daemon's base address, refuse a
 * remote one while the network mode keeps traffic on the machine, choose a key, and turn the
 * result into an answer or a text for the user. Transcription first wraps the samples in a WAV
 * file and sends that as a form, and a 401 makes it try once more with the key file's key. No
 * state is kept between calls.
 */
#include "zanu/voice_zanu.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/network.h"
#include "app/platform_dirs.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "zanu/hub.h"

namespace halm::zanu {

namespace {

// A remote daemon is off limits while the posture keeps traffic on the machine.
bool remote_refused(const std::string& base) {
  // Loopback passes in every mode, so the mode is read only for a remote daemon.
  if (is_loopback_url(base)) return false;
  auto mode = network::network_mode();
  return mode && (*mode == network::NetworkMode::LlmLocal || *mode == network::NetworkMode::Offline);
}

// The page's key when it holds one, else the key file's (never sent over plain
// http to another machine).
std::optional<std::string> daemon_key(const std::optional<std::string>& token, const std::string& base) {
  // An empty token counts as none and falls through to the key file.
  if (token && !token->empty()) return token;
  if (!key_may_travel(base)) return std::nullopt;
  return zanu_key_file();
}

// A time-out counts only when it struck while connecting. One that strikes while a slow answer is
// awaited must not tell the user that the daemon isn't running.
bool is_connect_failure(const http::Error& e) {
  return e.kind == http::Error::Kind::Connect || e.kind == http::Error::Kind::Tls ||
         (e.kind == http::Error::Kind::Timeout && e.connect_timeout);
}

std::string unreachable(const std::string& base) {
  return fmt::format("Local Zanu daemon isn't reachable at {} — is zanu-hub running?", base);
}

// Low byte first: 0x1234 becomes 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
// Shifting by 8 * i takes the lowest byte first: 16000 (0x3E80) becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// True when a segment of the path (before any query or fragment) is "." or
// "..", also written with %2e: the request layer or the daemon would resolve
// it, and the key would go to whatever path it resolves to.
bool has_dot_segment(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::size_t start = 0;
  // The bound includes path.size() so that a last segment, even an empty one after a trailing
  // slash, is still looked at; start then becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string segment;
    for (std::size_t i = start; i < end; ++i) {
      // The escape must fit before `end`, so it can't reach across a slash.
      const std::string_view escape = end - i >= 3 ? path.substr(i, 3) : std::string_view();
      if (escape == "%2e" || escape == "%2E") {
        segment += '.';
        // Together with the loop's own ++i this steps over all three characters, so ".%2E" is
        // collected as "..".
        i += 2;
      } else {
        segment += path[i];
      }
    }
    // Only a whole segment counts: "..." and ".config" pass.
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Common body of both admin calls; `command` only names the caller in the refusal. The path is
// checked before a key is looked up or a connection made, and an HTTP error status comes back as
// an error text.
std::expected<std::string, std::string> admin(std::string_view command, const std::string& method,
                                              const std::optional<std::string>& token, const std::string& path,
                                              const std::optional<std::string>& body) {
  if (path.size() < 7 || !path.starts_with("/admin/") || has_dot_segment(path))
    return std::unexpected(fmt::format("{} only serves /admin/* paths", command));
  const std::string base = platform_dirs::zanu_local_url();
  if (remote_refused(base))
    return std::unexpected(std::string(
        "offline: the local-model daemon is remote in the current network mode — switch to Online, or point "
        "ZANU_LOCAL_URL at a localhost daemon."));
  http::Request req;
  req.method = method;
  req.url = base + path;
  // A POST may run for an hour, a DELETE for one minute. The 3 s connect limit below still reports
  // a daemon that isn't there quickly.
  req.timeout = method == "POST" ? std::chrono::seconds(3600) : std::chrono::seconds(60);
  req.connect_timeout = std::chrono::seconds(3);
  req.max_body_bytes = kHubBodyCap;
  // The certificate check is dropped for a loopback address only; any other base has to pass it.
  req.tls = is_loopback_url(base) ? http::TlsMode::LoopbackUnverified : http::TlsMode::Verify;
  auto client = http::make_client();
  if (!client) return std::unexpected(client.error().text);
  auto key = daemon_key(token, base);
  if (body) {
    // The log gets the size of the body, not its content.
    hostlog::line(fmt::format("[zanu-local] POST {} ({} bytes)", http::loggable_url(req.url), body->size()));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  } else {
    hostlog::line(fmt::format("[zanu-local] DELETE {}", http::loggable_url(req.url)));
  }
  // Without a key the request still goes out, just with no Authorization header.
  if (key) req.headers.emplace_back("Authorization", "Bearer " + *key);
  auto r = (*client)->perform(req);
  if (!r) {
    // A head means the daemon did answer and the exchange broke later, so this test comes before
    // the one that calls it unreachable.
    if (r.error().head) return std::unexpected(r.error().text);
    if (is_connect_failure(r.error())) return std::unexpected(unreachable(base));
    return std::unexpected("zanu admin request failed: " + r.error().text);
  }
  std::string text = text::lossy_utf8(r->body);
  if (r->status >= 400) return std::unexpected(fmt::format("HTTP {}: {}", r->status, text::prefix_chars(text, 300)));
  return text;
}

}  // namespace

std::expected<std::string, std::string> zanu_local_admin_post(const std::optional<std::string>& token,
                                                              const std::string& path, const std::string& body) {
  return admin("zanu_local_admin_post", "POST", token, path, body);
}

std::expected<std::string, std::string> zanu_local_admin_delete(const std::optional<std::string>& token,
                                                                const std::string& path) {
  return admin("zanu_local_admin_delete", "DELETE", token, path, std::nullopt);
}

// Each sample takes two bytes. One second at 16000 Hz gives 32000 data bytes and a file of 32044.
std::string encode_wav_pcm16(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate) {
  const auto data_len = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: the 44-byte header less 8 is 36, so 32000
  // data bytes give 32036.
  put_u32(out, 36 + data_len);
  out += "WAVE";
  out += "fmt ";
  // The format block is 16 bytes long: format 1 (PCM), one channel, sample rate, bytes per second,
  // bytes per frame and bits per sample. With mono 16-bit samples a frame is 2 bytes, so the byte
  // rate is twice the sample rate.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_len);
  // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as FE FF.
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

// Only the audio part carries a file name and a content type; the others are plain fields.
std::vector<http::FormPart> transcription_form(const std::string& wav, const std::string& prompt) {
  return {
      {"file", wav, "audio.wav", "audio/wav"},
      {"response_format", "json", std::nullopt, std::nullopt},
      {"temperature", "0", std::nullopt, std::nullopt},
      {"language", "en", std::nullopt, std::nullopt},
      {"prompt", prompt, std::nullopt, std::nullopt},
  };
}

// A "text" that isn't a string counts as missing, while a blank one gives an empty string.
std::optional<std::string> transcript_text(const wire::Value& answer) {
  const wire::Value* t = answer.find("text");
  if (!t || !t->is_string()) return std::nullopt;
  return std::string(text::trim(t->str()));
}

namespace {

// Makes one attempt. Any HTTP status, 401 included, is returned as a response, because the caller
// decides on a retry and words the message; only a failed exchange becomes an error here.
std::expected<http::Response, std::string> zanu_asr_request(http::Client& client, const std::string& target,
                                                            const std::string& wav, const std::string& prompt,
                                                            const std::string& base,
                                                            const std::optional<std::string>& key) {
  http::Request req;
  req.method = "POST";
  req.url = target;
  req.timeout = std::chrono::seconds(60);
  req.connect_timeout = std::chrono::seconds(3);
  req.max_body_bytes = kHubBodyCap;
  req.tls = is_loopback_url(base) ? http::TlsMode::LoopbackUnverified : http::TlsMode::Verify;
  req.form = transcription_form(wav, prompt);
  if (key && !key->empty()) req.headers.emplace_back("Authorization", "Bearer " + *key);
  auto r = client.perform(req);
  if (!r) {
    if (r.error().head) return std::unexpected(r.error().text);  // the body could not be read
    if (is_connect_failure(r.error())) return std::unexpected(unreachable(base));
    return std::unexpected("zanu ASR request failed: " + r.error().text);
  }
  return std::move(*r);
}

}  // namespace

std::expected<std::string, std::string> transcribe_zanu_local(const Transcription& t) {
  // An empty recording gives an empty transcript without contacting the daemon.
  if (t.pcm.empty()) return std::string();
  const std::string base = platform_dirs::zanu_local_url();
  if (remote_refused(base))
    return std::unexpected(std::string(
        "offline: voice transcription is remote and disabled in the current network mode — switch to Online, or "
        "point ZANU_LOCAL_URL at a localhost daemon."));
  // A prompt that is missing or only blanks is replaced by the default one.
  std::string prompt(t.prompt ? text::trim(*t.prompt) : std::string_view());
  if (prompt.empty()) prompt = kDefaultAsrPrompt;
  const std::string wav = encode_wav_pcm16(t.pcm, t.sample_rate);
  const std::string target = base + "/v1/audio/inference";
  hostlog::line(fmt::format("[voice-zanu] POST {} ({} samples @ {} Hz, {} bytes wav)", http::loggable_url(target),
                            t.pcm.size(), t.sample_rate, wav.size()));
  auto client = http::make_client();
  if (!client) return std::unexpected(client.error().text);
  auto key = daemon_key(t.token, base);
  auto r = HALM_TRY(zanu_asr_request(**client, target, wav, prompt, base, key));
  // The page may hold an outdated key, so one retry uses the key file's. If that key may not
  // travel to this base, the retry goes out without one. Its response replaces the first, and a
  // second 401 ends in the message below.
  if (r.status == 401) {
    auto fresh = key_may_travel(base) ? zanu_key_file() : std::nullopt;
    r = HALM_TRY(zanu_asr_request(**client, target, wav, prompt, base, fresh));
  }
  const std::string body = text::lossy_utf8(r.body);
  if (r.status == 401 || r.status == 403)
    return std::unexpected(
        std::string("Local Zanu rejected the key — check ~/.zanu/data/key-halm.txt (re-minted keystore?)"));
  if (r.status < 400) {
    std::string transcript;
    // An answer that can't be parsed or has no "text" still succeeds, with an empty transcript.
    if (auto parsed = wire::parse(body)) transcript = transcript_text(*parsed).value_or("");
    hostlog::line(fmt::format("[voice-zanu] transcript len={} head={}", transcript.size(),
                              text::debug_quote(text::prefix_chars(transcript, 24))));
    return transcript;
  }
  if (r.status < 500)
    return std::unexpected(fmt::format("zanu ASR error {}: {}", r.status, text::prefix_chars(body, 200)));
  // For a 5xx the daemon's own words are preferred; the hint at its log is given only when the
  // body is blank.
  auto head = text::prefix_chars(text::trim(body), 200);
  if (!head.empty()) return std::unexpected(fmt::format("zanu ASR failed (HTTP {}): {}", r.status, head));
  return std::unexpected(
      fmt::format("zanu ASR failed (HTTP {}) — daemon-side error; check ~/.zanu/logs/zanu.log", r.status));
}

}  // namespace halm::zanu
