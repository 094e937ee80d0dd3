// Helpers of the search tests: Debian's python3 as an independent computer of
// expected values, the tiny generated models, the host log of the private
// profile, and an embedder that answers chosen vectors.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "common/metrics.h"
#include "search/embed.h"
#include "storage/storage_test_util.h"
#include "support/process.h"

namespace halm::search_test {

namespace fs = std::filesystem;

using halm::testing::run_capture;
using halm::testing::shell_quote;

using halm::testing::sqlite_vec_cli;

// Debian's python3 (the first one on PATH may not see Debian's onnx and numpy).
inline constexpr const char* kPython = "/usr/bin/python3";

// The tiny models and the numpy answers, generated once per test process.
struct TinyModels {
  test::TempDir dir;
  bool ok = false;
  std::string error;
  TinyModels() {
    int st = 0;
    std::string out = run_capture(std::string(kPython) + " " + shell_quote(HALM_SOURCE_DIR "/tests/search/make_models.py") +
                                      " " + shell_quote(dir.path().string()) + " 2>&1",
                                  &st);
    ok = st == 0;
    error = out;
  }
  fs::path cache() const { return dir.path() / "onnx"; }
  fs::path expected_json() const { return dir.path() / "expected.json"; }
};
inline const TinyModels& tiny_models() {
  static const TinyModels* m = new TinyModels();
  return *m;
}

// The lines of the private profile's host log written after construction.
class LogTail {
 public:
  LogTail() : start_(size()) {}
  std::vector<std::string> lines() const {
    std::ifstream in(test::private_log(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::vector<std::string> with(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static std::uintmax_t size() {
    std::error_code ec;
    auto s = fs::file_size(test::private_log(), ec);
    return ec ? 0 : s;
  }
  std::uintmax_t start_;
};

// Answers the vector chosen for a text; a text without one fails.
class FakeEmbed final : public search::Embedder {
 public:
  explicit FakeEmbed(std::string name = "fake-embed") : name_(std::move(name)) {}
  void set(const std::string& text, std::vector<float> v) {
    std::lock_guard lk(mu_);
    vectors_[text] = std::move(v);
  }
  // The vector of every text without one of its own.
  void set_default(std::vector<float> v) {
    std::lock_guard lk(mu_);
    default_ = std::move(v);
  }
  void fail_with(std::string text) {
    std::lock_guard lk(mu_);
    failure_ = std::move(text);
  }
  // The inputs embedded so far, in order.
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string name() const override { return name_; }
  search::EmbedResult embed(std::string_view text) override {
    std::lock_guard lk(mu_);
    ++calls_;
    seen_.emplace_back(text);
    if (!failure_.empty()) return std::unexpected(search::EmbedError::model(failure_));
    auto it = vectors_.find(std::string(text));
    if (it != vectors_.end()) return it->second;
    if (default_) return *default_;
    return std::unexpected(search::EmbedError::model("no vector for " + std::string(text)));
  }
  search::EmbedResult embed_image(const fs::path& file) override { return embed(file.string()); }

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::map<std::string, std::vector<float>> vectors_;
  std::optional<std::vector<float>> default_;
  std::string failure_;
  std::vector<std::string> seen_;
  int calls_ = 0;
};

// A unit vector of the text width along one axis, optionally tilted toward a second.
inline std::vector<float> axis(std::size_t i, std::size_t j = 0, float tilt = 0.0f,
                               std::size_t dim = search::EMBED_DIM) {
  std::vector<float> v(dim, 0.0f);
  v[i] = 1.0f;
  if (tilt != 0.0f) v[j] += tilt;
  search::l2_normalise(v);
  return v;
}

// Counts what the code reports to the metrics facade; installed once per test program.
class CountingRecorder final : public metrics::Recorder {
 public:
  void counter_increment(std::string_view name, std::uint64_t n) override {
    std::lock_guard lk(mu_);
    counters_[std::string(name)] += n;
  }
  void counter_absolute(std::string_view, std::uint64_t) override {}
  void gauge_set(std::string_view name, double v) override {
    std::lock_guard lk(mu_);
    gauges_[std::string(name)] = v;
  }
  void gauge_increment(std::string_view, double) override {}
  void gauge_decrement(std::string_view, double) override {}
  void histogram_record(std::string_view name, double) override {
    std::lock_guard lk(mu_);
    ++histograms_[std::string(name)];
  }
  std::uint64_t counter(const std::string& n) {
    std::lock_guard lk(mu_);
    return counters_[n];
  }
  std::optional<double> gauge(const std::string& n) {
    std::lock_guard lk(mu_);
    auto it = gauges_.find(n);
    if (it == gauges_.end()) return std::nullopt;
    return it->second;
  }
  int samples(const std::string& n) {
    std::lock_guard lk(mu_);
    return histograms_[n];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> counters_;
  std::map<std::string, double> gauges_;
  std::map<std::string, int> histograms_;
};

inline CountingRecorder& recorder() {
  static auto* r = [] {
    auto rec = std::make_shared<CountingRecorder>();
    metrics::install(rec);
    return rec.get();
  }();
  return *r;
}

}  // namespace halm::search_test
