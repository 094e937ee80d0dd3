/*
 * Collects facts about one raw message into a SurveyProbe in two passes. The first reads the top
 * header block line by line without the MIME parser, so its flags are there even when parsing
 * fails. The second parses the message and walks its parts, counting leaves and noting transfer
 * encodings, charsets and HTML traits. Both passes add to the same record, which therefore has to
 * start out fresh.
 */
#include "mailtally/probe.h"

#include "common/text.h"
#include "mime/charset.h"
#include "mime/lower.h"

namespace halm::mailtally {

using text::ascii_lower;
using text::iequals_ascii;

namespace {

// Cuts before the line feed that precedes a blank line, with bare LF or CRLF endings. "To:
// a\r\n\r\nHi" yields "To: a\r". Without a blank line the whole input counts as headers.
std::string_view header_block(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\n') continue;
    if (i + 1 < raw.size() && raw[i + 1] == '\n') return raw.substr(0, i);
    if (i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n') return raw.substr(0, i);
  }
  return raw;
}

void scan_headers(std::string_view raw, SurveyProbe& p) {
  // Kept as a named string because the lines below are views into it.
  const std::string block = text::lossy_utf8(header_block(raw));
  enum class Current { None, To, Cc } current = Current::None;
  bool to_value = false, cc_value = false;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::string_view line = text::next_line(block, pos);
    // A folded line belongs to the header above it, so "To:" followed by " team" counts as a To
    // header with a value.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (line.find("=?") != std::string_view::npos) p.encWordAny = true;
      if (text::trim(line).empty()) continue;
      if (current == Current::To) to_value = true;
      if (current == Current::Cc) cc_value = true;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon is no header, so folded lines after it are credited to neither To
      // nor Cc.
      current = Current::None;
      continue;
    }
    std::string name = ascii_lower(text::trim(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    bool has_text = !text::trim(value).empty();
    if (name == "to") {
      current = Current::To;
      to_value = to_value || has_text;
    } else if (name == "cc") {
      current = Current::Cc;
      cc_value = cc_value || has_text;
    } else {
      current = Current::None;
    }
    if (value.find("=?") != std::string_view::npos) {
      p.encWordAny = true;
      if (name == "subject") p.encWordSubject = true;
    }
    if (name == "to") p.hdrTo = true;
    else if (name == "cc") p.hdrCc = true;
    else if (name == "bcc") p.hdrBcc = true;
    else if (name == "date") p.hdrDate = true;
    else if (name == "references") p.hdrRefs = true;
    else if (name == "in-reply-to") p.hdrInReplyTo = true;
    else if (name == "message-id") p.hdrMessageId = true;
    else if (name == "mime-version") p.hdrMime = true;
  }
  // Empty means the header occurred and no occurrence, folded lines included, held text. One
  // filled To among several is enough to clear it.
  p.hdrToEmpty = p.hdrTo && !to_value;
  p.hdrCcEmpty = p.hdrCc && !cc_value;
}

}  // namespace

void push_unique(std::vector<std::string>& list, std::string value) {
  for (const auto& have : list)
    if (have == value) return;
  list.push_back(std::move(value));
}

// Containers and leaves share one list. The type checks at the top see both kinds, while
// everything after the `continue` is about leaves only.
void survey_walk(const mime::ParsedMail& mail, SurveyProbe& p) {
  for (const auto& part : mail.parts) {
    if (part.depth > p.depth) p.depth = part.depth;
    std::string type = mime::unicode_lower(part.mimetype);
    if (type == "message/rfc822") ++p.rfc822Parts;
    if (type == "multipart/signed") p.isSigned = true;
    if (type == "multipart/report") p.report = true;
    if (type == "multipart/encrypted") p.encrypted = true;
    // A multipart without children is still a container, not a leaf. A message/rfc822 part is
    // skipped here only when it has children.
    if (!part.children.empty() || type.starts_with("multipart/")) continue;

    ++p.parts;
    bool named = mime::find_param(part.disposition_params, "filename") != nullptr ||
                 mime::find_param(part.ctype_params, "name") != nullptr;
    // A file name alone is enough: an inline part with a name counts as a declared attachment.
    bool declared = named || part.disposition == "attachment";
    if (declared) ++p.attachDecl;
    bool textual = type.starts_with("text/");

    for (const auto& h : part.headers) {
      if (!iequals_ascii(h.name, "Content-Transfer-Encoding")) continue;
      push_unique(p.cte, ascii_lower(text::trim_bytes(h.value)));
      // Only the first such header of a part counts; a part without one adds nothing to the list.
      break;
    }
    std::string charset = ascii_lower(part.charset);
    push_unique(p.charsets, charset);

    bool has_cid = false;
    for (const auto& h : part.headers) has_cid = has_cid || iequals_ascii(h.name, "Content-ID");
    if (has_cid && !declared && !textual) ++p.cidParts;
    // Only childless rfc822 parts get this far, so this count can stay below rfc822Parts even when
    // none is named.
    if (type == "message/rfc822" && !declared) ++p.rfc822Unnamed;

    auto bytes = mail.body_bytes(part);
    // A body that fails to decode is treated as empty here, so it is neither oversize nor
    // non-ASCII. The view borrows from `bytes`.
    std::string_view body = bytes ? std::string_view(*bytes) : std::string_view();
    if (body.size() > kOversizeBytes) ++p.oversize;
    if (textual && (charset.empty() || charset == "ascii" || charset == "us-ascii") && !text::is_ascii(body))
      p.undeclNonAscii = true;

    // The charset reading of the bytes decoded above (body_text would undo
    // the transfer encoding once more).
    auto body_text = [&]() -> std::expected<std::string, std::string> {
      if (!bytes) return std::unexpected(bytes.error());
      return mime::decode_charset(*bytes, part.charset);
    };
    if (type == "text/html") {
      // Counted before decoding, so a leaf whose text can't be read still counts as HTML but never
      // as non-empty.
      ++p.htmlLeaves;
      if (auto text = body_text()) {
        if (!text->empty()) ++p.htmlNonempty;
        // Lowercased first so that SRC= and <SCRIPT match too.
        std::string lower = mime::unicode_lower(*text);
        if (lower.find("cid:") != std::string::npos) p.cidRefsInHtml = true;
        // Covers double-quoted, single-quoted and bare values; https matches as well, since it
        // begins with http.
        if (lower.find("src=\"http") != std::string::npos || lower.find("src='http") != std::string::npos ||
            lower.find("src=http") != std::string::npos)
          p.remoteRefsInHtml = true;
        if (lower.find("<script") != std::string::npos) p.scriptInHtml = true;
      }
    } else if (type == "text/plain") {
      ++p.plainLeaves;
      if (auto text = body_text(); text && !text->empty()) ++p.plainNonempty;
      const std::string* format = mime::find_param(part.ctype_params, "format");
      if (format && format->size() == 6 && iequals_ascii(*format, "flowed")) p.formatFlowed = true;
    } else if (type == "text/calendar") {
      // Calendar parts have their own pair of counters and never reach the other-textual branch
      // below.
      if (declared) ++p.calNamed;
      else ++p.calUnnamed;
    } else if (textual) {
      if (!declared) {
        ++p.otherTextualUnnamed;
        push_unique(p.otherTextualTypes, type);
      }
    }
  }
}

SurveyProbe survey_probe(std::string_view raw) {
  SurveyProbe p;
  scan_headers(raw, p);
  auto parsed = mime::parse(raw);
  if (!parsed) {
    // Returns with the header flags already set; the part counts and topCt keep their initial
    // values.
    p.parseErr = true;
    return p;
  }
  p.topCt = mime::unicode_lower(parsed->root().mimetype);
  survey_walk(*parsed, p);
  return p;
}

}  // namespace halm::mailtally
