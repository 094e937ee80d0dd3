// Running test tools (git, sqlite3, sha256sum, ...) through a shell and reading
// what they print. Every command line is fixed test text; paths in it go
// through shell_quote.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files.h"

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
