// The sibling product's local daemon: administrative requests under "/admin/"
// and speech transcription.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/http.h"
#include "common/value.h"

namespace halm::zanu {

// `zanu_local_admin_post` / `zanu_local_admin_delete`: the daemon's answer text or a user text.
std::expected<std::string, std::string> zanu_local_admin_post(const std::optional<std::string>& token,
                                                              const std::string& path, const std::string& body);
std::expected<std::string, std::string> zanu_local_admin_delete(const std::optional<std::string>& token,
                                                                const std::string& path);

inline constexpr std::string_view kDefaultAsrPrompt =
    "Halm commands: docs, sheets, slides, calendar, photos, files, agents, projects, playground, settings, show "
    "tools, next slide, go to.";

// A 44-byte RIFF/WAVE header (PCM, mono, 16 bit) and the samples, little-endian.
std::string encode_wav_pcm16(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate);
// The multipart fields the daemon's transcription endpoint reads, in order.
std::vector<http::FormPart> transcription_form(const std::string& wav, const std::string& prompt);
// The trimmed "text" string of an answer object, if it has one.
std::optional<std::string> transcript_text(const wire::Value& answer);

struct Transcription {
  std::optional<std::string> token;
  std::uint32_t sample_rate = 0;
  std::vector<std::int16_t> pcm;
  std::optional<std::string> prompt;
};
// `transcribe_zanu_local`: the transcript (possibly empty) or a user text.
std::expected<std::string, std::string> transcribe_zanu_local(const Transcription& t);

}  // namespace halm::zanu
