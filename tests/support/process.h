// Running test tools (git, sqlite3, sha256sum, ...) through a shell and reading
// what they print. Every command line is fixed test text; paths in it go
// through shell_quote.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

extern char** environ;

namespace halm::testing {

// The text as one single-quoted shell word.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Runs the command line and answers its standard output; the exit status as
// pclose reports it goes to *status when asked for.
inline std::string run_capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

// A child that reads the test's pipe as its standard input (it ends when the
// pipe closes) and writes one line the test reads first (its ports, say).
struct PipedChild {
  pid_t pid = -1;
  int in = -1;          // the child's standard input; close it to end the child
  FILE* out = nullptr;  // its standard output
};

inline PipedChild spawn_piped(const std::vector<std::string>& args) {
  PipedChild c;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return c;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&c.pid, args.at(0).c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    c.pid = -1;
    return c;
  }
  c.in = in[1];
  c.out = ::fdopen(out[0], "r");
  return c;
}

// The first whole line the child writes ("" when it ends first).
inline std::string first_line(FILE* out) {
  std::string line;
  char buf[4096];
  while (out && std::fgets(buf, sizeof buf, out)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  return line;
}

inline std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The sqlite3 CLI as an independent reader of a store file: its output (and
// its error text) without the final line feed.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return trim_nl(run_capture("sqlite3 -batch " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1"));
}

// Polls the store with the sqlite3 CLI until the query's answer holds `needle`
// (or, with present false, no longer holds it).
inline bool wait_sql(const std::filesystem::path& db, const std::string& query, const std::string& needle, bool present = true) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(db) && (sqlite_cli(db, query).find(needle) != std::string::npos) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The same with sqlite-vec loaded (the vec0 tables and their triggers need it).
inline std::string sqlite_vec_cli(const std::filesystem::path& db, const std::string& sql) {
  return trim_nl(run_capture("sqlite3 -batch -cmd " + shell_quote(".load " HALM_BINARY_DIR "/bin/vec0") + " " +
                             shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1"));
}

// The sha256sum tool's digest of the bytes, as 64 lower-case hex digits.
inline std::string sha256sum_of(const std::string& bytes) {
  TempDir dir("halm-sha256sum");
  write_file(dir / "bytes", bytes);
  return run_capture("sha256sum " + shell_quote((dir / "bytes").string())).substr(0, 64);
}

}  // namespace halm::testing
