/*
 * Turns a raw message into recipients, bodies and attachments, and writes the results as JSON. The
 * MIME parser supplies a flat vector of parts; the root's headers give the recipients, then two
 * separate loops over that vector pick out bodies and attachments. What is altered or left out is
 * reported to one loss list, passed by reference through the helpers. The archive check comes last
 * because it needs both the finished bodies and the finished attachment list. Envelope fields such
 * as id, from and subject stay empty in what read_message returns.
 */
#include "mime/reader.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "mime/address.h"
#include "mime/charset.h"
#include "mime/date.h"
#include "mime/rfc2047.h"

namespace halm::mime {

namespace {

// Goes through add_loss, so two parts that yield the same id, action and detail leave one entry,
// not two.
void note(LossList& loss, std::string_view id, std::string_view action, std::string detail) {
  add_loss(loss, LossEntry{std::string(id), std::string(action), std::move(detail)});
}

// The value without the angle brackets around an identifier ("<id>", also
// doubled or unbalanced ones).
std::string_view strip_angles(std::string_view v) {
  while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
  // Only the ends are stripped, so "<<id>" gives "id", "<>" gives an empty view and "a<b>" gives
  // "a<b". The result points into the caller's bytes.
  return v;
}

// Header names are stored untrimmed, so the blanks are removed here before comparing; "To " still
// matches "To".
bool name_is(const mime::Header& h, std::string_view wanted) {
  return text::iequals_ascii(text::trim_bytes(h.name), wanted);
}

// An empty display name counts as absent; otherwise the entry would begin with a blank before the
// bracketed address.
std::string format_mailbox(const Mailbox& m) {
  if (m.display_name && !m.display_name->empty()) return fmt::format("{} <{}>", *m.display_name, m.address);
  return m.address;
}

// Repeated headers of the same name all add to the list. A header that yields no entry but has a
// non-blank value falls back to its whole decoded text, so a reader still sees what was written
// there.
void recipients(const mime::Part& root, std::string_view name, std::vector<std::string>& list, LossList& loss) {
  for (const auto& h : root.headers) {
    if (!name_is(h, name)) continue;
    // The list may already hold entries from an earlier header of this name, so the fallback below
    // compares sizes instead of testing for an empty list.
    std::size_t before = list.size();
    // Parses raw, not value: a comma inside an encoded word, as in "=?utf-8?Q?Sales=2C_EU?=", must
    // not act as a separator between addresses.
    auto items = parse_address_list(h.raw);
    if (items) {
      for (const auto& item : *items) {
        if (const auto* m = std::get_if<Mailbox>(&item)) {
          list.push_back(format_mailbox(*m));
        } else {
          // std::get throws for anything but a Group, so a further kind of list item would need
          // its own branch before this one.
          const auto& g = std::get<Group>(item);
          if (!g.members.empty()) {
            // Members are listed flat and the group's name is lost; the name is kept only for a
            // group without members, where "undisclosed-recipients" becomes
            // "undisclosed-recipients:;".
            for (const auto& member : g.members) list.push_back(format_mailbox(member));
          } else if (!g.name.empty()) {
            list.push_back(g.name + ":;");
          }
        }
      }
    }
    if (list.size() != before || text::trim_bytes(h.value).empty()) continue;
    list.push_back(h.value);
    note(loss, feature::kRecipients, kDegraded,
         fmt::format("the {} header {}; its decoded text is carried as one entry", name,
                     items ? "parsed to no address at all" : "could not be parsed as an address list"));
  }
}

// Only reports, and stores nothing. The first Date header decides and later ones are ignored; a
// message without one gets no entry. A parse result of zero or below is reported like a failed
// parse.
void date_check(const mime::Part& root, LossList& loss) {
  for (const auto& h : root.headers) {
    if (!name_is(h, "Date")) continue;
    auto t = parse_rfc5322_date(text::trim_bytes(h.value));
    note(loss, feature::kDate, kDegraded,
         t && *t > 0 ? "the Date header is carried as its raw text rather than a parsed timestamp; readers "
                       "must parse it themselves and any zone handling is theirs"
                     : "the Date header could not be parsed as an RFC 5322 date and is carried as its raw text");
    return;
  }
}

// Returns nullopt when either the transfer encoding or the charset fails, and leaves reporting
// that to body_walk. A charset other than ASCII is taken at its word; the guessing below applies
// when none is declared or ASCII is declared but the bytes disagree.
std::optional<std::string> decode_body(const ParsedMessage& msg, const mime::Part& p, std::string_view label,
                                       LossList& loss) {
  // The transfer encoding is undone once; the declared reading decodes the
  // charset of those same bytes.
  auto raw = msg.body_bytes(p);
  if (!raw) return std::nullopt;
  auto declared = [&]() -> std::optional<std::string> {
    auto t = decode_charset(*raw, p.charset);
    if (!t) return std::nullopt;
    return std::move(*t);
  };
  std::string cs;
  // Looks at the parameter itself because p.charset reads "us-ascii" when absent, which would hide
  // whether the sender declared it. The notes below word the two cases differently.
  if (const std::string* v = mime::find_param(p.ctype_params, "charset")) cs = text::ascii_lower(text::trim_bytes(*v));
  if (!cs.empty() && cs != "ascii" && cs != "us-ascii") return declared();
  // Pure ASCII bytes leave nothing to guess, so no note is made.
  if (text::is_ascii(*raw)) return declared();
  std::string phrase = cs.empty() ? std::string("declares no charset") : "declares charset " + cs;
  // The bytes C3 A9 pass this test and are kept as UTF-8, while a lone E9 fails it and falls
  // through to the windows-1252 reading.
  if (text::validate_utf8(*raw)) {
    note(loss, feature::kCharsetFallback, kDegraded,
         fmt::format("the {} body {} but carries non-ASCII bytes; they are valid UTF-8 and were decoded as UTF-8 "
                     "(a guess, not a declaration)",
                     label, phrase));
    // The lambda above holds raw by reference, so declared() must not be called once the bytes are
    // moved out.
    return std::move(*raw);
  }
  note(loss, feature::kCharsetFallback, kDegraded,
       fmt::format("the {} body {} but carries non-ASCII bytes that are not UTF-8; decoded as windows-1252 ({}'s "
                   "us-ascii fallback), so some characters may be wrong",
                   label, phrase, kParserName));
  return declared();
}

// slot points at one of the two body strings in out, so parts of the same type share a target and
// the last one decoded wins.
void body_walk(const ParsedMessage& msg, MailContent& out, LossList& loss) {
  for (const auto& p : msg.parts) {
    std::string* slot;
    std::string_view label;
    if (p.mimetype == "text/html") {
      slot = &out.bodyHtml;
      label = "text/html";
    } else if (p.mimetype == "text/plain") {
      slot = &out.bodyText;
      label = "text/plain";
    } else {
      continue;
    }
    auto text = decode_body(msg, p, label, loss);
    if (!text) {
      // Skipping here leaves a body from an earlier part in place.
      note(loss, feature::kContent, kDropped, fmt::format("a {} body part failed to decode and was dropped", label));
      continue;
    }
    // Replacing an empty body loses nothing and is not noted. Three non-empty text/plain parts
    // overwrite twice but leave one entry, since the details are equal.
    if (!slot->empty())
      note(loss, feature::kNested, kDropped,
           fmt::format("an earlier {} body was overwritten by a later part (last-wins over the nested MIME tree)",
                       label));
    *slot = std::move(*text);
    if (label != "text/plain") continue;
    const std::string* format = mime::find_param(p.ctype_params, "format");
    if (!format || !text::iequals_ascii(text::trim_bytes(*format), "flowed")) continue;
    const std::string* delsp = mime::find_param(p.ctype_params, "delsp");
    note(loss, feature::kFormatFlowed, kDegraded,
         delsp && text::iequals_ascii(text::trim_bytes(*delsp), "yes")
             ? "the text/plain body declares format=flowed; delsp=yes (RFC 3676) but is carried as written: soft "
               "line breaks are not reflowed and their trailing spaces are kept, so flowed paragraphs render "
               "hard-wrapped"
             : "the text/plain body declares format=flowed (RFC 3676) but is carried as written: soft line breaks "
               "are not reflowed, so flowed paragraphs render hard-wrapped");
  }
}

void attachment_walk(const ParsedMessage& msg, MailContent& out, LossList& loss, AttachmentContent content) {
  for (const auto& p : msg.parts) {
    // Containers have no content of their own. The type is tested as well, so a multipart without
    // sub-parts is not listed as an attachment.
    if (!p.children.empty() || p.mimetype.starts_with("multipart/")) continue;
    const std::string* name = mime::find_param(p.disposition_params, "filename");
    // The disposition's filename takes precedence over the content type's name parameter.
    if (!name) name = mime::find_param(p.ctype_params, "name");
    const std::string& type = p.mimetype;
    bool attachment = p.disposition == "attachment";
    if (!attachment && type.starts_with("text/") && !name) {
      // body_walk has already dealt with these two types, so they are passed over without a note.
      if (type == "text/html" || type == "text/plain") continue;
      if (type == "text/calendar")
        note(loss, feature::kCalendar, kDropped,
             "a text/calendar part (calendar invite) was dropped: it is neither surfaced as a body nor listed as an "
             "attachment");
      else
        note(loss, feature::kTextualPart, kDropped,
             fmt::format("an unnamed {} part was dropped: it is neither surfaced as a body nor listed as an "
                         "attachment",
                         type));
      continue;
    }
    std::optional<std::string> cid;
    for (const auto& h : p.headers) {
      if (!text::iequals_ascii(h.name, "Content-ID")) continue;
      cid = std::string(strip_angles(h.value));
      break;
    }
    // An attachment disposition or a name is enough to keep a part that has a Content-ID. The
    // detail gives only the type, so several inline image/png parts produce a single entry.
    if (cid && !attachment && !name) {
      note(loss, feature::kRelatedCid, kDropped,
           fmt::format("an inline {} part referenced by cid: is not carried; the HTML body cannot resolve it", type));
      continue;
    }
    auto bytes = msg.body_bytes(p);
    if (!bytes) {
      note(loss, feature::kContent, kDropped,
           fmt::format("a {} attachment part failed to decode and was dropped", type));
      continue;
    }
    MailAttachment a;
    a.size = bytes->size();
    // The size is recorded even when the bytes are not. A part of exactly 5242880 bytes is still
    // encoded; one byte more leaves contentB64 empty.
    if (a.size <= kInlineCap && content == AttachmentContent::Inline) a.contentB64 = base64::encode(*bytes);
    if (name) {
      a.filename = *name;
    } else {
      a.filename = default_attachment_name(type);
      if (type == "message/rfc822")
        note(loss, feature::kMessageRfc822, kDegraded,
             "a forwarded message (message/rfc822) is carried as an opaque attachment; its content is not read as a "
             "message");
    }
    // Tests the size alone, not content, so a SizeOnly caller gets the same note.
    if (a.size > kInlineCap)
      note(loss, feature::kOversize, kDegraded,
           fmt::format("attachment \"{}\" ({} bytes) exceeds the {}-byte inline cap; its bytes are not included",
                       a.filename, a.size, kInlineCap));
    a.mimeType = type;
    a.contentId = std::move(cid);
    out.attachments.push_back(std::move(a));
  }
}

// Each element written by `write` as one item of a JSON array.
template <class T, class F>
void write_array(wire::ArrayWriter&& array, const std::vector<T>& list, F write) {
  for (const auto& item : list) array.item_with([&](std::string& out, wire::Layout, int) { write(out, item); });
}

// write_json is an overload set and cannot be deduced as the template argument, so a lambda
// selects the overload.
void write_loss_list(wire::ArrayWriter&& array, const LossList& list) {
  write_array(std::move(array), list, [](std::string& out, const LossEntry& e) { write_json(out, e); });
}

}  // namespace

// Equality covers all three fields, so entries with the same featureId but different details are
// both kept, in the order they were first added.
void add_loss(LossList& list, LossEntry e) {
  for (const auto& have : list)
    if (have == e) return;
  list.push_back(std::move(e));
}

std::expected<ParsedMessage, std::string> parse_message(std::string_view raw) {
  auto parsed = mime::parse(raw);
  if (!parsed) return std::unexpected("Parse: " + parsed.error());
  // Parts refer to their bodies by offset into raw, not by pointer, so they stay valid when the
  // whole result is moved.
  return std::move(*parsed);
}

// root() takes the front of parts, so msg must hold at least one part.
MailContent extract_mail_content(const ParsedMessage& msg, LossList& loss, AttachmentContent content) {
  MailContent out;
  recipients(msg.root(), "To", out.to, loss);
  recipients(msg.root(), "Cc", out.cc, loss);
  date_check(msg.root(), loss);
  body_walk(msg, out, loss);
  attachment_walk(msg, out, loss, content);
  // A body that is itself a base64 archive becomes an attachment and is cleared so it does not
  // appear twice. The plain text is tried first, and the HTML only if that fails.
  if (out.attachments.empty()) {
    if (auto a = sniff_report_archive(out.bodyText, content)) {
      out.attachments.push_back(std::move(*a));
      out.bodyText.clear();
    } else if (auto h = sniff_report_archive(out.bodyHtml, content)) {
      out.attachments.push_back(std::move(*h));
      out.bodyHtml.clear();
    }
  }
  return out;
}

std::expected<MailMessage, std::string> read_message(std::string_view raw, AttachmentContent content) {
  auto parsed = parse_message(raw);
  if (!parsed) return std::unexpected(parsed.error());
  MailMessage m;
  // The extraction writes straight into m.loss, so only the content fields need moving afterwards.
  MailContent c = extract_mail_content(*parsed, m.loss, content);
  m.to = std::move(c.to);
  m.cc = std::move(c.cc);
  m.bodyHtml = std::move(c.bodyHtml);
  m.bodyText = std::move(c.bodyText);
  m.attachments = std::move(c.attachments);
  return m;
}

std::string default_attachment_name(std::string_view mime_type) {
  std::size_t slash = mime_type.rfind('/');
  // "application/pdf" gives "attachment.pdf" and "image/svg+xml" gives "attachment.svg+xml"; a
  // type without a slash is used whole.
  return "attachment." + std::string(slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1));
}

std::optional<MailAttachment> sniff_report_archive(std::string_view body, AttachmentContent content) {
  std::string compact;
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < body.size()) {
    std::size_t start = i;
    char32_t c = text::decode_char(body, i);
    // White space is skipped before counting, so line wrapping does not use up the character
    // limit.
    if (text::is_white_space(c)) continue;
    // The largest allowed archive, 5242880 bytes, encodes to 6990508 characters and fits. This
    // limit alone would admit up to 5242890 bytes, so the decoded size is checked again below.
    if (++chars > 6990520) return std::nullopt;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return std::nullopt;
    compact.append(body.substr(start, i - start));
  }
  if (chars < 64) return std::nullopt;
  auto bytes = base64::decode(compact);
  // The lower bound protects the reads of b[0] to b[3].
  if (!bytes || bytes->size() < 4 || bytes->size() > kInlineCap) return std::nullopt;
  // Compared as unsigned because 0x8B in a signed char is negative and would never match.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  MailAttachment a;
  // Zip files open with a local file header (03 04) or, when they have no entries, with the
  // end-of-directory record (05 06).
  if (b[0] == 0x50 && b[1] == 0x4B && ((b[2] == 0x03 && b[3] == 0x04) || (b[2] == 0x05 && b[3] == 0x06))) {
    a.mimeType = "application/zip";
    a.filename = "report.zip";
  } else if (b[0] == 0x1F && b[1] == 0x8B) {
    a.mimeType = "application/gzip";
    a.filename = "report.gz";
  } else {
    return std::nullopt;
  }
  a.size = bytes->size();
  if (content == AttachmentContent::Inline) a.contentB64 = base64::encode(*bytes);
  return a;
}

std::string normalise_message_id(std::string_view raw) {
  std::string valid = text::lossy_utf8(raw);
  // Trims on both sides of the brackets, so " < id1 > " becomes "<id1>". An identifier with
  // nothing left yields an empty string, not "<>".
  std::string_view v = text::trim(strip_angles(text::trim(valid)));
  if (v.empty()) return {};
  return "<" + std::string(v) + ">";
}

std::string decode_header_line_value(std::string_view raw) {
  // The name is only a carrier that lets parse_headers do the unfolding and encoded-word decoding;
  // it is not part of the result. Only the first header's value is returned.
  std::string line = "Subject: ";
  line.append(raw);
  std::size_t pos = 0;
  auto headers = mime::parse_headers(line, pos);
  if (headers.empty()) return text::lossy_utf8(raw);
  return headers.front().value;
}

void write_json(std::string& out, const LossEntry& e) {
  wire::ObjectWriter(out).field("featureId", e.featureId).field("action", e.action).field("detail", e.detail);
}

void write_json(std::string& out, const MailAttachment& a) {
  wire::ObjectWriter w(out);
  w.field("filename", a.filename).field("mimeType", a.mimeType).field("size", a.size);
  // contentId is left out when unset, whereas contentB64 is written even when empty, so a reader
  // must use size to tell an omitted body from an empty one.
  w.field_if("contentId", a.contentId);
  w.field("contentB64", a.contentB64);
}

void write_json(std::string& out, const MailMessage& m) {
  wire::ObjectWriter w(out);
  w.field("id", m.id).field("messageId", m.messageId).field("threadId", m.threadId).field("from", m.from);
  w.array("to").items(m.to);
  w.array("cc").items(m.cc);
  w.field("date", m.date).field("subject", m.subject).field("bodyHtml", m.bodyHtml).field("bodyText", m.bodyText);
  write_array(w.array("attachments"), m.attachments,
              [](std::string& o, const MailAttachment& a) { write_json(o, a); });
  // The key is absent for a message without losses, unlike in a SendReceipt, where it is written
  // regardless.
  if (!m.loss.empty()) write_loss_list(w.array("loss"), m.loss);
}

void write_json(std::string& out, const std::vector<MailMessage>& list) {
  write_array(wire::ArrayWriter(out), list, [](std::string& o, const MailMessage& m) { write_json(o, m); });
}

void write_json(std::string& out, const SendReceipt& r) {
  wire::ObjectWriter w(out);
  w.field("messageId", r.messageId);
  write_loss_list(w.array("loss"), r.loss);
}

// Spells out the fields instead of calling write_json, which puts featureId first.
void write_loss_list_sorted_keys(std::string& out, const LossList& list) {
  write_array(wire::ArrayWriter(out), list, [](std::string& o, const LossEntry& e) {
    wire::ObjectWriter(o).field("action", e.action).field("detail", e.detail).field("featureId", e.featureId);
  });
}

}  // namespace halm::mime
