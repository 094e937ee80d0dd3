// mailtally: surveys mail files through the mail reader beside a raw probe.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "mime/reader.h"
#include "mailtally/probe.h"
#include "mailtally/record.h"
#include "mailtally/selftest.h"

namespace {

using namespace halm;

// Ends the run with status 101, distinct from the 1 of a failed self-test. _Exit runs no
// destructors or atexit handlers, so the message is flushed by hand first. An err of 0 means there
// is no system error text to append.
[[noreturn]] void stop(std::string_view message, int err = 0) {
  if (err != 0) std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(message.size()), message.data(), std::strerror(err));
  else std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

// Fills `out` with the whole file, or returns false with `out` empty and an errno value in `err`.
bool read_file(const std::string& path, std::string& out, int& err) {
  out.clear();
  // The C library would read a name only up to a NUL byte: some other file.
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err = errno;
    return false;
  }
  char buf[1 << 16];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error, and ferror below tells them apart. A file of
    // exactly 65536 bytes needs a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  bool ok = !std::ferror(f);
  // Taken before fclose, which may change errno; EIO stands in when errno was left at 0.
  err = ok ? 0 : (errno != 0 ? errno : EIO);
  std::fclose(f);
  if (!ok) out.clear();
  return ok;
}

// Runs the probe and the reader on the same bytes. The probe's findings are recorded even when the
// reader fails, and the time covers both.
mailtally::SurveyRecord survey_one(std::string_view name, const std::string& bytes) {
  mailtally::SurveyRecord rec;
  rec.name = std::string(name);
  rec.bytes = bytes.size();
  auto start = std::chrono::steady_clock::now();
  rec.probe = mailtally::survey_probe(bytes);
  // The record counts attachments but never carries their bytes.
  auto read = mime::read_message(bytes, mime::AttachmentContent::SizeOnly);
  if (read) {
    rec.outcome = "ok";
    for (const auto& e : read->loss) rec.loss.push_back({e.featureId, e.action});
    rec.gotHtml = !read->bodyHtml.empty();
    rec.gotText = !read->bodyText.empty();
    rec.gotAttachments = read->attachments.size();
    rec.gotTo = read->to.size();
    rec.gotCc = read->cc.size();
  } else {
    rec.outcome = "threw";
    rec.error = std::string(text::prefix_chars(read.error(), 160));
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Whole milliseconds, so a message handled in 0.9 ms is recorded as 0.
  rec.ms = ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
  return rec;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must come back as a write error, so the
  // run can stop with its own message and status.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // Every argument is checked before one is acted on, so invalid text stops even a --selftest
    // run.
    if (!text::validate_utf8(argv[i])) stop("argument is not valid UTF-8 text");
    args.emplace_back(argv[i]);
  }

  // --selftest wins wherever it stands, even right after --list.
  for (const auto& a : args) {
    if (a != "--selftest") continue;
    int write_error = 0;
    auto result = mailtally::survey_selftest(stdout, write_error);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    if (write_error != 0) stop("write selftest report to standard output", write_error);
    return 0;
  }

  // Points into args, which must not change from here on.
  const std::string* list_path = nullptr;
  std::string root = ".";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list") {
      // Only the first --list counts, and the next argument is taken as the path whatever it looks
      // like. A trailing --list leaves the pointer null and stops the run below.
      if (i + 1 < args.size()) list_path = &args[i + 1];
      break;
    }
  }
  if (!list_path) stop("--list <file of message paths> required");
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root") {
      if (i + 1 < args.size()) root = args[i + 1];
      break;
    }
  }

  std::string list;
  int err = 0;
  if (!read_file(*list_path, list, err)) stop("read --list file", err);
  if (!text::validate_utf8(list)) stop("read --list file: stream did not contain valid UTF-8");

  std::string bytes;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::string_view name = text::trim(text::next_line(list, pos));
    if (name.empty() || name.front() == '#') continue;

    // With root "mail", the name "a/1.eml" gives "mail/a/1.eml"; an absolute name replaces the
    // root altogether.
    std::filesystem::path path = std::filesystem::path(root) / std::filesystem::path(std::string(name));
    int read_err = 0;
    read_file(path.string(), bytes, read_err);

    auto rec = survey_one(name, bytes);
    auto written = mailtally::write_record_line(stdout, rec);
    if (!written) {
      // The failed stage only selects the message. stop never returns, so no case falls through,
      // and the first failed write ends the survey.
      switch (written.error().stage) {
        case mailtally::WriteStage::Serialize: stop("serialize record", written.error().error);
        case mailtally::WriteStage::LineFeed: stop("write record", written.error().error);
        case mailtally::WriteStage::Flush: stop("flush record", written.error().error);
      }
    }
  }
  return 0;
}
