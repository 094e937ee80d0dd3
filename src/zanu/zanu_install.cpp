/*
 * Installs the local daemon from the release channel, tells whether it is present, and runs its
 * control script. An install fetches a shell script, checks its signature, writes it to a fresh
 * private folder and runs it under a time limit, sending progress lines to the page on the way.
 * Each of these steps depends on the one before, and the first failure ends the call. Installs and
 * restarts share one process-wide flag, so that two of them never work on the same home folder at
 * once; a status query doesn't take it.
 */
#include "zanu/zanu_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "app/bounded_child.h"
#include "app/http.h"
#include "app/platform_dirs.h"
#include "common/json_writer.h"
#include "common/minisign.h"
#include "common/os_io.h"
#include "common/threads.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "zanu/script_run.h"
#include "zanu/settings.h"

namespace halm::zanu {

// One flag for the whole process, created on the first call; the reference lets each user test and
// change the same one.
std::atomic<bool>& zanu_op_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

namespace {

// Serves both as the last part of the download address and as the name of the script in the
// temporary folder.
constexpr std::string_view kInstallerName = "install.sh";
constexpr std::size_t kInstallerCap = 8u * 1024 * 1024;
constexpr std::size_t kSignatureCap = 64u * 1024;

// Releases the flag on every path out of the operation that took it.
class BusyHold {
 public:
  // Test and set happen in one atomic step, so of two callers at the same moment only one gets a
  // hold. The other gets nullopt at once instead of waiting.
  static std::optional<BusyHold> take() {
    bool clear = false;
    if (!zanu_op_busy().compare_exchange_strong(clear, true)) return std::nullopt;
    return BusyHold();
  }
  // take() moves a temporary into the optional it returns. The source must give up its claim, or
  // the end of that temporary would clear the flag while the operation is still running.
  BusyHold(BusyHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  BusyHold& operator=(BusyHold&&) = delete;
  ~BusyHold() {
    if (held_) zanu_op_busy().store(false);
  }

 private:
  // Private, so that a hold can come only from take(), after the flag was won; that is why held_
  // may start as true.
  BusyHold() = default;
  bool held_ = true;
};

// The temporary folder of one install, removed with its content however the call ends.
class TempFolder {
 public:
  ~TempFolder() {
    // path_ stays empty until the folder exists, so a failed make() leads to no removal. The
    // error-code overload is used because a destructor must not throw; a failed removal is
    // ignored.
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  std::expected<void, std::string> make() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(os_io::os_error_text(ec));
    // mkdtemp overwrites the six X in place, so the template has to be a writable string, and it
    // holds the real name afterwards.
    std::string tmpl = (base / "halm-zanu-installXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(os_io::os_error_text(errno));  // mode 0700
    path_ = tmpl;
    return {};
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An empty result means that the code has no phrase here; status_text() then shows the bare
// number.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// 404 gives "404 Not Found", 599 just "599".
std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Common settings of both downloads. `total` limits the whole exchange and `cap` the size of the
// body, so the channel can't make the app hold an endless answer in memory.
http::Request channel_get(const std::string& url, std::chrono::seconds total, std::size_t cap) {
  http::Request req;
  req.url = url;
  req.timeout = total;
  req.max_body_bytes = cap;
  req.ca_file = settings::extra_ca_file();
  return req;
}

constexpr std::string_view kNotVerified = "the installer's signature did not verify — refusing to run it";

// Fetches the signature from the installer's address plus ".minisig" and checks it against the
// bytes already in memory. Whatever goes wrong, the result is a refusal; the cases differ only in
// what the user is told.
std::expected<void, std::string> check_signature(const std::string& installer_url, const std::string& installer) {
  auto r = http::perform(channel_get(installer_url + ".minisig", std::chrono::seconds(15), kSignatureCap));
  // No head, or a good status whose body broke off, means the check couldn't be made. An error
  // status such as 404 falls through to the next line and counts as not verified, even if its body
  // was cut short.
  if (!r && (!r.error().head || is_2xx(r.error().head->status)))
    return std::unexpected(fmt::format(
        "could not check the installer's signature ({}) — refusing rather than running it unverified", r.error().text));
  if (!r || !is_2xx(r->status)) return std::unexpected(std::string(kNotVerified));
  auto key = minisign::parse_public_key(settings::installer_public_key());
  auto sig = minisign::parse_signature(r->body);
  // An unreadable key or signature is treated like a wrong signature, and verify() runs only when
  // both were parsed.
  if (!key || !sig || !minisign::verify(*key, *sig, installer)) return std::unexpected(std::string(kNotVerified));
  return {};
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail if the name already exists, a symbolic link included, so nothing
  // planted there is written through. Mode 0600 is enough because /bin/sh reads the script as its
  // argument and needs no execute bit.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_io::os_error_text(errno));
  if (os_io::write_all(fd, bytes) != 0) {
    // close() may change errno, so the cause of the failed write is saved first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_io::os_error_text(e));
  }
  // Some file systems report a write error only on closing, and a script cut short must not be
  // run.
  if (::close(fd) != 0) return std::unexpected(os_io::os_error_text(errno));
  return {};
}

// Whole minutes are shown as such: 1200 s gives "20 minutes", 90 s gives "90 seconds".
std::string limit_text(std::chrono::seconds limit) {
  const auto s = limit.count();
  return s % 60 == 0 ? fmt::format("{} minutes", s / 60) : fmt::format("{} seconds", s);
}

}  // namespace

std::string zanu_channel_base() {
  // The variable may name another base, but zanu_local_install() still accepts only an address on
  // the release host.
  if (const char* v = std::getenv("ZANU_CHANNEL_BASE"); v && text::validate_utf8(v)) return v;
  return "https://" + settings::release_host() + "/zanu";
}

std::string install_line(std::string_view kind, std::string_view text) {
  return wire::json_object([&](wire::ObjectWriter& o) { o.field("kind", kind).field("text", text); });
}

// Failures while fetching, checking or writing the installer are only returned. A busy flag and a
// run that went wrong also go to the page as an "error" line, through fail().
std::expected<void, std::string> zanu_local_install(const cmd::Channel& on_line) {
  // A page that went away must not stop the install: failed sends are dropped.
  auto send = [&](std::string_view kind, std::string_view text) { (void)on_line.send(install_line(kind, text)); };
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    send("error", text);
    return std::unexpected(std::move(text));
  };
  // The hold lives until the function returns, so the flag covers the download as well as the run.
  auto hold = BusyHold::take();
  if (!hold)
    return fail(
        "a Zanu Local install is already running — watch that one rather than starting a second over the same "
        "~/.zanu");

  const std::string url = fmt::format("{}/{}", zanu_channel_base(), kInstallerName);
  // The slash after the host makes the whole name count: a longer host name that merely begins
  // with the release host doesn't match, nor does one with a port. Plain http is refused too.
  if (!url.starts_with(fmt::format("https://{}/", settings::release_host())))
    return std::unexpected("refusing to run an installer from an unexpected host: " + url);
  send("log", "Fetching " + url);

  http::Request req = channel_get(url, std::chrono::seconds(120), kInstallerCap);
  req.connect_timeout = std::chrono::seconds(10);
  auto r = http::perform(req);
  if (!r) {
    const auto& e = r.error();
    // Three cases: no head means the channel wasn't reached, a head with an error status is
    // reported by that status, and a good head whose body failed gives the transfer's own error
    // text.
    if (!e.head) return std::unexpected("could not reach the release channel: " + e.text);
    if (!is_2xx(e.head->status))
      return std::unexpected(fmt::format("the release channel returned {} for {}", status_text(e.head->status), url));
    return std::unexpected(e.text);
  }
  if (!is_2xx(r->status))
    return std::unexpected(fmt::format("the release channel returned {} for {}", status_text(r->status), url));
  // The bytes checked are the bytes run: they are fetched once and kept in memory.
  const std::string installer = std::move(r->body);
  if (installer.empty()) return std::unexpected(std::string("the release channel returned an empty installer"));

  // Has to come before the script is written or started; a failure returns from here.
  HALM_TRY_VOID(check_signature(url, installer));
  send("log", "Signature verified.");

  // Declared after `hold` and so destroyed before it: the folder is gone by the time another
  // install can start.
  TempFolder folder;
  HALM_TRY_VOID(folder.make());
  const auto script = folder.path() / kInstallerName;
  HALM_TRY_VOID(write_new_file(script, installer));
  send("log", "Installing Zanu Local (no admin required)…");

  bounded_child::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {script.string()};
  // Hands the script the base used for this download, which is the default one when the variable
  // isn't set.
  spec.env = bounded_child::env_with("ZANU_CHANNEL_BASE", zanu_channel_base());
  spec.timeout = bounded_child::env_timeout_secs("HALM_ZANU_INSTALL_TIMEOUT_SECS", std::chrono::seconds(1200));
  auto ran = run_script(
      spec, [&](Pipe, std::string line) { send("log", line); }, std::chrono::milliseconds(250));
  if (!ran) return std::unexpected("could not start /bin/sh: " + ran.error().os_text());
  // The exit code is looked at last, since a run that was killed or couldn't be waited for may
  // have none. A missing code counts as -1 and so as a failure.
  if (ran->wait_error) return fail(os_io::os_error_text(*ran->wait_error));
  if (ran->timed_out)
    return fail(fmt::format(
        "the converger was killed after {} without finishing — re-running install is safe (converge is idempotent)",
        limit_text(std::chrono::duration_cast<std::chrono::seconds>(spec.timeout))));
  if (ran->exit_code.value_or(-1) != 0)
    return fail(fmt::format("the installer exited with {} — the log above says why", ran->exit_code.value_or(-1)));
  send("log", "Installer finished. Checking what it can actually serve…");
  return {};
}

// The control script's presence alone decides "installed". The version is extra: a VERSION file
// that is missing, blank or not UTF-8 gives null and leaves "installed" true.
std::string zanu_local_installed() {
  auto answer = [](bool installed, const std::optional<std::string>& version) {
    return wire::json_object([&](wire::ObjectWriter& o) {
      o.field("installed", installed);
      if (version) o.field("version", *version);
      else o.field_null("version");
      o.field("bundled_payload", "not-needed");
    });
  };
  auto home = platform_dirs::zanu_home();
  if (!home) return answer(false, std::nullopt);
  struct stat st {};
  if (::stat((*home / "bin" / "zanu-ctl").c_str(), &st) != 0) return answer(false, std::nullopt);
  std::optional<std::string> version;
  if (auto raw = os_io::read_file_bytes(*home / "VERSION"); raw && text::validate_utf8(*raw)) {
    auto v = text::trim(*raw);
    if (!v.empty()) version = std::string(v);
  }
  return answer(true, version);
}

// ---------------------------------------------------------------- control script

std::string ctl_result_json(const CtlResult& r) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("code", r.code).field("stdout", r.out).field("stderr", r.err).field("timed_out", r.timed_out);
    if (r.refusal) o.field("refusal", *r.refusal);
    else o.field_null("refusal");
  });
}

// Turns a verb into a fixed argument list. The caller's text is only compared, never passed on, so
// it can't add arguments to the command line.
std::expected<std::vector<std::string>, std::string> ctl_verb_args(std::string_view verb) {
  if (verb == "status") return std::vector<std::string>{"status", "--json"};
  if (verb == "restart") return std::vector<std::string>{"restart"};
  if (verb == "restart-force")
    return std::unexpected(std::string(
        "restart-force is not served: zanu-ctl has no --force flag, and a plain restart here would report an "
        "escalation that did not happen"));
  return std::unexpected("zanu_local_ctl does not serve the verb " + text::debug_quote(verb));
}

// Returns the first matching line, trimmed, or nullopt. "REFUSED:" must begin the line, while the
// two FAILED forms may stand anywhere in it: "  step 2 FAILED at copy" gives "step 2 FAILED at
// copy".
std::optional<std::string> find_refusal_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto line = text::trim(text::next_line(text, pos));
    if (line.starts_with("REFUSED:") || line.find("FAILED:") != std::string_view::npos ||
        line.find("FAILED at ") != std::string_view::npos)
      return std::string(line);
  }
  return std::nullopt;
}

// Only a script that couldn't be started is an error here. A time-out or a non-zero exit is a
// normal result, which the caller reads from the fields.
std::expected<CtlResult, std::string> run_ctl_script(const std::filesystem::path& script,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::seconds limit) {
  bounded_child::Spec spec;
  spec.program = "/bin/sh";
  spec.args.push_back(script.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.timeout = limit;
  std::mutex mu;
  CtlResult result;
  auto ran = run_script(
      spec,
      [&](Pipe pipe, std::string line) {
        // Lines of both pipes come through this one callback, so the lock guards the two buffers.
        // Each line gets its newline back, the last one too.
        std::lock_guard lk(mu);
        (pipe == Pipe::Out ? result.out : result.err) += line + "\n";
      },
      std::chrono::milliseconds(50));
  if (!ran) return std::unexpected("could not start zanu-ctl: " + ran.error().os_text());
  result.timed_out = ran->timed_out;
  // -1 stands for a run that left no exit code.
  result.code = ran->exit_code.value_or(-1);
  // Only standard output is searched; a refusal on standard error shows up in `err` alone.
  result.refusal = find_refusal_line(result.out);
  return result;
}

// The verb, the home folder and the script's presence are checked before the flag is taken, so a
// call that can't run never blocks an install.
std::expected<CtlResult, std::string> zanu_local_ctl(const std::string& verb) {
  auto args = HALM_TRY(ctl_verb_args(verb));
  auto home = platform_dirs::zanu_home();
  if (!home) return std::unexpected(std::string("no home directory — cannot locate ~/.zanu/bin/zanu-ctl"));
  const auto script = *home / "bin" / "zanu-ctl";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0)
    return std::unexpected(fmt::format(
        "Zanu Local is not installed on this machine ({} is missing) — install it from Settings → AI Models before "
        "the daemon can be read or restarted",
        script.string()));
  // Status only reads and may run during an install, so it takes no hold. For a restart the hold
  // stays in this frame while the pool runs the script, and is released on return.
  std::optional<BusyHold> hold = verb != "status" ? BusyHold::take() : std::nullopt;
  if (verb != "status") {
    if (!hold) return std::unexpected(fmt::format("another Zanu Local operation already owns ~/.zanu — {} was not run", verb));
  }
  // The run waits for the script for up to its limit: on the blocking pool, not on a command task.
  const auto limit = verb == "status" ? std::chrono::seconds(30) : std::chrono::seconds(180);
  // The lambda captures copies, so the task depends on nothing in this frame.
  auto ran = runtime::run_blocking([script, args, limit] { return run_ctl_script(script, args, limit); });
  // The outer result tells whether the task itself ran; the inner one, returned below, is that of
  // the script.
  if (!ran) return std::unexpected(fmt::format("zanu-ctl task failed: {}", ran.error().what.value_or("the task ended")));
  return std::move(*ran);
}

}  // namespace halm::zanu
