#include "projects/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "app/bounded_child.h"
#include "common/base64.h"
#include "common/held_dir.h"
#include "common/json_writer.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/try.h"
#include "projects/io.h"
#include "projects/pandoc_confine_text.h"
#include "projects/paths.h"

namespace halm::projects {

namespace {

std::mutex g_search_mu;
std::optional<ToolSearch> g_search_override;

ToolSearch current_search() {
  std::lock_guard lk(g_search_mu);
  return g_search_override.value_or(ToolSearch{});
}

bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> env_path() {
  const char* p = std::getenv("PATH");
  if (!p) return std::nullopt;
  std::string s(p);
  if (!text::validate_utf8(s)) return std::nullopt;
  return s;
}

// A bare program name is looked up on the search path here, so the child is
// always started by absolute path and never through a shell.
std::expected<fs::path, int> program_path(const std::string& program) {
  if (!program.empty() && program[0] == '/') return fs::path(program);
  auto search = current_search();
  std::string path = search.path_override ? *search.path_override : env_path().value_or("");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (!dir.empty() && dir[0] == '/') {
      std::string cand = dir + "/" + program;
      if (is_regular(cand) && ::access(cand.c_str(), X_OK) == 0) return fs::path(cand);
    }
    i = j + 1;
  }
  return std::unexpected(ENOENT);
}

std::optional<std::string> first_line(std::string_view out) {
  if (out.empty()) return std::nullopt;
  std::string lossy = text::lossy_utf8(out);
  std::string_view s = lossy;
  std::size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    len = std::min(len, s.size() - i);
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (text::is_white_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Runs "<tool> --version"; the standard output when it exits with 0.
std::optional<std::string> version_output(std::string_view tool) {
  auto prog = program_path(find_tool_on_path(tool));
  if (!prog) return std::nullopt;
  bounded_child::Spec spec;
  spec.program = *prog;
  spec.args = {"--version"};
  spec.timeout = std::chrono::seconds(30);
  auto r = bounded_child::run_child(spec);
  if (!r || r->timed_out || r->term_signal != 0 || r->exit_code != 0) return std::nullopt;
  return r->out;
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// A new file "<dir>/<prefix>XXXXXX<suffix>" created exclusively; its name and
// the open descriptor, which the caller closes.
std::expected<std::pair<std::string, int>, int> make_temp(const std::string& prefix, const std::string& suffix) {
  std::string tmpl = temp_dir() + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return std::unexpected(errno);
  return std::pair<std::string, int>(std::string(buf.data()), fd);
}

struct RemoveOnExit {
  std::vector<std::string> paths;
  ~RemoveOnExit() {
    for (const auto& p : paths) ::unlink(p.c_str());
  }
};

// Copies everything from `from` to `to`; 0 or the failing call's errno.
int copy_all(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int e = os_io::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); e != 0) return e;
  }
}

constexpr std::array<std::string_view, 13> kReaders = {"commonmark", "docx", "epub",  "gfm", "html",
                                                       "latex",      "markdown", "mediawiki", "odt", "org",
                                                       "rst",        "rtf",  "textile"};
constexpr std::size_t kMaxImportBytes = 52'428'800;
constexpr std::size_t kMaxImportBase64 = 69'905'067;

// ---- the options pandoc_run passes on
const std::set<std::string, std::less<>> kFlagOptions = {
    "--standalone", "--toc",         "--table-of-contents", "--number-sections", "--citeproc",   "--section-divs",
    "--ascii",      "--no-highlight", "--strip-comments",   "--reference-links", "--listings",   "--incremental",
    "--preserve-tabs", "--embed-resources", "--self-contained", "--file-scope", "--html-q-tags", "--list-tables",
    "--mathml",     "--mathjax",      "--katex"};
const std::set<std::string, std::less<>> kValueOptions = {
    "--from", "--read", "--to", "--write", "--metadata", "--variable", "--toc-depth", "--wrap", "--columns", "--eol",
    "--shift-heading-level-by", "--top-level-division", "--number-offset", "--tab-stop", "--markdown-headings",
    "--reference-location", "--email-obfuscation", "--id-prefix", "--title-prefix", "--slide-level",
    "--track-changes", "--dpi", "--split-level", "--ipynb-output", "--indented-code-classes",
    "--default-image-extension", "--highlight-style", "--pdf-engine"};
const std::set<std::string, std::less<>> kPathOptions = {
    "--reference-doc", "--bibliography", "--csl", "--css", "--epub-cover-image", "--metadata-file",
    "--citation-abbreviations", "--template", "--include-in-header", "--include-before-body",
    "--include-after-body", "--syntax-definition", "--abbreviations", "--epub-metadata"};
// Engines are named, never given as a path: the engine runs outside pandoc's sandbox.
const std::set<std::string, std::less<>> kPdfEngines = {"xelatex", "pdflatex", "lualatex", "tectonic", "latexmk",
                                                        "context", "typst",    "wkhtmltopdf", "weasyprint"};

std::string long_form(std::string_view short_opt) {
  static const std::pair<std::string_view, std::string_view> map[] = {
      {"-s", "--standalone"}, {"-N", "--number-sections"}, {"-C", "--citeproc"}, {"-i", "--incremental"},
      {"-f", "--from"},       {"-r", "--read"},            {"-t", "--to"},       {"-w", "--write"},
      {"-M", "--metadata"},   {"-V", "--variable"},        {"-c", "--css"},      {"-H", "--include-in-header"},
      {"-B", "--include-before-body"}, {"-A", "--include-after-body"}};
  for (const auto& [s, l] : map)
    if (s == short_opt) return std::string(l);
  return {};
}

const std::set<std::string, std::less<>> kFormatOptions = {"--from", "--read", "--to", "--write"};

bool format_name(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '+';
  });
}

// Metadata and variables pandoc reads as files or fetches as URLs; citeproc,
// which reads the bibliography, the style and the abbreviations, runs outside
// the sandbox. They are confined like the options of the same names.
const std::set<std::string, std::less<>> kPathFields = {"bibliography", "csl", "citation-abbreviations", "css"};
// Raw text pasted into the output's header or body: under a TeX engine it can
// read any file and run commands.
const std::set<std::string, std::less<>> kRawFields = {"header-includes", "include-before", "include-after"};

// "scheme:" before any "/": pandoc fetches such a value instead of reading a file.
bool has_url_scheme(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0 || v.substr(0, colon).find('/') != std::string_view::npos)
    return false;
  return std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

bool plain_word(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Writers that pack pandoc's own data files (the reference document, styles,
// the container skeleton) into their output. pandoc 2.17's --sandbox cannot
// read those files where the distribution installs them, so these run
// without it and are confined instead by the option allow-list, a private
// working folder, pandoc's own data folder, no network and a first filter that
// drops the files a document names outside its project.
const std::set<std::string, std::less<>> kPackagingWriters = {"docx", "epub", "epub2", "epub3", "odt", "pptx"};

// The writer pandoc picks: the last --to/--write, else the output's extension.
std::string writer_name(const std::vector<std::string>& vetted, const fs::path& output) {
  std::string writer;
  for (const auto& a : vetted)
    for (std::string_view opt : {"--to=", "--write="})
      if (a.starts_with(opt)) writer = a.substr(opt.size());
  if (writer.empty()) {
    writer = output.extension().string();
    if (!writer.empty()) writer.erase(0, 1);
    std::transform(writer.begin(), writer.end(), writer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return writer;
  }
  const auto cut = writer.find_first_of("+-", 1);  // extensions: "docx+styles"
  return writer.substr(0, cut);
}

// pandoc's own data folder, beside the program ("<prefix>/share/pandoc/data"
// for "<prefix>/bin/pandoc"); none when pandoc carries its data inside.
std::optional<fs::path> pandoc_data_dir(const fs::path& program) {
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  const fs::path data = real.parent_path().parent_path() / "share" / "pandoc" / "data";
  if (fs::is_directory(data, ec)) return data;
  return std::nullopt;
}

// A new folder only this user can enter, removed with everything in it.
struct PrivateFolder {
  fs::path path;
  static std::expected<PrivateFolder, int> make(const std::string& prefix) {
    std::string tmpl = temp_dir() + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return std::unexpected(errno);
    return PrivateFolder{fs::path(buf.data())};
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder(PrivateFolder&& o) noexcept : path(std::exchange(o.path, {})) {}
  ~PrivateFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }

 private:
  explicit PrivateFolder(fs::path p) : path(std::move(p)) {}
};

// The environment of an unsandboxed writer: pandoc fetches every URL through
// the proxy in http_proxy, and a closed loopback port makes each fetch fail at
// once; the confining filter reads the project folder from it.
std::vector<std::string> confined_env(std::vector<std::string> env, const fs::path& project) {
  static constexpr std::string_view kReplaced[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                   "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY",
                                                   "HALM_PANDOC_PROJECT"};
  std::erase_if(env, [](const std::string& kv) {
    return std::any_of(std::begin(kReplaced), std::end(kReplaced), [&](std::string_view name) {
      return kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=';
    });
  });
  env.push_back("http_proxy=http://127.0.0.1:9");
  env.push_back("https_proxy=http://127.0.0.1:9");
  env.push_back("HALM_PANDOC_PROJECT=" + project.native());
  return env;
}

}  // namespace

void set_tool_search_for_tests(std::optional<ToolSearch> search) {
  std::lock_guard lk(g_search_mu);
  g_search_override = std::move(search);
}

std::string find_tool_on_path(std::string_view name) {
  for (const auto& dir : current_search().dirs) {
    std::string cand = dir + "/" + std::string(name);
    if (is_regular(cand)) return cand;
  }
  return std::string(name);
}

std::string extended_tool_path() {
  return "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:" + env_path().value_or("");
}

ToolStatus tool_status(std::string_view tool) {
  ToolStatus s;
  auto out = version_output(tool);
  if (!out) return s;
  s.available = true;
  if (auto line = first_line(*out)) {
    auto w = words(*line);
    if (w.size() >= 2) s.version = w[1];
  }
  return s;
}

LatexStatus latex_status() {
  for (std::string_view engine : {"xelatex", "pdflatex", "lualatex"}) {
    auto out = version_output(engine);
    if (!out) continue;
    LatexStatus s;
    s.available = true;
    s.engine = std::string(engine);
    if (auto line = first_line(*out)) s.version = std::string(text::trim(*line));
    return s;
  }
  return {};
}

std::string tool_status_json(const ToolStatus& s) {
  return wire::json_object([&](wire::ObjectWriter& o) { o.field("available", s.available).field("version", s.version); });
}

std::string latex_status_json(const LatexStatus& s) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    o.field("available", s.available).field("engine", s.engine).field("version", s.version);
  });
}

std::string import_suffix(std::string_view ext) {
  std::string out;
  for (char c : ext) {
    if (out.size() == 8) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::expected<std::string, std::string> pandoc_import(std::string_view bytes, std::string_view ext,
                                                      const std::optional<std::string>& reader) {
  std::string suffix = import_suffix(ext);
  RemoveOnExit cleanup;
  auto in_file = make_temp("halm-import-src-", suffix.empty() ? "" : "." + suffix);
  if (!in_file) return std::unexpected("create temp input: " + os_io::os_error_text(in_file.error()));
  std::string input = in_file->first;
  cleanup.paths.push_back(input);
  // Written through the descriptor of the exclusive creation: the shared
  // temporary folder never sees a second, guessable name.
  int werr = os_io::write_all(in_file->second, bytes);
  ::close(in_file->second);
  if (werr != 0) return std::unexpected("write temp input: " + os_io::os_error_text(werr));
  auto out_file = make_temp("halm-import-out-", ".md");
  if (!out_file) return std::unexpected("create temp output: " + os_io::os_error_text(out_file.error()));
  ::close(out_file->second);
  std::string output = out_file->first;
  cleanup.paths.push_back(output);

  auto prog = program_path(find_tool_on_path("pandoc"));
  if (!prog) return std::unexpected("spawn pandoc: " + os_io::os_error_text(prog.error()));
  bounded_child::Spec spec;
  spec.program = *prog;
  spec.args = {"--to=gfm", "--wrap=none", "--sandbox"};
  if (reader) spec.args.push_back("--from=" + *reader);
  spec.args.insert(spec.args.end(), {"-o", output, "--", input});
  auto limit = bounded_child::env_timeout_secs("HALM_PANDOC_TIMEOUT_SECS", std::chrono::seconds(60));
  spec.timeout = limit;
  spec.poll = std::chrono::milliseconds(25);
  auto r = bounded_child::run_child(spec);
  if (!r) {
    const bool waiting = r.error().step == bounded_child::RunError::Step::Wait;
    return std::unexpected((waiting ? "wait pandoc: " : "spawn pandoc: ") + r.error().os_text());
  }
  if (r->timed_out)
    return std::unexpected(
        fmt::format("pandoc timed out after {}s \xE2\x80\x94 the document may be malformed", limit.count()));
  if (r->term_signal != 0 || r->exit_code != 0) {
    std::string err = text::validate_utf8(r->err) ? std::string(text::trim(r->err)) : std::string();
    int code = r->term_signal != 0 ? 128 + r->term_signal : r->exit_code;
    return std::unexpected(fmt::format("pandoc failed (exit {}): {}", code, err));
  }
  auto md = os_io::read_file_text(output);
  if (!md) return std::unexpected("read pandoc output: " + md.error());
  return md;
}

std::expected<std::string, std::string> pandoc_import_bytes(std::string_view content_base64, std::string_view ext,
                                                            const std::optional<std::string>& from_format) {
  if (content_base64.size() > kMaxImportBase64)
    return std::unexpected(fmt::format("file too large to import (max {}MB)", 50));
  auto bytes = base64::decode(content_base64);
  if (!bytes) return std::unexpected("decode base64: " + bytes.error());
  if (bytes->size() > kMaxImportBytes) return std::unexpected(fmt::format("file too large to import (max {}MB)", 50));
  std::optional<std::string> reader;
  if (from_format && !from_format->empty()) {
    if (std::find(kReaders.begin(), kReaders.end(), *from_format) == kReaders.end())
      return std::unexpected(fmt::format("unsupported import reader: {}", *from_format));
    reader = *from_format;
  }
  // The conversion blocks for up to the time limit: it runs on the blocking pool.
  auto data = std::make_shared<std::string>(std::move(*bytes));
  auto r = runtime::run_blocking([data, ext_copy = std::string(ext), reader] { return pandoc_import(*data, ext_copy, reader); });
  if (!r) return std::unexpected(fmt::format("import task failed: {}", r.error().what.value_or("unknown failure")));
  return std::move(*r);
}

std::expected<std::vector<std::string>, std::string> vet_pandoc_args(const fs::path& root,
                                                                    const std::vector<std::string>& args) {
  std::vector<std::string> out;
  auto refuse = [](std::string_view a) { return std::unexpected(fmt::format("pandoc option not allowed: {}", a)); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string name;
    std::optional<std::string> value;
    if (a.starts_with("--")) {
      auto eq = a.find('=');
      name = a.substr(0, eq);
      if (eq != std::string::npos) value = a.substr(eq + 1);
    } else if (a.size() >= 2 && a[0] == '-') {
      name = long_form(a.substr(0, 2));
      if (name.empty()) return refuse(a);
      if (a.size() > 2) value = a.substr(2);
    } else {
      return refuse(a);  // extra inputs would be read from anywhere
    }
    bool flag = kFlagOptions.contains(name);
    bool plain = kValueOptions.contains(name);
    bool path = kPathOptions.contains(name);
    if (!flag && !plain && !path) return refuse(a);
    if (flag) {
      if (value) return refuse(a);
      out.push_back(name);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return refuse(a);
      value = args[++i];
    }
    if (name == "--pdf-engine" && !kPdfEngines.contains(*value)) return refuse(a);
    if (name == "--highlight-style" && !plain_word(*value)) return refuse(a);
    // A reader or writer given as a file is a Lua script that pandoc runs
    // outside its sandbox: only format names (with +/- extensions) pass.
    if (kFormatOptions.contains(name) && !format_name(*value)) return refuse(a);
    if (path) {
      auto p = HALM_TRY(resolve_in_project(root, *value));
      value = p.native();
    }
    if (name == "--metadata" || name == "--variable") {
      // pandoc takes the key up to the first ':' or '='.
      const auto cut = value->find_first_of(":=");
      const std::string key = value->substr(0, cut);
      if (kRawFields.contains(key)) return refuse(name + "=" + *value);
      if (kPathFields.contains(key)) {
        const std::string file = cut == std::string::npos ? std::string() : value->substr(cut + 1);
        if (file.empty() || has_url_scheme(file)) return refuse(name + "=" + *value);
        auto p = HALM_TRY(resolve_in_project(root, file));
        value = key + (*value)[cut] + p.native();
      }
    }
    out.push_back(name + "=" + *value);
  }
  return out;
}

std::expected<std::string, std::string> pandoc_run(std::string_view folder, std::string_view input_rel,
                                                   std::string_view output_rel,
                                                   const std::vector<std::string>& pandoc_args) {
  auto root = HALM_TRY(check_project_folder(folder));
  auto input = HALM_TRY(resolve_in_project(root, input_rel));
  (void)HALM_TRY(resolve_in_project(root, output_rel));
  auto extra = HALM_TRY(vet_pandoc_args(root, pandoc_args));
  // pandoc reads its input by name: it is handed a private copy of the file
  // opened beneath the project, so a link flipped in since the check above
  // cannot hand it a file from outside.
  auto in_at = hold_in_project(root, input_rel, Access::read);
  if (!in_at) return std::unexpected(fmt::format("input not found: {}", input.native()));
  auto source = held_dir::open_regular(in_at->dir.fd.get(), in_at->name);
  if (!source) return std::unexpected(fmt::format("input not found: {}", input.native()));
  RemoveOnExit cleanup;
  // The copy keeps the extension pandoc tells the input's format by.
  std::string suffix = input.extension().native();
  if (suffix.size() > 32 || !std::all_of(suffix.begin() + (suffix.empty() ? 0 : 1), suffix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      }))
    suffix.clear();
  auto copy = make_temp("halm-run-in-", suffix);
  if (!copy) return std::unexpected("create temp input: " + os_io::os_error_text(copy.error()));
  cleanup.paths.push_back(copy->first);
  held_dir::Fd copy_fd(copy->second);
  if (int e = copy_all(source->get(), copy_fd.get()); e != 0)
    return std::unexpected("copy input: " + os_io::os_error_text(e));
  copy_fd = held_dir::Fd();
  struct stat st {};
  // The output's folder is made and held inside the project and outside any
  // .git folder; pandoc writes by name, so a link there is refused too.
  auto out = hold_in_project(root, output_rel, Access::write);
  if (!out) return std::unexpected(out.error().text("mkdir output", "dir"));
  if (::fstatat(out->dir.fd.get(), out->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("pandoc output is a link: {}", output_rel));
  const fs::path output = out->dir.real / out->name;
  auto prog = program_path(find_tool_on_path("pandoc"));
  if (!prog) return std::unexpected("spawn pandoc: " + os_io::os_error_text(prog.error()));
  bounded_child::Spec spec;
  spec.program = *prog;
  spec.args = {copy->first, "-o", output.native()};
  spec.cwd = root;
  spec.env = bounded_child::env_with("PATH", extended_tool_path());
  std::optional<PrivateFolder> work;
  if (kPackagingWriters.contains(writer_name(extra, output))) {
    auto made = PrivateFolder::make("halm-pandoc-");
    if (!made) return std::unexpected("create pandoc folder: " + os_io::os_error_text(made.error()));
    work.emplace(std::move(*made));
    spec.cwd = work->path;
    const fs::path filter = work->path / "confine.lua";
    if (auto w = atomic_write(filter, kPandocConfineFilter, WriteOptions{.secret = true}); !w)
      return std::unexpected("write pandoc filter: " + os_io::os_error_text(w.error()));
    spec.args.push_back("--resource-path=" + work->path.native());
    if (auto data = pandoc_data_dir(*prog)) spec.args.push_back("--data-dir=" + data->native());
    // First of the filters, so that what it drops is never read by a later one.
    spec.args.push_back("--lua-filter=" + filter.native());
    spec.env = confined_env(std::move(*spec.env), root);
  } else {
    spec.args.push_back("--sandbox");
  }
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.timeout = std::chrono::minutes(10);
  // Pipes, start and wait are one step here: the child runs to completion.
  auto r = bounded_child::run_child(spec);
  if (!r) return std::unexpected("spawn pandoc: " + r.error().os_text());
  if (r->timed_out) return std::unexpected("pandoc timed out after 600s");
  if (r->term_signal != 0 || r->exit_code != 0) {
    int code = r->term_signal != 0 ? 128 + r->term_signal : r->exit_code;
    return std::unexpected(
        fmt::format("pandoc failed (exit {}): {}", code, text::trim(text::lossy_utf8(r->err))));
  }
  return path_text(output);
}

}  // namespace halm::projects
