/*
 * Writes one survey record as a single line of JSON straight into a stdio stream.
 * write_record_line locks the stream and hands a JsonWriter to serialize_record, which nests the
 * loss items and the probe, and then adds the line feed and flushes. Each object is framed by a
 * Members value, whose constructor and destructor write the braces. The JsonWriter keeps the first
 * write error and drops later output, so the serializers run on without checks and the error is
 * looked at once, after the record.
 */
#include "mailtally/record.h"

#include <cerrno>
#include <string>
#include <vector>

#include "common/wire.h"

namespace halm::mailtally {

namespace {

// Bare decimal digits, also beyond 64 bits.
std::string decimal(unsigned __int128 v) {
  // The largest 128-bit value has 39 digits, so 40 places hold any input.
  char digits[40];
  int n = 0;
  // Digits come out lowest first: 305 is stored as 5, 0, 3 and read back from the end. The body
  // runs once even for zero, which gives "0" and not an empty text.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string s;
  while (n > 0) s += digits[--n];
  return s;
}

// The members of one JSON object, each token written to the stream as it
// comes, so no text of the whole record is ever held.
class Members {
 public:
  explicit Members(JsonWriter& w) : w_(w) { w_.raw("{"); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  ~Members() { w_.raw("}"); }

  // Writes the separator, name and colon, then hands back the shared writer. The caller must
  // follow with exactly one value, or the JSON breaks.
  JsonWriter& key(std::string_view name) {
    if (!first_) w_.raw(",");
    first_ = false;
    w_.string(name);
    w_.raw(":");
    return w_;
  }
  void text(std::string_view name, std::string_view value) { key(name).string(value); }
  void flag(std::string_view name, bool value) { key(name).boolean(value); }
  void count(std::string_view name, unsigned __int128 value) { key(name).number(value); }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    key(name).raw("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) w_.raw(",");
      w_.string(values[i]);
    }
    w_.raw("]");
  }

 private:
  JsonWriter& w_;
  bool first_ = true;
};

}  // namespace

void JsonWriter::raw(std::string_view bytes) {
  if (error_ != 0 || bytes.empty()) return;
  // A short write need not set errno, so it is cleared first and EIO stands in if it stays zero.
  // Otherwise a stale value from an earlier call could be reported.
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) error_ = errno != 0 ? errno : EIO;
}

void JsonWriter::string(std::string_view text) { raw(wire::json_string(text)); }

void JsonWriter::number(unsigned __int128 v) { raw(decimal(v)); }

void serialize_probe(const SurveyProbe& p, JsonWriter& w) {
  Members o(w);
  o.flag("hdrTo", p.hdrTo);
  o.flag("hdrCc", p.hdrCc);
  o.flag("hdrToEmpty", p.hdrToEmpty);
  o.flag("hdrCcEmpty", p.hdrCcEmpty);
  o.flag("hdrBcc", p.hdrBcc);
  o.flag("hdrDate", p.hdrDate);
  o.flag("hdrRefs", p.hdrRefs);
  o.flag("hdrInReplyTo", p.hdrInReplyTo);
  o.flag("hdrMessageId", p.hdrMessageId);
  o.flag("hdrMime", p.hdrMime);
  o.flag("encWordSubject", p.encWordSubject);
  o.flag("encWordAny", p.encWordAny);
  o.flag("parseErr", p.parseErr);
  o.text("topCt", p.topCt);
  o.count("parts", p.parts);
  o.count("depth", p.depth);
  o.count("plainLeaves", p.plainLeaves);
  o.count("htmlLeaves", p.htmlLeaves);
  o.count("plainNonempty", p.plainNonempty);
  o.count("htmlNonempty", p.htmlNonempty);
  o.count("calUnnamed", p.calUnnamed);
  o.count("calNamed", p.calNamed);
  o.count("otherTextualUnnamed", p.otherTextualUnnamed);
  o.texts("otherTextualTypes", p.otherTextualTypes);
  o.count("rfc822Parts", p.rfc822Parts);
  o.count("rfc822Unnamed", p.rfc822Unnamed);
  o.count("cidParts", p.cidParts);
  o.flag("cidRefsInHtml", p.cidRefsInHtml);
  o.flag("remoteRefsInHtml", p.remoteRefsInHtml);
  o.flag("scriptInHtml", p.scriptInHtml);
  o.count("attachDecl", p.attachDecl);
  o.count("oversize", p.oversize);
  o.texts("cte", p.cte);
  o.texts("charsets", p.charsets);
  o.flag("undeclNonAscii", p.undeclNonAscii);
  o.flag("formatFlowed", p.formatFlowed);
  o.flag("signed", p.isSigned);
  o.flag("encrypted", p.encrypted);
  o.flag("report", p.report);
}

void serialize_loss_item(const SurveyLossItem& item, JsonWriter& w) {
  Members o(w);
  o.text("id", item.id);
  o.text("action", item.action);
}

void serialize_record(const SurveyRecord& r, JsonWriter& w) {
  Members o(w);
  o.text("name", r.name);
  o.count("bytes", r.bytes);
  o.count("ms", r.ms);
  o.text("outcome", r.outcome);
  if (r.error) o.text("error", *r.error);
  o.key("loss").raw("[");
  for (std::size_t i = 0; i < r.loss.size(); ++i) {
    if (i > 0) w.raw(",");
    serialize_loss_item(r.loss[i], w);
  }
  w.raw("]");
  o.flag("gotHtml", r.gotHtml);
  o.flag("gotText", r.gotText);
  o.count("gotAttachments", r.gotAttachments);
  o.count("gotTo", r.gotTo);
  o.count("gotCc", r.gotCc);
  // key() writes the name before the call starts, and the probe's own Members then adds the nested
  // braces.
  serialize_probe(r.probe, o.key("probe"));
}

std::expected<void, WriteFailure> write_record_line(std::FILE* out, const SurveyRecord& r) {
  struct Lock {
    std::FILE* f;
    // The stdio calls below lock the same stream again, which works because this lock is recursive
    // for the owning thread. Holding it here keeps other threads' output out of the line.
    explicit Lock(std::FILE* file) : f(file) { flockfile(f); }
    ~Lock() { funlockfile(f); }
  } lock(out);
  JsonWriter w(out);
  serialize_record(r, w);
  // The Members of the record ended inside serialize_record, so a failure to write the closing
  // brace is seen here too.
  if (w.error() != 0) return std::unexpected(WriteFailure{WriteStage::Serialize, w.error()});
  errno = 0;
  if (std::fputc('\n', out) == EOF)
    return std::unexpected(WriteFailure{WriteStage::LineFeed, errno != 0 ? errno : EIO});
  errno = 0;
  if (std::fflush(out) != 0) return std::unexpected(WriteFailure{WriteStage::Flush, errno != 0 ? errno : EIO});
  return {};
}

}  // namespace halm::mailtally
