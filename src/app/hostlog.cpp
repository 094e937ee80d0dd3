/*
 * Formats, redacts and appends the lines of the host log, and turns uncaught exceptions and fatal
 * signals into a last line plus a backtrace. A normal message goes from line() through
 * write_line() and redact_message() to stderr and then to the file, which append_to_file() rotates
 * once it has grown past its limit. The crash side shares fixed global storage filled by
 * capture_frames(); the signal handler works with that and a stack buffer in place of the
 * allocating path. install_panic_hook() has to run beforehand, since it prepares the file path,
 * the symboliser and the source root that a crash reads.
 */
#include "app/hostlog.h"

// The compiler's libbacktrace (its header sits in g++'s own include folder;
// another compiler builds without it, and panics then locate nothing).
#if defined(HALM_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#include <backtrace.h>
#define HALM_SYMBOLISE 1
#else
// With 0, capture_frames() records nothing, so a panic line ends in "(location unknown)" and no
// backtrace follows.
#define HALM_SYMBOLISE 0
#endif

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/os_io.h"
#include "common/text.h"
#include "common/threads.h"

namespace halm::hostlog {
namespace fs = std::filesystem;

namespace {

// ---- stepping through text that may hold invalid bytes: text::decode_char reads
// each ill-formed sequence as one U+FFFD unit, which is neither white space nor
// a control, so it never ends a path token nor gets escaped.

struct Cp {
  char32_t cp;
  std::size_t len;
};

// Measures the character by how far decode_char moved a copy of the index; callers step by that
// length and so stay on character boundaries.
Cp decode_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  const char32_t c = text::decode_char(s, j);
  return {c, j - i};
}

bool is_ws(char32_t c) { return text::is_white_space(c); }

// Closing quotes and brackets end a path, so in ("/a/b/c") the token is /a/b/c and the quote after
// it stays in the text.
bool ends_token(char32_t c) {
  if (is_ws(c)) return true;
  switch (c) {
    case '"': case '\'': case ')': case ',': case ';': case '>': case ']': case '`': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// An opening bracket or '=' lets a path begin, as in path=/a/b. A colon is not listed, so the
// slashes after a URL's scheme do not start a token.
bool starts_token_after(char32_t c) {
  if (is_ws(c)) return true;
  switch (c) {
    case '"': case '\'': case '(': case ',': case '=': case '[': case '`': case '{':
      return true;
    default:
      return false;
  }
}

// End (exclusive) of the path token that starts at `from`.
std::size_t token_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    auto c = decode_at(s, i);
    if (ends_token(c.cp)) break;
    i += c.len;
  }
  return i;
}

// Gives the whole text when there is no slash, and an empty view when the slash comes last.
std::string_view last_piece(std::string_view s) {
  auto k = s.rfind('/');
  return k == std::string_view::npos ? s : s.substr(k + 1);
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

// ---- timestamp into a fixed buffer, usable from a signal handler.
constexpr std::size_t kStampLen = 24;

// Fills exactly kStampLen bytes and adds no terminating NUL, so callers have to carry the length.
// Plain arithmetic is used because the C library's calendar functions are not among the calls a
// signal handler may make.
void stamp_into(std::int64_t secs, std::uint32_t nanos, char* out) {
  if (secs < 0) { secs = 0; nanos = 0; }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  int hh = static_cast<int>(rem / 3600), mi = static_cast<int>(rem % 3600 / 60), ss = static_cast<int>(rem % 60);
  std::int64_t year = 1970;
  auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  // Takes whole years off the day count, then whole months; the rest is the zero-based day. Day 59
  // loses 31 for January and 28 for February 1970, leaving month 2 and day 0, printed as 03-01.
  while (days >= (leap(year) ? 366 : 365)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  static constexpr int kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (month < 11) {
    int len = kMonth[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < len) break;
    days -= len;
    ++month;
  }
  // Rounds down, so 999,999,999 ns gives 999 and the field keeps its three digits.
  int ms = static_cast<int>(nanos / 1'000'000);
  auto put = [](char* p, std::int64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) { p[k] = static_cast<char>('0' + v % 10); v /= 10; }
  };
  // Years past 9999 would need a wider field; the clock will not get there.
  put(out, year, 4);
  out[4] = '-';
  put(out + 5, month + 1, 2);
  out[7] = '-';
  put(out + 8, days + 1, 2);
  out[10] = 'T';
  put(out + 11, hh, 2);
  out[13] = ':';
  put(out + 14, mi, 2);
  out[16] = ':';
  put(out + 17, ss, 2);
  out[19] = '.';
  put(out + 20, ms, 3);
  out[23] = 'Z';
}

// Also used from the signal handler: os_io::write_all is only write(2) and errno.
void write_all(int fd, const char* p, std::size_t n) { os_io::write_all(fd, std::string_view(p, n)); }

// Held over the write, the size check and the renames together, so two threads of this process
// cannot both rotate the same full file.
std::mutex& hostlog_lock() {
  static auto* m = new std::mutex;  // never destroyed: detached threads log after main returns
  return *m;
}

// Three states: no value lets the environment decide, an empty path means no file, and another
// path is the log file itself.
struct Override {
  std::mutex m;
  std::optional<fs::path> path;
};
Override& override_cell() {
  static auto* o = new Override;
  return *o;
}

// Where the next line goes: empty when there is no file.
std::optional<fs::path> current_log_path() {
  auto& o = override_cell();
  {
    std::lock_guard g(o.m);
    if (o.path) {
      if (o.path->empty()) return std::nullopt;
      return *o.path;
    }
  }
  return log_path();
}

void append_to_file(const fs::path& path, std::string_view text) {
  std::lock_guard g(hostlog_lock());
  // The folder comes first, because O_CREAT makes the file but not its parents.
  platform_dirs::create_private_dirs(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The line is dropped for the file here; write_line() has already put it on stderr.
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  struct stat st {};
  bool have_size = ::fstat(fd, &st) == 0;
  ::close(fd);
  // Checked after the write, so a line is not split between two files, and the live file may pass
  // kRotateBytes by its last line.
  if (!have_size || static_cast<std::uintmax_t>(st.st_size) <= kRotateBytes) return;
  std::error_code ec;
  // Oldest first: .2 replaces .3, then .1 replaces .2, then the live file becomes .1. The other
  // way round, a newer file would overwrite an older one before that had moved. A missing file
  // just sets ec, which is ignored, and the next append creates a fresh log.
  fs::rename(rotated_path(path, 2), rotated_path(path, 3), ec);
  fs::rename(rotated_path(path, 1), rotated_path(path, 2), ec);
  fs::rename(path, rotated_path(path, 1), ec);
}

}  // namespace

// ---------------------------------------------------------------- formatting

std::string format_timestamp(std::int64_t secs, std::uint32_t nanos) {
  char buf[kStampLen];
  stamp_into(secs, nanos, buf);
  return std::string(buf, kStampLen);
}

// Scans once, with start telling whether a path may begin at the current byte. "see /a/b/c.txt"
// becomes "see …/c.txt", as its token holds three slashes; "/tmp" holds one and stays.
std::string redact_paths(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    if (start && text[i] == '/') {
      std::size_t end = token_end(text, i);
      auto tok = text.substr(i, end - i);
      auto slashes = std::count(tok.begin(), tok.end(), '/');
      // A token that already holds the ellipsis counts as shortened and is left as it stands.
      if (slashes >= 2 && tok.find(kEllipsis) == std::string_view::npos) {
        out += kEllipsis;
        out += '/';
        out += last_piece(tok);
        i = end;
      } else {
        out += '/';
        ++i;
      }
      start = false;
      continue;
    }
    auto c = decode_at(text, i);
    out.append(text.substr(i, c.len));
    start = starts_token_after(c.cp);
    i += c.len;
  }
  return out;
}

// Replaces home and the path behind it, keeping the last name: with home /home/u,
// "/home/u/a/b.txt" becomes "~/…/b.txt", "/home/u/" becomes "~/" and the bare folder "~".
std::string redact_home(std::string_view text, std::string_view home) {
  // An empty home would be found at the current position again and again and could keep the loop
  // from moving on.
  if (home.empty() || text.find(home) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto k = text.find(home, pos);
    if (k == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, k - pos));
    std::size_t after = k + home.size();
    std::size_t end = token_end(text, after);
    auto rest = text.substr(after, end - after);
    if (rest.empty()) {
      out += '~';
    } else if (rest == "/") {
      out += "~/";
    } else {
      out += "~/";
      out += kEllipsis;
      out += '/';
      out += last_piece(rest);
    }
    // Goes on behind the whole token, so the same path is not searched a second time.
    pos = end;
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode_at(text, i);
    bool control = ((c.cp < 0x20 && c.cp != '\t') || c.cp == 0x7F || (c.cp >= 0x80 && c.cp <= 0x9F) ||
                               c.cp == 0x2028 || c.cp == 0x2029);
    if (!control) {
      out.append(text.substr(i, c.len));
    } else if (c.cp == '\n') {
      out += "\\n";
    } else if (c.cp == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.cp));
    }
    i += c.len;
  }
  return out;
}

namespace {
// The home folder as the log shortens it: only a "/..." form of two bytes or more.
std::optional<std::string> redaction_home() {
  auto home = platform_dirs::home_dir(platform_dirs::process_env(), platform_dirs::user_profile_dir());
  if (!home) return std::nullopt;
  auto home_text = text::lossy_utf8(home->native());
  // A home of "/" would match each slash in a message and a relative one could match ordinary
  // words, so both switch home shortening off.
  if (home_text.size() < 2 || home_text[0] != '/') return std::nullopt;
  return home_text;
}
}  // namespace

// The order matters. Home goes first, because redact_paths() would already have cut the path to
// "…/name" and the "~" form would be lost. Escaping goes last, because a raw line break ends a
// path token: escaped beforehand, /a/b and /c/d on two lines would become one token and the name b
// would vanish.
std::string redact_message(std::string_view message) {
  std::string redacted;
  if (auto home = redaction_home()) redacted = redact_paths(redact_home(message, *home));
  else redacted = redact_paths(message);
  return escape_controls(redacted);
}

std::string elide_path(const fs::path& p) {
  auto name = p.filename();
  // "a/b/" has the final component "b", like "a/b".
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();
  // The root and paths ending in "." or ".." have no name to show and give the bare ellipsis.
  if (name.empty() || name == "." || name == "..") return std::string(kEllipsis);
  return std::string(kEllipsis) + "/" + text::lossy_utf8(name.native());
}

// Hashes the path's bytes as written, without normalising, so "a/b" and "a/b/" go in as different
// texts.
std::string path_id(const fs::path& p) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : p.native()) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  // XORs the upper and lower halves. With no bytes hashed, cbf29ce4 and 84222325 give 4fd0bfc1.
  auto folded = static_cast<std::uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFULL));
  return fmt::format("{:08x}", folded);
}

// Appends to the name as text; replace_extension() would drop the ".log".
fs::path rotated_path(const fs::path& log, unsigned n) {
  fs::path out = log;
  out += "." + std::to_string(n);
  return out;
}

// ---------------------------------------------------------------- profile and paths

std::string app_dir_name(const platform_dirs::EnvReader& env) {
  auto raw = env("HALM_APP_DIR");
  if (!raw || !text::validate_utf8(*raw)) return std::string(kDefaultAppDir);
  auto t = text::trim(*raw);
  // These names would leave the parent folder or split into several parts. The length 4 makes the
  // NUL one of the characters searched for; a view of the plain literal would end before it.
  if (t.empty() || t == "." || t == ".." || t.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::string(kDefaultAppDir);
  return std::string(t);
}

std::string app_dir_name() { return app_dir_name(platform_dirs::process_env()); }

bool is_custom_profile(const platform_dirs::EnvReader& env) { return app_dir_name(env) != kDefaultAppDir; }
bool is_custom_profile() { return is_custom_profile(platform_dirs::process_env()); }

// app_dir_name() never returns a name with a slash, so the file stays exactly three levels below
// the state folder.
std::optional<fs::path> log_path(const platform_dirs::EnvReader& env) {
  fs::path base;
  if (auto s = env("XDG_STATE_HOME")) base = *s;
  else if (auto h = env("HOME")) base = fs::path(*h) / ".local" / "state";
  else return std::nullopt;
  return base / app_dir_name(env) / "logs" / "halm.log";
}

// install_panic_hook() copies the path in force when it runs, so an override set later reaches
// write_line() but not the signal handler.
void set_log_path_override(std::optional<fs::path> path) {
  auto& o = override_cell();
  std::lock_guard g(o.m);
  o.path = std::move(path);
}

// ---------------------------------------------------------------- writing

void write_line(std::string_view message) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::string out = format_timestamp(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
  out += " pid=";
  out += std::to_string(::getpid());
  out += ' ';
  // Only the message is redacted. Its line breaks come back escaped, so the '\n' added below is
  // the single one in the line.
  out += redact_message(message);
  out += '\n';
  // stderr comes before the file, so the line is still seen when there is no log path or its
  // folder cannot be made.
  write_all(STDERR_FILENO, out.data(), out.size());
  auto path = current_log_path();
  if (!path) return;
  append_to_file(*path, out);
}

void line(std::string_view message) {
  try {
    write_line(message);
  } catch (...) {
    // Out of memory while formatting; a log line is never worth a crash.
  }
}

// ---------------------------------------------------------------- panic

std::string panic_payload_text(const std::exception_ptr& payload) {
  // on_terminate() passes a null pointer when terminate was called with no exception in flight.
  if (!payload) return "<non-string panic payload>";
  // Rethrowing is how the standard lets code look inside an exception_ptr. The text is copied into
  // the result, as the exception object need not outlive its handlers; an unlisted type falls
  // through to the last return.
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("<non-string panic payload>");
  } catch (...) {
  }
  return "<non-string panic payload>";
}

// Each CR and each LF gives its own mark, so "a\r\nb" shows two of them.
std::string panic_line(std::string_view message, std::optional<std::string_view> location) {
  std::string msg;
  msg.reserve(message.size());
  for (char c : message) {
    if (c == '\r' || c == '\n') msg += " \xE2\x8F\x8E ";  // " ⏎ "
    else msg += c;
  }
  if (location) return "[halm:panic] " + msg + " at " + std::string(*location);
  return "[halm:panic] " + msg + " (location unknown)";
}

namespace {

// The root of the program's sources, from where this file was compiled.
std::string_view source_root() {
  // Cuts this file's relative path off the path the compiler recorded: /w/src/app/hostlog.cpp
  // gives /w/. A path that ends otherwise gives an empty root, and relative_source() then leaves
  // names whole. install_panic_hook() makes the first call, because building the string may
  // allocate and the signal handler must not.
  static const std::string root = [] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view tail = "src/app/hostlog.cpp";
    return std::string(self.ends_with(tail) ? self.substr(0, self.size() - tail.size()) : std::string_view());
  }();
  return root;
}

std::string_view relative_source(std::string_view file) {
  const auto root = source_root();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

}  // namespace

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", relative_source(where.file_name()), where.line(), where.column());
}

namespace {

// Set by the first panic and not cleared again. It gives one thread sole use of g_frames and keeps
// the SIGABRT that follows an uncaught exception from being reported a second time.
std::atomic<bool> g_panic_written{false};
std::terminate_handler g_previous_terminate = nullptr;
// The log path for the signal handler, fixed when the hook is installed: a
// crashing process cannot allocate or take locks.
char g_signal_log_path[PATH_MAX] = {0};

// Stops silently at cap, so long text is cut. Callers that add a '\n' themselves pass one less
// than the buffer size to keep room for it.
void append_cstr(char* buf, std::size_t& n, std::size_t cap, const char* s) {
  while (*s && n < cap) buf[n++] = *s++;
}

// Collects digits from the right and writes them back reversed: 42 is stored as '2', '4'. The
// do-while makes zero come out as "0".
void append_uint(char* buf, std::size_t& n, std::size_t cap, unsigned long v) {
  char digits[24];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && d < 23);
  while (d > 0 && n < cap) buf[n++] = digits[--d];
}

// The symbolised backtrace of a panic. Filled by the crashing thread alone
// (the first panic wins the flag), in fixed storage: the fault path cannot
// allocate. The texts point into the symboliser's own mapped data.
struct Frame {
  std::uintptr_t pc = 0;
  const char* file = nullptr;
  int line = 0;
  const char* function = nullptr;
};
constexpr std::size_t kMaxFrames = 64;
Frame g_frames[kMaxFrames];
std::size_t g_frame_count = 0;

#if HALM_SYMBOLISE
backtrace_state* g_backtrace = nullptr;

int on_frame(void*, std::uintptr_t pc, const char* file, int line, const char* function) {
  // A non-zero return ends libbacktrace's walk, so callers further out than the 64th frame are
  // dropped.
  if (g_frame_count >= kMaxFrames) return 1;
  g_frames[g_frame_count++] = Frame{pc, file, line, function};
  return 0;
}
void on_backtrace_error(void*, const char*, int) {}
#endif

void capture_frames() {
  g_frame_count = 0;
#if HALM_SYMBOLISE
  // Skips no frames, so the hook's own functions are recorded too; is_handler_frame() sorts them
  // out later.
  if (g_backtrace) backtrace_full(g_backtrace, 0, on_frame, on_backtrace_error, nullptr);
#endif
}

// Searches within the name because the symboliser may give it mangled, with more text around it.
// Renaming one of these functions means changing this list as well.
bool is_handler_frame(const Frame& f) {
  return f.function && (std::strstr(f.function, "on_terminate") || std::strstr(f.function, "on_fatal_signal") ||
                        std::strstr(f.function, "capture_frames"));
}

// The panic's place: past the hook's own frames, the first frame in the
// program's sources, else the first with any source line; nullptr when the
// backtrace names none.
const Frame* panic_frame() {
  // Starts behind the last handler frame, not the first: with capture_frames at 0 and on_terminate
  // at 1, start becomes 2.
  std::size_t start = 0;
  for (std::size_t i = 0; i < g_frame_count; ++i)
    if (is_handler_frame(g_frames[i])) start = i + 1;
  const auto root = source_root();
  const Frame* any = nullptr;
  for (std::size_t i = start; i < g_frame_count; ++i) {
    const Frame& f = g_frames[i];
    if (!f.file || f.line <= 0) continue;
    if (!root.empty() && std::strncmp(f.file, root.data(), root.size()) == 0) return &f;
    // Kept as the fallback but not returned yet, because after a throw the library's frames come
    // before those of the program.
    if (!any) any = &f;
  }
  return any;
}

// "src/app/x.cpp:42" into buf, without allocating.
void append_frame_location(char* buf, std::size_t& n, std::size_t cap, const Frame& f) {
  const std::string_view file = relative_source(f.file);
  for (char c : file)
    if (n < cap) buf[n++] = c;
  append_cstr(buf, n, cap, ":");
  append_uint(buf, n, cap, static_cast<unsigned long>(f.line));
}

// The rest of the report after the panic line, as the default hook would give
// it: the frames, one a line, on stderr.
void write_backtrace_report(bool may_allocate) {
  // The signal handler passes may_allocate as false; dladdr() and the demangler are then left out
  // and names stay as the symboliser gave them.
  if (g_frame_count == 0) return;
  write_all(STDERR_FILENO, "stack backtrace:\n", 17);
  for (std::size_t i = 0; i < g_frame_count; ++i) {
    const Frame& f = g_frames[i];
    // The printed number is the array index, so with handler frames left out the list can start
    // above 0.
    if (is_handler_frame(f)) continue;
    char buf[768];
    std::size_t n = 0;
    append_cstr(buf, n, sizeof buf - 1, "  ");
    append_uint(buf, n, sizeof buf - 1, i);
    append_cstr(buf, n, sizeof buf - 1, ": ");
    const char* name = f.function;
    // Frames of libraries without debug information: their exported name.
    Dl_info info{};
    if (!name && may_allocate && ::dladdr(reinterpret_cast<void*>(f.pc), &info) && info.dli_sname) name = info.dli_sname;
    if (!name) name = "<unknown>";
    char* demangled = nullptr;
    if (may_allocate && name[0] == '_' && name[1] == 'Z') {
      int status = 0;
      demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      if (status == 0 && demangled) name = demangled;
    }
    append_cstr(buf, n, sizeof buf - 1, name);
    // Freed after the copy into buf, because name may point into it; free() accepts the null of a
    // frame that was not demangled.
    std::free(demangled);
    if (f.file && f.line > 0) {
      append_cstr(buf, n, sizeof buf - 1, " at ");
      append_frame_location(buf, n, sizeof buf - 1, f);
    }
    buf[n++] = '\n';
    write_all(STDERR_FILENO, buf, n);
  }
}

void on_terminate() {
  if (!g_panic_written.exchange(true)) {
    capture_frames();
    // write_line() can throw, and an exception must not leave a terminate handler. The backtrace
    // is still written after a failed line.
    try {
      std::optional<std::string> where;
      if (const Frame* f = panic_frame()) {
        char buf[512];
        std::size_t n = 0;
        append_frame_location(buf, n, sizeof buf, *f);
        where.emplace(buf, n);
      }
      write_line(panic_line(panic_payload_text(std::current_exception()), where));
    } catch (...) {
    }
    write_backtrace_report(true);
  }
  if (g_previous_terminate) g_previous_terminate();
  // Reached without a previous handler, or if that one returned. The SIGABRT enters
  // on_fatal_signal(), which finds the flag set and ends the process by that signal.
  std::abort();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Builds its line in a stack buffer, without redact_message() or rotation, which allocate. The
// raise() at the end stays pending while the signal is blocked in its own handler and takes effect
// on return.
void on_fatal_signal(int sig) {
  if (!g_panic_written.exchange(true)) {
    capture_frames();
    char buf[1024];
    std::size_t n = 0;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    stamp_into(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec), buf);
    n = kStampLen;
    const std::size_t cap = sizeof buf - 1;
    append_cstr(buf, n, cap, " pid=");
    append_uint(buf, n, cap, static_cast<unsigned long>(::getpid()));
    append_cstr(buf, n, cap, " [halm:panic] fatal signal ");
    append_cstr(buf, n, cap, signal_name(sig));
    if (const Frame* f = panic_frame()) {
      append_cstr(buf, n, cap, " at ");
      append_frame_location(buf, n, cap, *f);
    } else {
      append_cstr(buf, n, cap, " (location unknown)");
    }
    buf[n++] = '\n';
    write_all(STDERR_FILENO, buf, n);
    // Empty when no log file was in force at installation or its path did not fit the buffer.
    if (g_signal_log_path[0] != 0) {
      int fd = ::open(g_signal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        write_all(fd, buf, n);
        ::close(fd);
      }
    }
    write_backtrace_report(false);
  }
  // Die by the same signal so the exit status tells what happened.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Strictly less, to leave room for the NUL copied along. The folder is made now, because the
    // handler opens the file but creates no folders.
    if (auto p = current_log_path(); p && p->native().size() < sizeof g_signal_log_path) {
      platform_dirs::create_private_dirs(p->parent_path());
      std::memcpy(g_signal_log_path, p->c_str(), p->native().size() + 1);
    }
#if HALM_SYMBOLISE
    // Made here, while allocating is still fine; reading it is safe in a fault.
    g_backtrace = backtrace_create_state(nullptr, 1, on_backtrace_error, nullptr);
#endif
    (void)source_root();
    // The path, the symboliser and the source root are ready before a handler that reads them is
    // put in place.
    g_previous_terminate = std::set_terminate(on_terminate);
    // A stack overflow needs its own stack to report on, with room for the
    // symboliser reading the debug information the first time.
    static std::vector<char> alt(1024 * 1024);
    // The buffer is static because the kernel goes on using its address after this function has
    // returned.
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK selects the buffer above. SA_RESETHAND restores the default action on entry, so
    // the handler does not run twice for the same signal.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  });
}

// ---------------------------------------------------------------- heartbeat

std::string heartbeat_line(std::uint64_t uptime_s) {
  return "[halm:heartbeat] alive uptime_s=" + std::to_string(uptime_s);
}

void start_heartbeat() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    spawn_named("halm-hostlog-heartbeat", [] {
      // Counts from the start of this thread on the steady clock, so setting the system time does
      // not change it. The first beat reads 0 and comes before the first sleep; the next follows
      // about 300 s later.
      auto t0 = std::chrono::steady_clock::now();
      for (;;) {
        auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
        line(heartbeat_line(static_cast<std::uint64_t>(up.count())));
        std::this_thread::sleep_for(std::chrono::seconds(300));
      }
    });
  } catch (const std::exception& e) {
    line(std::string("[halm:heartbeat] could not start the heartbeat thread: ") + e.what() +
         " \xE2\x80\x94 no beats will follow, so a later gap in this log is NOT proof of a hang");
  }
}

}  // namespace halm::hostlog
