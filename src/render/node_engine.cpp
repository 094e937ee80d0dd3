/*
 * Compiles a document by starting one node child per call and talking to it over pipes in a
 * length-prefixed binary format. compile_pdf encodes the files and fonts into one byte string, run
 * feeds it to the child while draining both of its output streams, and decode_engine_output turns
 * the answer into PDF bytes or an EngineFailure. Trouble with starting the child, an exit without
 * an answer and a malformed answer are reported under the Compile stage; a well-formed failure
 * answer names its own stage. Nothing is kept between calls but the setup paths.
 */
#include "render/node_engine.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/bounded_child.h"
#include "common/os_io.h"
#include "common/record.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/try.h"
#include "pdf/worker.h"
#include "render/embedded.h"

namespace halm::render {
namespace {

// Limits what is kept of stderr for the failure message, not what is read: the reader goes on
// draining past it, so a noisy child does not stall on a full pipe.
constexpr std::size_t kStderrCap = 64 * 1024;

// Shifting the lowest byte out first gives the same bytes on any host: 258 (0x0102) is written as
// 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// For failures found on this side of the pipe; render() turns the Compile stage into a "compile"
// error that carries this text.
EngineFailure failure(std::string text) {
  return EngineFailure{EngineFailure::Stage::Compile, {std::move(text)}};
}

// The engine reports its virtual paths under its root; users see them rooted at "/".
std::string strip_root(std::string s) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    // Text between matches is copied and each match skipped, so the root followed by "/ir.json"
    // comes out as "/ir.json". The loop needs a non-empty kEngineRoot, because i advances by its
    // length.
    auto at = s.find(kEngineRoot, i);
    if (at == std::string::npos) break;
    out.append(s, i, at - i);
    i = at + kEngineRoot.size();
  }
  out.append(s, i);
  return out;
}

// The stage stays text here so that decode_engine_output can refuse a name it does not know before
// mapping it to the enum.
struct EngineAnswer {
  std::string stage;
  std::vector<std::string> messages;
};

class NodeEngine final : public TypstEngine {
 public:
  explicit NodeEngine(NodeSetup setup) : setup_(std::move(setup)) {}

  std::expected<std::string, EngineFailure> compile_pdf(const FileMap& files,
                                                        const std::vector<std::string_view>& fonts) override {
    struct stat st {};
    // lstat does not follow a final symlink, so even a dangling link at the root's path counts as
    // existing and refuses the render.
    if (::lstat(std::string(kEngineRoot).c_str(), &st) == 0)
      return std::unexpected(failure(fmt::format(
          "the typesetting engine's closed root {} exists on this machine, so documents could read from it", kEngineRoot)));
    std::string input = encode_engine_input(files, fonts);
    const std::string ran = HALM_TRY(run(input));
    return decode_engine_output(ran);
  }

 private:
  // node runs with argv only and a fixed environment, in this process's group
  // (so the parent's time-out reaches it), with pipes of its own.
  std::expected<std::string, EngineFailure> run(const std::string& input) {
    // Index 0 is the read end, 1 the write end. Close-on-exec keeps the parent's ends out of the
    // child: if node held a copy of in[1], its own standard input would never reach its end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(failure("the typesetting engine could not start: " + os_io::os_error_text(errno)));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]); ::close(in[1]);
      return std::unexpected(failure("the typesetting engine could not start: " + os_io::os_error_text(errno)));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(in[0]); ::close(in[1]); ::close(out[0]); ::close(out[1]);
      return std::unexpected(failure("the typesetting engine could not start: " + os_io::os_error_text(errno)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 makes copies without the close-on-exec flag, so these three streams survive the exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // File actions run in the order they were added. The copies to 0, 1 and 2 must come first,
    // since this step closes the pipe ends they are made from.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Ignored signals stay ignored across exec and worker_main ignores SIGPIPE, so the full
    // default set gives node ordinary signal handling; the empty mask unblocks whatever the
    // calling thread had blocked.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    const std::string root(kEngineRoot);
    // "-e" passes the driver's source as an argument, so no script file has to exist on disk. What
    // follows "--" is for the driver: the modules folder, then the virtual root.
    std::vector<std::string> args = {setup_.node.string(),
                                     "-e", std::string(embedded_file("driver.js")), "--",
                                     setup_.modules.string(), root};
    // This list replaces the parent's environment instead of adding to it. The home, cache and
    // temporary folders lie under the root that compile_pdf has just found absent, and the proxy
    // variables point clients that honour them at the local machine.
    std::vector<std::string> env = {"HOME=" + root + "/home",          "XDG_CONFIG_HOME=" + root + "/config",
                                    "XDG_CACHE_HOME=" + root + "/cache", "XDG_DATA_HOME=" + root + "/data",
                                    "TMPDIR=" + root + "/tmp",           "PATH=" + root + "/bin",
                                    "HTTP_PROXY=http://127.0.0.1:9",    "HTTPS_PROXY=http://127.0.0.1:9",
                                    "http_proxy=http://127.0.0.1:9",    "https_proxy=http://127.0.0.1:9",
                                    "NO_PROXY=",                         "LANG=C.UTF-8"};
    // These pointers lead into the strings of args and env, so neither vector may change until
    // posix_spawn has returned.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why rc goes into the
    // message below.
    int rc = ::posix_spawn(&pid, setup_.node.c_str(), &fa, &attr, argv.data(), envp.data());
    // The parent then drops its copies of the child's ends. While it held out[1] or err[1], the
    // reads below would never see the end of the stream.
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(in[1]); ::close(out[0]); ::close(err[0]);
      return std::unexpected(failure(fmt::format("the typesetting engine could not start: {}: {}",
                                                 setup_.node.string(), os_io::os_error_text(rc))));
    }
    // Writing needs its own thread: with an input larger than the pipe's buffer, this thread would
    // block here while node blocked on output nobody reads. The lambda holds input by reference,
    // so it must be joined before run returns.
    std::thread feeder = spawn_named_joinable("halm-render-in", [fd = in[1], &input] {
      // A failed write means node went away (SIGPIPE is ignored in the worker): its answer tells the rest.
      (void)os_io::write_all(fd, input);
      ::close(fd);
    });
    // Both pipes are read to their ends: node runs in this process's group, so
    // the parent's time-out ends it and whatever holds them.
    const bounded_child::StopSignal never;
    // stderr_bytes is filled by err_reader alone and read only after its join, so it needs no
    // lock.
    std::string stdout_bytes, stderr_bytes;
    std::thread err_reader = spawn_named_joinable("halm-render-err", [&, fd = err[0]] {
      bounded_child::pump(fd, never, [&](std::string_view chunk) {
        // With 65000 bytes held, the next chunk adds at most 536; later chunks are dropped.
        if (stderr_bytes.size() < kStderrCap) stderr_bytes.append(chunk.substr(0, kStderrCap - stderr_bytes.size()));
      });
    });
    bounded_child::pump(out[0], never, [&](std::string_view chunk) { stdout_bytes.append(chunk); });
    err_reader.join();
    ::close(out[0]);
    ::close(err[0]);
    feeder.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit discards even a complete answer, and a zero exit with no output is a failure
    // too. The driver therefore has to exit with 0 when it reports a status 1 answer.
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean || stdout_bytes.empty()) {
      // The cap can cut a character in half, so the bytes are made valid UTF-8 before they enter a
      // message.
      std::string said = text::lossy_utf8(std::string(text::trim(stderr_bytes)));
      // The argument that does not apply is 0: a child ended by signal 9 gives (0, 9), one that
      // exited with 1 gives (1, 0).
      std::string how = pdf::status_text(WIFEXITED(status) ? WEXITSTATUS(status) : 0,
                                         WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return std::unexpected(failure(fmt::format("the typesetting engine ended with {} without an answer{}{}", how,
                                                 said.empty() ? "" : ": ", strip_root(said))));
    }
    return stdout_bytes;
  }

  NodeSetup setup_;
};

}  // namespace

std::string encode_engine_input(const FileMap& files, const std::vector<std::string_view>& fonts) {
  // The 8 bytes are the two counts. One file "/a" of 3 bytes and one font of 5 make 8 + (8 + 2 +
  // 3) + (4 + 5) = 30, so out is allocated once.
  std::size_t size = 8;
  for (const auto& [p, b] : files) size += 8 + p.size() + b.size();
  for (auto f : fonts) size += 4 + f.size();
  std::string out;
  out.reserve(size);
  put_u32(out, static_cast<std::uint32_t>(files.size()));
  for (const auto& [p, b] : files) {
    put_u32(out, static_cast<std::uint32_t>(p.size()));
    out += p;
    put_u32(out, static_cast<std::uint32_t>(b.size()));
    out += b;
  }
  put_u32(out, static_cast<std::uint32_t>(fonts.size()));
  for (auto f : fonts) {
    put_u32(out, static_cast<std::uint32_t>(f.size()));
    out += f;
  }
  return out;
}

std::expected<std::string, EngineFailure> decode_engine_output(std::string_view out) {
  const auto broken = [](std::string_view why) {
    return std::unexpected(failure("the typesetting engine's answer is broken: " + std::string(why)));
  };
  if (out.empty()) return broken("it is empty");
  if (out[0] == 0) {
    // Nine bytes are the status byte and the eight length bytes.
    if (out.size() < 9) return broken("the PDF length is cut short");
    std::uint64_t n = 0;
    // The cast to unsigned char stops bytes from 0x80 up from sign-extending over the higher ones.
    // 2C 01 and six zero bytes give 300.
    for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(out[1 + i])) << (8 * i);
    // The length must match exactly, so trailing bytes are refused just like a cut PDF: n = 300
    // needs an answer of 309 bytes.
    if (n != out.size() - 9) return broken("the PDF length does not match its bytes");
    return std::string(out.substr(9));
  }
  if (out[0] != 1) return broken("unknown status");
  // Built on the first failure answer and reused by later calls; both fields must be present.
  static const auto kind = wire::record(wire::RecordSpec<EngineAnswer>("EngineAnswer")
                                            .required("stage", &EngineAnswer::stage, wire::text())
                                            .required("messages", &EngineAnswer::messages, wire::list(wire::text())));
  auto a = wire::read_text(kind, out.substr(1));
  if (!a) return broken(a.error());
  EngineFailure f;
  if (a->stage == "world") f.stage = EngineFailure::Stage::World;
  else if (a->stage == "compile") f.stage = EngineFailure::Stage::Compile;
  else if (a->stage == "export") f.stage = EngineFailure::Stage::Export;
  else return broken("unknown stage");
  for (auto& m : a->messages) f.messages.push_back(strip_root(std::move(m)));
  return std::unexpected(std::move(f));
}

std::unique_ptr<TypstEngine> make_node_engine(NodeSetup setup) { return std::make_unique<NodeEngine>(std::move(setup)); }

std::unique_ptr<TypstEngine> node_engine() {
  std::error_code ec;
  // The link names the running binary whatever the working directory or argv[0], so a binary at
  // /opt/x/app gets /opt/x/node_modules.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return make_node_engine(NodeSetup{HALM_NODE_PATH, exe.parent_path() / "node_modules"});
}

}  // namespace halm::render
