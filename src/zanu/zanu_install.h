// Installing the sibling product ("Zanu Local") from its signed release
// channel, asking whether it is installed, and running its control script.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"

namespace halm::zanu {

// Held by an install for its whole run and by a control-script verb other than
// "status": one of them at a time works on the sibling product's home.
std::atomic<bool>& zanu_op_busy();

// The release channel: $ZANU_CHANNEL_BASE exactly as set, else "https://<release host>/zanu".
std::string zanu_channel_base();
// {"kind": kind, "text": text}
std::string install_line(std::string_view kind, std::string_view text);

// `zanu_local_install`: fetches, verifies and runs the installer, reporting on
// `on_line`; the error text is the call's answer.
std::expected<void, std::string> zanu_local_install(const cmd::Channel& on_line);
// `zanu_local_installed`: {"installed", "version", "bundled_payload"}.
std::string zanu_local_installed();

struct CtlResult {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
  std::optional<std::string> refusal;
};
std::string ctl_result_json(const CtlResult& r);

// The script arguments of a verb, or its refusal text.
std::expected<std::vector<std::string>, std::string> ctl_verb_args(std::string_view verb);
// The first trimmed line that starts with "REFUSED:" or holds "FAILED:" or "FAILED at ".
std::optional<std::string> find_refusal_line(std::string_view text);
// Runs /bin/sh <script> <args> with the time limit; blocking.
std::expected<CtlResult, std::string> run_ctl_script(const std::filesystem::path& script,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::seconds limit);
// `zanu_local_ctl`.
std::expected<CtlResult, std::string> zanu_local_ctl(const std::string& verb);

}  // namespace halm::zanu
