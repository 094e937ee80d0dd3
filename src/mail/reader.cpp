/*
 * Parses a raw mail message, extracts recipients, bodies and attachments, and writes the results
 * as JSON. Whatever cannot be carried faithfully is noted in a LossList that is passed through the
 * extraction steps and kept free of duplicates by add_loss. extract_mail_content reads the headers
 * first, then the bodies, then the attachments. The archive check has to come last, because it
 * runs only when no attachment was found and it may empty a body. The JSON writers build on key
 * and append_json_string and emit their keys in a fixed order.
 */
#include "mail/reader.h"

#include <fmt/format.h>

#include "mail/address.h"
#include "mail/date.h"
#include "mail/rfc2047.h"
#include "mail/util.h"

namespace halm::mail {

namespace {

LossEntry entry(std::string_view id, std::string_view action, std::string detail) {
  return LossEntry{std::string(id), std::string(action), std::move(detail)};
}

// The header name is trimmed before comparison, so "To " with a trailing space still matches "To".
bool name_is(const mime::Header& h, std::string_view wanted) { return iequals_ascii(trim_ws(h.name), wanted); }

// An empty display name counts as none, which avoids output that starts with a bare space before
// the angle bracket.
std::string format_mailbox(const Mailbox& m) {
  if (m.display_name && !m.display_name->empty()) return fmt::format("{} <{}>", *m.display_name, m.address);
  return m.address;
}

// Repeated headers of the same name add to one list. A header that yields no entry falls back to
// its decoded text, so a malformed recipient line remains visible to the reader.
void recipients(const mime::Part& root, std::string_view name, std::vector<std::string>& list, LossList& loss) {
  for (const auto& h : root.headers) {
    if (!name_is(h, name)) continue;
    std::size_t before = list.size();
    // The raw text is parsed, not the decoded value, because encoded words may decode to commas or
    // angle brackets that would then read as address syntax.
    auto items = parse_address_list(h.raw);
    if (items) {
      for (const auto& item : *items) {
        if (const auto* m = std::get_if<Mailbox>(&item)) {
          list.push_back(format_mailbox(*m));
        } else {
          const auto& g = std::get<Group>(item);
          // A group with members is flattened into them and its name is lost. An empty group keeps
          // its name, as in "undisclosed-recipients:;".
          if (!g.members.empty()) {
            for (const auto& member : g.members) list.push_back(format_mailbox(member));
          } else if (!g.name.empty()) {
            list.push_back(g.name + ":;");
          }
        }
      }
    }
    // The size is compared per header, so addresses from an earlier header do not hide the failure
    // of a later one. Blank headers are skipped without a loss entry.
    if (list.size() != before || is_blank(h.value)) continue;
    list.push_back(h.value);
    add_loss(loss, entry(feature::kRecipients, kDegraded,
                         fmt::format("the {} header {}; its decoded text is carried as one entry", name,
                                     items ? "parsed to no address at all"
                                           : "could not be parsed as an address list")));
  }
}

// Adds only loss entries and stores no date. It judges the first Date header and stops there, and
// a message without one adds nothing.
void date_check(const mime::Part& root, LossList& loss) {
  for (const auto& h : root.headers) {
    if (!name_is(h, "Date")) continue;
    auto t = parse_rfc5322_date(trim_ws(h.value));
    // A timestamp of 0 or below is reported as unparseable, so a date at exactly the 1970 epoch
    // takes the second branch.
    if (t && *t > 0)
      add_loss(loss, entry(feature::kDate, kDegraded,
                           "the Date header is carried as its raw text rather than a parsed timestamp; readers "
                           "must parse it themselves and any zone handling is theirs"));
    else
      add_loss(loss, entry(feature::kDate, kDegraded,
                           "the Date header could not be parsed as an RFC 5322 date and is carried as its raw text"));
    return;
  }
}

// Picks the decoding by what the part declares and what its bytes hold, and records a loss
// whenever the charset had to be guessed. Returns nullopt when the part cannot be decoded. The
// label is used only in loss messages.
std::optional<std::string> decode_body(const ParsedMessage& msg, const mime::Part& p, std::string_view label,
                                       LossList& loss) {
  std::string cs;
  if (const std::string* v = mime::find_param(p.ctype_params, "charset")) cs = ascii_lower(trim_ws(*v));
  // A declared charset other than ASCII is left to body_text without a loss entry. The rest of the
  // function handles parts that declare ASCII or nothing.
  if (!cs.empty() && cs != "ascii" && cs != "us-ascii") {
    auto t = msg.body_text(p);
    if (!t) return std::nullopt;
    return std::move(*t);
  }
  auto raw = msg.body_bytes(p);
  if (!raw) return std::nullopt;
  // Pure 7-bit content fits the ASCII assumption, so no guess is needed and no loss is recorded.
  if (!has_high_byte(*raw)) {
    auto t = msg.body_text(p);
    if (!t) return std::nullopt;
    return std::move(*t);
  }
  std::string phrase = cs.empty() ? std::string("declares no charset") : "declares charset " + cs;
  // UTF-8 is tested before the single-byte fallback, since windows-1252 would also take such
  // bytes: C3 A9 is "é" in UTF-8 but would come out as "Ã©".
  if (is_valid_utf8(*raw)) {
    add_loss(loss, entry(feature::kCharsetFallback, kDegraded,
                         fmt::format("the {} body {} but carries non-ASCII bytes; they are valid UTF-8 and were "
                                     "decoded as UTF-8 (a guess, not a declaration)",
                                     label, phrase)));
    // Returns the bytes directly, because body_text would apply its windows-1252 fallback to them.
    return std::move(*raw);
  }
  add_loss(loss, entry(feature::kCharsetFallback, kDegraded,
                       fmt::format("the {} body {} but carries non-ASCII bytes that are not UTF-8; decoded as "
                                   "windows-1252 ({}'s us-ascii fallback), so some characters may be wrong",
                                   label, phrase, kParserName)));
  auto t = msg.body_text(p);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Fills one slot per body type from the list of parts, and a later part replaces an earlier one of
// the same type. Only the MIME type selects the slot, and the comparison expects it in lowercase.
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
      add_loss(loss, entry(feature::kContent, kDropped,
                           fmt::format("a {} body part failed to decode and was dropped", label)));
      // A part that fails to decode leaves the body found earlier in place.
      continue;
    }
    // Replacing an empty body loses nothing, so only a non-empty one is reported.
    if (!slot->empty())
      add_loss(loss, entry(feature::kNested, kDropped,
                           fmt::format("an earlier {} body was overwritten by a later part (last-wins over the "
                                       "nested MIME tree)",
                                       label)));
    *slot = std::move(*text);
    // From here on only the flowed format of plain text is examined. The text itself is stored
    // unchanged, and the entry just tells the reader how it will look.
    if (label != "text/plain") continue;
    const std::string* format = mime::find_param(p.ctype_params, "format");
    if (!format || !iequals_ascii(trim_ws(*format), "flowed")) continue;
    const std::string* delsp = mime::find_param(p.ctype_params, "delsp");
    if (delsp && iequals_ascii(trim_ws(*delsp), "yes"))
      add_loss(loss, entry(feature::kFormatFlowed, kDegraded,
                           "the text/plain body declares format=flowed; delsp=yes (RFC 3676) but is carried as "
                           "written: soft line breaks are not reflowed and their trailing spaces are kept, so "
                           "flowed paragraphs render hard-wrapped"));
    else
      add_loss(loss, entry(feature::kFormatFlowed, kDegraded,
                           "the text/plain body declares format=flowed (RFC 3676) but is carried as written: soft "
                           "line breaks are not reflowed, so flowed paragraphs render hard-wrapped"));
  }
}

// Sorts the leaf parts into bodies handled elsewhere, dropped parts with a loss entry, and
// attachments. The order of the tests matters: unnamed text parts are settled first, then inline
// parts with a Content-ID, and what remains is listed.
void attachment_walk(const ParsedMessage& msg, MailContent& out, LossList& loss) {
  for (const auto& p : msg.parts) {
    // The prefix test also catches a multipart container that has no children.
    if (!p.children.empty() || p.mimetype.starts_with("multipart/")) continue;
    // The filename from Content-Disposition wins, and the name parameter of Content-Type is only a
    // fallback.
    const std::string* name = mime::find_param(p.disposition_params, "filename");
    if (!name) name = mime::find_param(p.ctype_params, "name");
    const std::string& type = p.mimetype;
    bool attachment = p.disposition == "attachment";
    if (!attachment && type.starts_with("text/") && !name) {
      // body_walk has already dealt with these two types, so skipping them here is not a loss.
      if (type == "text/html" || type == "text/plain") continue;
      if (type == "text/calendar")
        add_loss(loss, entry(feature::kCalendar, kDropped,
                             "a text/calendar part (calendar invite) was dropped: it is neither surfaced as a body "
                             "nor listed as an attachment"));
      else
        add_loss(loss, entry(feature::kTextualPart, kDropped,
                             fmt::format("an unnamed {} part was dropped: it is neither surfaced as a body nor "
                                         "listed as an attachment",
                                         type)));
      continue;
    }
    // Takes the first Content-ID and strips its angle brackets, so "<logo1>" becomes "logo1", the
    // form a cid: reference uses.
    std::optional<std::string> cid;
    for (const auto& h : p.headers) {
      if (!iequals_ascii(h.name, "Content-ID")) continue;
      std::string_view v = h.value;
      while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
      cid = std::string(v);
      break;
    }
    // A Content-ID with neither a filename nor an attachment disposition marks a part meant to be
    // shown inside the HTML. With either of them, the part is listed and keeps its contentId.
    if (cid && !attachment && !name) {
      add_loss(loss, entry(feature::kRelatedCid, kDropped,
                           fmt::format("an inline {} part referenced by cid: is not carried; the HTML body cannot "
                                       "resolve it",
                                       type)));
      continue;
    }
    auto bytes = msg.body_bytes(p);
    if (!bytes) {
      add_loss(loss, entry(feature::kContent, kDropped,
                           fmt::format("a {} attachment part failed to decode and was dropped", type)));
      continue;
    }
    MailAttachment a;
    // The size is the full byte count even when the content is left out for exceeding kInlineCap.
    a.size = bytes->size();
    if (a.size <= kInlineCap) a.contentB64 = base64_encode(*bytes);
    if (name) {
      a.filename = *name;
    } else {
      a.filename = default_attachment_name(type);
      if (type == "message/rfc822")
        add_loss(loss, entry(feature::kMessageRfc822, kDegraded,
                             "a forwarded message (message/rfc822) is carried as an opaque attachment; its content "
                             "is not read as a message"));
    }
    // An empty attachment also encodes to an empty string, so the size test separates it from one
    // that was over the cap.
    if (a.contentB64.empty() && a.size > 0)
      add_loss(loss, entry(feature::kOversize, kDegraded,
                           fmt::format("attachment \"{}\" ({} bytes) exceeds the {}-byte inline cap; its bytes are "
                                       "not included",
                                       a.filename, a.size, kInlineCap)));
    a.mimeType = type;
    a.contentId = std::move(cid);
    out.attachments.push_back(std::move(a));
  }
}

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, list[i]);
  }
  out += ']';
}

void write_loss_list(std::string& out, const LossList& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_json(out, list[i]);
  }
  out += ']';
}

// Writes the comma that precedes a key. The first key of an object must pass first = true, or the
// JSON would begin with a stray comma.
void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  append_json_string(out, k);
  out += ':';
}

}  // namespace

// Skips an entry equal to one already present and keeps the order of first occurrence. Three
// undecodable image/png attachments therefore leave a single entry, as their text is the same.
void add_loss(LossList& list, LossEntry e) {
  for (const auto& have : list)
    if (have == e) return;
  list.push_back(std::move(e));
}

std::expected<ParsedMessage, std::string> parse_message(std::string_view raw) {
  auto parsed = mime::parse(raw);
  if (!parsed) return std::unexpected("Parse: " + parsed.error());
  return std::move(*parsed);
}

// Appends to the caller's loss list, which may already hold entries.
MailContent extract_mail_content(const ParsedMessage& msg, LossList& loss) {
  MailContent out;
  recipients(msg.root(), "To", out.to, loss);
  recipients(msg.root(), "Cc", out.cc, loss);
  date_check(msg.root(), loss);
  body_walk(msg, out, loss);
  attachment_walk(msg, out, loss);
  // With no attachment found, a body may itself be an archive pasted as Base64. The text body is
  // tried first and the HTML body only if that fails. The matching body is cleared so the same
  // data is not carried twice.
  if (out.attachments.empty()) {
    if (auto a = sniff_report_archive(out.bodyText)) {
      out.attachments.push_back(std::move(*a));
      out.bodyText.clear();
    } else if (auto h = sniff_report_archive(out.bodyHtml)) {
      out.attachments.push_back(std::move(*h));
      out.bodyHtml.clear();
    }
  }
  return out;
}

// The loss list is filled in place through the reference, so it is not among the fields moved
// below. Fields such as id, from, date and subject are not set here and keep their defaults.
std::expected<MailMessage, std::string> read_message(std::string_view raw) {
  auto parsed = parse_message(raw);
  if (!parsed) return std::unexpected(parsed.error());
  MailMessage m;
  MailContent c = extract_mail_content(*parsed, m.loss);
  m.to = std::move(c.to);
  m.cc = std::move(c.cc);
  m.bodyHtml = std::move(c.bodyHtml);
  m.bodyText = std::move(c.bodyText);
  m.attachments = std::move(c.attachments);
  return m;
}

// "image/png" gives "attachment.png" and "message/rfc822" gives "attachment.rfc822". A type
// without a slash is used whole.
std::string default_attachment_name(std::string_view mime_type) {
  std::size_t slash = mime_type.rfind('/');
  return "attachment." + std::string(slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1));
}

// Accepts a body only if it is entirely Base64 apart from whitespace and decodes to a ZIP or gzip
// signature. Ordinary prose fails at its first comma or full stop, so the scan usually ends early.
std::optional<MailAttachment> sniff_report_archive(std::string_view body) {
  std::string compact;
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < body.size()) {
    std::size_t start = i;
    char32_t c = next_char(body, i);
    if (is_white_space(c)) continue;
    // Bounds the buffer while scanning. This many characters decode to at most 5242890 bytes, and
    // kInlineCap is then applied to the actual decoded size.
    if (++chars > 6990520) return std::nullopt;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return std::nullopt;
    compact.append(body.substr(start, i - start));
  }
  // Rejects short texts made only of letters, such as a one-word reply, before decoding.
  if (chars < 64) return std::nullopt;
  auto bytes = base64_decode_strict(compact);
  // At least four bytes are needed because the signature test below reads b[0] to b[3].
  if (!bytes || bytes->size() < 4 || bytes->size() > kInlineCap) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  MailAttachment a;
  // 50 4B is "PK". 03 04 opens a local file header, and 05 06 is the end record with which an
  // empty ZIP begins.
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
  a.contentB64 = base64_encode(*bytes);
  return a;
}

// Brings an id into the form with one pair of angle brackets: "abc", "<abc>" and " <<abc> " all
// become "<abc>". If nothing is left, as with "<>", the result is empty. The view v points into
// text, so text must outlive it.
std::string normalise_message_id(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  std::string_view v = trim_ws(text);
  while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
  v = trim_ws(v);
  if (v.empty()) return {};
  return "<" + std::string(v) + ">";
}

// Puts the value behind a made-up Subject name so that the MIME header parser does the decoding.
// Only the first parsed header is used, and if none is found the raw bytes are returned as
// repaired UTF-8.
std::string decode_header_line_value(std::string_view raw) {
  std::string line = "Subject: ";
  line.append(raw);
  std::size_t pos = 0;
  auto headers = mime::parse_headers(line, pos);
  if (headers.empty()) return lossy_utf8(raw);
  return headers.front().value;
}

void write_json(std::string& out, const LossEntry& e) {
  out += '{';
  key(out, "featureId", true);
  append_json_string(out, e.featureId);
  key(out, "action");
  append_json_string(out, e.action);
  key(out, "detail");
  append_json_string(out, e.detail);
  out += '}';
}

// contentId is left out when absent, while contentB64 is written even if empty. A consumer has to
// look at size to tell an omitted payload from an empty file.
void write_json(std::string& out, const MailAttachment& a) {
  out += '{';
  key(out, "filename", true);
  append_json_string(out, a.filename);
  key(out, "mimeType");
  append_json_string(out, a.mimeType);
  key(out, "size");
  out += std::to_string(a.size);
  if (a.contentId) {
    key(out, "contentId");
    append_json_string(out, *a.contentId);
  }
  key(out, "contentB64");
  append_json_string(out, a.contentB64);
  out += '}';
}

// The loss key appears only when there is something to report, unlike in a send receipt.
void write_json(std::string& out, const MailMessage& m) {
  out += '{';
  key(out, "id", true);
  append_json_string(out, m.id);
  key(out, "messageId");
  append_json_string(out, m.messageId);
  key(out, "threadId");
  append_json_string(out, m.threadId);
  key(out, "from");
  append_json_string(out, m.from);
  key(out, "to");
  write_string_list(out, m.to);
  key(out, "cc");
  write_string_list(out, m.cc);
  key(out, "date");
  append_json_string(out, m.date);
  key(out, "subject");
  append_json_string(out, m.subject);
  key(out, "bodyHtml");
  append_json_string(out, m.bodyHtml);
  key(out, "bodyText");
  append_json_string(out, m.bodyText);
  key(out, "attachments");
  out += '[';
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    if (i) out += ',';
    write_json(out, m.attachments[i]);
  }
  out += ']';
  if (!m.loss.empty()) {
    key(out, "loss");
    write_loss_list(out, m.loss);
  }
  out += '}';
}

void write_json(std::string& out, const std::vector<MailMessage>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_json(out, list[i]);
  }
  out += ']';
}

// Both keys are written in every case: a missing messageId becomes null and an empty loss list
// becomes [].
void write_json(std::string& out, const SendReceipt& r) {
  out += '{';
  key(out, "messageId", true);
  if (r.messageId) append_json_string(out, *r.messageId);
  else out += "null";
  key(out, "loss");
  write_loss_list(out, r.loss);
  out += '}';
}

// Same data as write_loss_list but with keys in alphabetical order, so the bytes differ. A new
// field must be inserted at its sorted place.
void write_loss_list_sorted_keys(std::string& out, const LossList& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += '{';
    key(out, "action", true);
    append_json_string(out, list[i].action);
    key(out, "detail");
    append_json_string(out, list[i].detail);
    key(out, "featureId");
    append_json_string(out, list[i].featureId);
    out += '}';
  }
  out += ']';
}

}  // namespace halm::mail
