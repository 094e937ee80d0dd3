#include "mailtally/record.h"

#include <cerrno>

#include "common/json_writer.h"

namespace halm::mailtally {

namespace {

// Bare decimal digits, also beyond 64 bits.
std::string decimal(unsigned __int128 v) {
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string s;
  while (n > 0) s += digits[--n];
  return s;
}

void probe_fields(wire::ObjectWriter& w, const SurveyProbe& p) {
  w.field("hdrTo", p.hdrTo).field("hdrCc", p.hdrCc).field("hdrToEmpty", p.hdrToEmpty);
  w.field("hdrCcEmpty", p.hdrCcEmpty).field("hdrBcc", p.hdrBcc).field("hdrDate", p.hdrDate);
  w.field("hdrRefs", p.hdrRefs).field("hdrInReplyTo", p.hdrInReplyTo).field("hdrMessageId", p.hdrMessageId);
  w.field("hdrMime", p.hdrMime).field("encWordSubject", p.encWordSubject).field("encWordAny", p.encWordAny);
  w.field("parseErr", p.parseErr).field("topCt", p.topCt);
  w.field("parts", p.parts).field("depth", p.depth);
  w.field("plainLeaves", p.plainLeaves).field("htmlLeaves", p.htmlLeaves);
  w.field("plainNonempty", p.plainNonempty).field("htmlNonempty", p.htmlNonempty);
  w.field("calUnnamed", p.calUnnamed).field("calNamed", p.calNamed);
  w.field("otherTextualUnnamed", p.otherTextualUnnamed);
  w.array("otherTextualTypes").items(p.otherTextualTypes);
  w.field("rfc822Parts", p.rfc822Parts).field("rfc822Unnamed", p.rfc822Unnamed).field("cidParts", p.cidParts);
  w.field("cidRefsInHtml", p.cidRefsInHtml).field("remoteRefsInHtml", p.remoteRefsInHtml);
  w.field("scriptInHtml", p.scriptInHtml);
  w.field("attachDecl", p.attachDecl).field("oversize", p.oversize);
  w.array("cte").items(p.cte);
  w.array("charsets").items(p.charsets);
  w.field("undeclNonAscii", p.undeclNonAscii).field("formatFlowed", p.formatFlowed);
  w.field("signed", p.isSigned).field("encrypted", p.encrypted).field("report", p.report);
}

void loss_item_fields(wire::ObjectWriter& w, const SurveyLossItem& item) {
  w.field("id", item.id).field("action", item.action);
}

void record_fields(wire::ObjectWriter& w, const SurveyRecord& r) {
  w.field("name", r.name).field("bytes", r.bytes).field_raw("ms", decimal(r.ms)).field("outcome", r.outcome);
  w.field_if("error", r.error);
  {
    auto loss = w.array("loss");
    for (const auto& item : r.loss) {
      auto o = loss.object();
      loss_item_fields(o, item);
    }
  }
  w.field("gotHtml", r.gotHtml).field("gotText", r.gotText).field("gotAttachments", r.gotAttachments);
  w.field("gotTo", r.gotTo).field("gotCc", r.gotCc);
  auto probe = w.object("probe");
  probe_fields(probe, r.probe);
}

// One JSON object built by `fields`, handed to the stream whole.
template <class T, class F>
void write_object(JsonWriter& w, const T& value, F fields) {
  std::string out;
  {
    wire::ObjectWriter o(out);
    fields(o, value);
  }
  w.raw(out);
}

}  // namespace

void JsonWriter::raw(std::string_view bytes) {
  if (error_ != 0 || bytes.empty()) return;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) error_ = errno != 0 ? errno : EIO;
}

void JsonWriter::string(std::string_view text) { raw(wire::json_string(text)); }

void JsonWriter::number(unsigned __int128 v) { raw(decimal(v)); }

void serialize_probe(const SurveyProbe& p, JsonWriter& w) { write_object(w, p, probe_fields); }

void serialize_loss_item(const SurveyLossItem& item, JsonWriter& w) { write_object(w, item, loss_item_fields); }

void serialize_record(const SurveyRecord& r, JsonWriter& w) { write_object(w, r, record_fields); }

std::expected<void, WriteFailure> write_record_line(std::FILE* out, const SurveyRecord& r) {
  struct Lock {
    std::FILE* f;
    explicit Lock(std::FILE* file) : f(file) { flockfile(f); }
    ~Lock() { funlockfile(f); }
  } lock(out);
  JsonWriter w(out);
  serialize_record(r, w);
  if (w.error() != 0) return std::unexpected(WriteFailure{WriteStage::Serialize, w.error()});
  errno = 0;
  if (std::fputc('\n', out) == EOF)
    return std::unexpected(WriteFailure{WriteStage::LineFeed, errno != 0 ? errno : EIO});
  errno = 0;
  if (std::fflush(out) != 0) return std::unexpected(WriteFailure{WriteStage::Flush, errno != 0 ? errno : EIO});
  return {};
}

}  // namespace halm::mailtally
