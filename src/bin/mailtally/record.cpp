#include "mailtally/record.h"

#include <cerrno>

#include "mail/util.h"

namespace halm::mailtally {

void JsonWriter::raw(std::string_view bytes) {
  if (error_ != 0 || bytes.empty()) return;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) error_ = errno != 0 ? errno : EIO;
}

void JsonWriter::string(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 2);
  mail::append_json_string(buf, text);
  raw(buf);
}

void JsonWriter::number(unsigned __int128 v) {
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string s;
  while (n > 0) s += digits[--n];
  raw(s);
}

void JsonWriter::key(std::string_view k, bool& first) {
  if (!first) raw(",");
  first = false;
  string(k);
  raw(":");
}

namespace {

void string_list(JsonWriter& w, const std::vector<std::string>& list) {
  w.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.raw(",");
    w.string(list[i]);
  }
  w.raw("]");
}

}  // namespace

void serialize_probe(const SurveyProbe& p, JsonWriter& w) {
  bool first = true;
  auto flag = [&](std::string_view k, bool v) {
    w.key(k, first);
    w.boolean(v);
  };
  auto count = [&](std::string_view k, std::uint32_t v) {
    w.key(k, first);
    w.number(v);
  };
  auto list = [&](std::string_view k, const std::vector<std::string>& v) {
    w.key(k, first);
    string_list(w, v);
  };
  w.raw("{");
  flag("hdrTo", p.hdrTo);
  flag("hdrCc", p.hdrCc);
  flag("hdrToEmpty", p.hdrToEmpty);
  flag("hdrCcEmpty", p.hdrCcEmpty);
  flag("hdrBcc", p.hdrBcc);
  flag("hdrDate", p.hdrDate);
  flag("hdrRefs", p.hdrRefs);
  flag("hdrInReplyTo", p.hdrInReplyTo);
  flag("hdrMessageId", p.hdrMessageId);
  flag("hdrMime", p.hdrMime);
  flag("encWordSubject", p.encWordSubject);
  flag("encWordAny", p.encWordAny);
  flag("parseErr", p.parseErr);
  w.key("topCt", first);
  w.string(p.topCt);
  count("parts", p.parts);
  count("depth", p.depth);
  count("plainLeaves", p.plainLeaves);
  count("htmlLeaves", p.htmlLeaves);
  count("plainNonempty", p.plainNonempty);
  count("htmlNonempty", p.htmlNonempty);
  count("calUnnamed", p.calUnnamed);
  count("calNamed", p.calNamed);
  count("otherTextualUnnamed", p.otherTextualUnnamed);
  list("otherTextualTypes", p.otherTextualTypes);
  count("rfc822Parts", p.rfc822Parts);
  count("rfc822Unnamed", p.rfc822Unnamed);
  count("cidParts", p.cidParts);
  flag("cidRefsInHtml", p.cidRefsInHtml);
  flag("remoteRefsInHtml", p.remoteRefsInHtml);
  flag("scriptInHtml", p.scriptInHtml);
  count("attachDecl", p.attachDecl);
  count("oversize", p.oversize);
  list("cte", p.cte);
  list("charsets", p.charsets);
  flag("undeclNonAscii", p.undeclNonAscii);
  flag("formatFlowed", p.formatFlowed);
  flag("signed", p.isSigned);
  flag("encrypted", p.encrypted);
  flag("report", p.report);
  w.raw("}");
}

void serialize_loss_item(const SurveyLossItem& item, JsonWriter& w) {
  bool first = true;
  w.raw("{");
  w.key("id", first);
  w.string(item.id);
  w.key("action", first);
  w.string(item.action);
  w.raw("}");
}

void serialize_record(const SurveyRecord& r, JsonWriter& w) {
  bool first = true;
  w.raw("{");
  w.key("name", first);
  w.string(r.name);
  w.key("bytes", first);
  w.number(r.bytes);
  w.key("ms", first);
  w.number(r.ms);
  w.key("outcome", first);
  w.string(r.outcome);
  if (r.error) {
    w.key("error", first);
    w.string(*r.error);
  }
  w.key("loss", first);
  w.raw("[");
  for (std::size_t i = 0; i < r.loss.size(); ++i) {
    if (i) w.raw(",");
    serialize_loss_item(r.loss[i], w);
  }
  w.raw("]");
  w.key("gotHtml", first);
  w.boolean(r.gotHtml);
  w.key("gotText", first);
  w.boolean(r.gotText);
  w.key("gotAttachments", first);
  w.number(r.gotAttachments);
  w.key("gotTo", first);
  w.number(r.gotTo);
  w.key("gotCc", first);
  w.number(r.gotCc);
  w.key("probe", first);
  serialize_probe(r.probe, w);
  w.raw("}");
}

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
