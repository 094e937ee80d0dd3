// The survey record and its one-line JSON form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailtally/probe.h"

namespace halm::mailtally {

struct SurveyLossItem {
  std::string id;
  std::string action;
};

struct SurveyRecord {
  std::string name;
  std::uint64_t bytes = 0;
  unsigned __int128 ms = 0;
  std::string outcome;
  std::optional<std::string> error;
  std::vector<SurveyLossItem> loss;
  bool gotHtml = false;
  bool gotText = false;
  std::uint64_t gotAttachments = 0;
  std::uint64_t gotTo = 0;
  std::uint64_t gotCc = 0;
  SurveyProbe probe;
};

// Writes JSON text into a stream and keeps the first failure.
class JsonWriter {
 public:
  explicit JsonWriter(std::FILE* out) : out_(out) {}
  void raw(std::string_view bytes);
  void string(std::string_view text);
  void number(unsigned __int128 v);
  void boolean(bool v) { raw(v ? "true" : "false"); }
  int error() const { return error_; }

 private:
  std::FILE* out_;
  int error_ = 0;
};

void serialize_probe(const SurveyProbe& p, JsonWriter& w);
void serialize_loss_item(const SurveyLossItem& item, JsonWriter& w);
void serialize_record(const SurveyRecord& r, JsonWriter& w);

enum class WriteStage { Serialize, LineFeed, Flush };
struct WriteFailure {
  WriteStage stage;
  int error;  // errno value
};

// The record, a line feed and a flush, with the stream locked throughout.
std::expected<void, WriteFailure> write_record_line(std::FILE* out, const SurveyRecord& r);

}  // namespace halm::mailtally
