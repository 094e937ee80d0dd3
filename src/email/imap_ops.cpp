/*
 * Carries out the mail commands: listing and searching folders, reading messages and threads, and
 * marking mail read. Most entry points pass a work function to with_session, some with a check of
 * the arguments, and get back JSON text or "ok"; test_login opens its own connection instead. The
 * work functions select the folder first, because sequence numbers and UIDs only mean something
 * inside it, then turn fetched items into summaries or full messages. The helpers between them
 * compute ranges, snippets and search criteria without a connection.
 */
#include "email/imap_ops.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "email/assemble.h"
#include "mime/mime.h"
#include "storage/migrations.h"

namespace halm::email {

namespace {

using Result = std::expected<std::string, std::string>;


// Covers the C0 range, DEL and the C1 range, so U+0085, a line separator in some texts, counts as
// well.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The bytes are made valid UTF-8 first, and characters are then copied whole, so multi-byte text
// survives: "a", CR, LF, "b" becomes "ab".
std::string without_controls(std::string_view s) {
  const std::string valid = text::lossy_utf8(s);
  std::string out;
  std::size_t i = 0;
  while (i < valid.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_char(valid, i);
    if (!is_control(c)) out.append(valid, start, i - start);
  }
  return out;
}

// Needs a full match regardless of ASCII case: "Subject" gives SUBJECT, while "subj" gives
// nothing. The returned view points into the static table and outlives the call.
std::optional<std::string_view> field_keyword(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"to", "TO"}, {"cc", "CC"}, {"bcc", "BCC"}, {"from", "FROM"}, {"body", "BODY"}, {"text", "TEXT"},
      {"subject", "SUBJECT"}};
  const std::string lower = text::ascii_lower(name);
  for (const auto& [n, k] : kFields)
    if (lower == n) return k;
  return std::nullopt;
}

wire::Value loss_value(const mime::LossEntry& e) {
  return wire::Value(wire::Object{{"featureId", e.featureId}, {"action", e.action}, {"detail", e.detail}});
}

// A row stands for a single message, which is why messageCount is fixed at 1 and labels is an
// empty array.
wire::Value summary_value(const ThreadSummary& r) {
  wire::Array participants;
  for (const auto& p : r.participants) participants.emplace_back(p);
  return wire::Value(wire::Object{{"id", r.id},
                                  {"subject", r.subject},
                                  {"participants", wire::Value(std::move(participants))},
                                  {"lastDate", r.lastDate},
                                  {"snippet", r.snippet},
                                  {"snippetTruncated", r.snippetTruncated},
                                  {"unread", r.unread},
                                  {"labels", wire::Value(wire::Array{})},
                                  {"messageCount", 1}});
}

// One UID, one leading "+" allowed; 0 when it does not read.
std::uint32_t uid_or_zero(std::string_view uid) { return storage::parse_u32_decimal(uid).value_or(0); }

// Keeps the given order, so 9, 7, 5 becomes "9,7,5". An empty list gives an empty string, which is
// no message set; the callers pass at least one UID.
std::string join_uids(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (std::uint32_t u : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(u);
  }
  return out;
}

// PEEK keeps the server from setting \Seen, so listing a folder does not mark its mail read. The
// <0.2000> form asks for the first 2000 bytes only.
std::string fetch_items(std::size_t peek) { return fmt::format("(UID FLAGS ENVELOPE BODY.PEEK[TEXT]<0.{}>)", peek); }

}  // namespace

// ---- pure pieces

std::optional<std::pair<std::uint32_t, std::uint32_t>> fetch_range(std::uint32_t exists, std::uint32_t offset,
                                                                   std::uint32_t count) {
  if (exists == 0 || count == 0 || offset >= exists) return std::nullopt;
  const std::uint64_t reach = std::uint64_t{offset} + count;  // no wrap-around
  // Sequence numbers grow towards the newest message, so pages count back from the end. With 100
  // messages, offset 20 and count 30, reach is 50 and the range is 51 to 80; with offset 90 and
  // count 30 it stops at 1 to 10.
  const std::uint32_t start = exists > reach ? static_cast<std::uint32_t>(exists - reach + 1) : 1;
  const std::uint32_t end = exists - offset;
  return std::pair{start, end};
}

// The peek holds the body without the message's headers, so the boundary has to be found in the
// body itself. A small header naming that boundary is then put in front, which lets the normal
// MIME parser split and decode the parts. Any failure returns nothing, and make_snippet uses the
// raw peek instead.
std::optional<std::string> multipart_peek_text(std::string_view peek) {
  // The framing comes first (after a preamble, if any): "--" and the boundary, then a part's header.
  std::string boundary;
  std::size_t pos = 0;
  // Only the first 20 lines are searched, which leaves room for a short preamble.
  for (int n = 0; n < 20 && boundary.empty(); ++n) {
    const std::size_t eol = peek.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = peek.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line starting with two dashes is not enough, as signatures and rulers look like that too;
    // the next line must also begin with a Content- header. Since eol is a valid index, eol + 1 is
    // at most the size and substr cannot throw.
    if (line.size() > 2 && line.substr(0, 2) == "--" && text::ascii_lower(peek.substr(eol + 1, 8)) == "content-")
      boundary = std::string(text::trim(line.substr(2)));
    pos = eol + 1;
  }
  // The boundary is put between quotes below, where a quote or backslash would change how the
  // header reads.
  if (boundary.empty() || boundary.find_first_of("\"\\") != std::string::npos) return std::nullopt;
  auto parsed = mime::parse("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" +
                            std::string(peek));
  if (!parsed) return std::nullopt;
  const mime::Part* best = nullptr;
  for (const auto& p : parsed->parts) {
    // Containers have no text of their own, and an attached text file must not pass for the
    // message body.
    if (!p.children.empty() || p.disposition == "attachment") continue;
    if (p.mimetype == "text/plain") {
      best = &p;
      break;
    }
    // The first HTML part is only held in reserve, and the loop goes on, because a later plain
    // text part is preferred.
    if (p.mimetype == "text/html" && !best) best = &p;
  }
  if (!best) return std::nullopt;
  auto t = parsed->body_text(*best);
  if (!t) return std::nullopt;
  return std::string(text::trim(*t));
}

std::pair<std::string, bool> make_snippet(const std::optional<std::string>& peek, std::size_t peek_size,
                                          std::size_t limit) {
  // No body means an empty snippet that does not count as truncated.
  if (!peek) return {std::string(), false};
  const std::string valid = text::lossy_utf8(multipart_peek_text(*peek).value_or(*peek));
  std::string cleaned;
  cleaned.reserve(valid.size());
  // Going byte by byte is fine in valid UTF-8, where CR and LF values never occur inside a longer
  // character. CR LF becomes one space.
  for (char c : valid) {
    if (c == '\r') continue;
    cleaned.push_back(c == '\n' ? ' ' : c);
  }
  std::string snippet(text::prefix_chars(cleaned, limit));
  const bool more_chars = snippet.size() < cleaned.size();
  // A peek that filled the requested size counts as truncated even if the body ended exactly
  // there, since the two cases look alike from here.
  return {std::move(snippet), peek->size() >= peek_size || more_chars};
}

// Uses the first From address only. Name and address together give the quoted form with angle
// brackets, either one alone is shown as it is, and with neither the result is "Unknown".
std::string sender_display(const std::optional<imap::Envelope>& env) {
  if (!env || env->from.empty()) return "Unknown";
  const imap::Address& a = env->from.front();
  std::optional<std::string> name;
  if (a.name) {
    std::string decoded = decode_header_text(*a.name);
    // A name that decodes to nothing but white space counts as missing, so the address is shown
    // alone.
    if (!text::trim(decoded).empty()) name = std::move(decoded);
  }
  const std::string mailbox = text::lossy_utf8(a.mailbox.value_or(""));
  const std::string host = text::lossy_utf8(a.host.value_or(""));
  std::optional<std::string> address;
  // One half is enough: a missing host leaves the "@" at the end, a missing mailbox leaves it at
  // the front.
  if (!mailbox.empty() || !host.empty()) address = mailbox + "@" + host;
  if (name && address) return "\"" + *name + "\" <" + *address + ">";
  if (name) return *name;
  if (address) return *address;
  return "Unknown";
}

// `uid_validity` is the folder's UIDVALIDITY: the page keys its message cache by
// UID and drops it when this changes.
std::string summaries_json(const std::vector<ThreadSummary>& rows, std::uint64_t total, std::uint32_t uid_validity) {
  mime::LossList loss;
  // Loss notes describe rows that are really there, so an empty page carries none.
  if (!rows.empty()) {
    mime::add_loss(loss, {std::string(mime::feature::kSnippet), std::string(mime::kDegraded),
                          "a single-part body's snippet is a raw peek: its quoted-printable/base64 text arrives encoded (a multipart "
                          "body's snippet is its first text part, decoded)"});
  }
  // The date note appears once for the whole page, and only if at least one row shows a date.
  const bool any_date = std::any_of(rows.begin(), rows.end(), [](const ThreadSummary& r) {
    return !text::trim(r.lastDate).empty();
  });
  if (any_date) {
    mime::add_loss(loss, {std::string(mime::feature::kDate), std::string(mime::kDegraded),
                          "lastDate is the raw Date header text of each row, not a parsed timestamp"});
  }
  wire::Array threads;
  for (const auto& r : rows) threads.push_back(summary_value(r));
  wire::Object top{{"threads", wire::Value(std::move(threads))},
                   {"total", wire::Value(total)},
                   {"uidValidity", wire::Value(static_cast<std::uint64_t>(uid_validity))}};
  if (!loss.empty()) {
    wire::Array l;
    for (const auto& e : loss) l.push_back(loss_value(e));
    top.emplace_back("loss", wire::Value(std::move(l)));
  }
  return wire::write_compact_sorted(wire::Value(std::move(top)));
}

// Control characters go first, because a quoted IMAP string cannot hold CR or LF.
std::string imap_quote(std::string_view s) {
  const std::string clean = without_controls(s);
  return imap::quoted(clean);
}

// Turns what a user typed into one search key, trying flag words, then "field:value", then "field
// value", and finally a text search. "unread" gives UNSEEN, "from: ann" gives FROM "ann", "subject
// lunch plan" gives SUBJECT "lunch plan", and "10:30 call" gives TEXT "10:30 call", since "10" is
// no field.
std::string search_criteria(std::string_view query) {
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return "ALL";
  static constexpr std::pair<std::string_view, std::string_view> kFlagWords[] = {
      {"READ", "SEEN"},       {"SEEN", "SEEN"},         {"UNREAD", "UNSEEN"},       {"UNSEEN", "UNSEEN"},
      {"STAR", "FLAGGED"},    {"STARRED", "FLAGGED"},   {"FLAGGED", "FLAGGED"},     {"UNSTARRED", "UNFLAGGED"},
      {"UNFLAGGED", "UNFLAGGED"}};
  // The whole query has to be the flag word: "unread bills" goes on to the text search.
  for (const auto& [word, key] : kFlagWords)
    if (text::iequals_ascii(trimmed, word)) return std::string(key);

  std::optional<std::string_view> keyword;
  std::string_view value;
  // Only the first colon splits, so later ones stay in the value.
  if (const std::size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
    if (auto k = field_keyword(text::trim(trimmed.substr(0, colon)))) {
      keyword = k;
      value = text::trim(trimmed.substr(colon + 1));
    }
  }
  if (!keyword) {
    std::size_t i = 0;
    while (i < trimmed.size()) {
      const std::size_t start = i;
      const char32_t c = text::decode_char(trimmed, i);
      if (text::is_white_space(c)) {
        if (auto k = field_keyword(trimmed.substr(0, start))) {
          keyword = k;
          value = text::trim(trimmed.substr(i));
        }
        // Only the first word can name a field, so the scan ends at the first white space whether
        // it matched or not.
        break;
      }
    }
  }
  // A field without a value, such as "from:", is searched as plain text.
  if (keyword && !value.empty()) return std::string(*keyword) + " " + imap_quote(value);
  return "TEXT " + imap_quote(trimmed);
}

std::string raw_criteria(std::string_view query) {
  std::string cleaned = without_controls(text::trim(query));
  // Trimmed a second time because removing a control character can expose a space: 0x01 followed
  // by " SEEN" first becomes " SEEN", then "SEEN".
  std::string out(text::trim(cleaned));
  return out.empty() ? "ALL" : out;
}

// Reads backwards from the end and accepts {12} as well as {12+}. Braces without digits, or digits
// without the opening brace, do not count.
bool ends_in_literal_announcement(std::string_view c) {
  if (c.empty() || c.back() != '}') return false;
  c.remove_suffix(1);
  if (!c.empty() && c.back() == '+') c.remove_suffix(1);
  std::size_t digits = 0;
  while (!c.empty() && c.back() >= '0' && c.back() <= '9') {
    c.remove_suffix(1);
    ++digits;
  }
  return digits > 0 && !c.empty() && c.back() == '{';
}

// Loops until no prefix is left, so "Re: FWD: re: lunch" becomes "lunch" and a bare "Re:" becomes
// empty. Each pass removes at least three bytes, so it ends.
std::string strip_reply_prefixes(std::string_view subject) {
  std::string_view s = text::trim(subject);
  for (;;) {
    if (s.size() >= 3 && (text::iequals_ascii(s.substr(0, 3), "re:") || text::iequals_ascii(s.substr(0, 3), "fw:"))) {
      s = text::trim_start(s.substr(3));
    } else if (s.size() >= 4 && text::iequals_ascii(s.substr(0, 4), "fwd:")) {
      s = text::trim_start(s.substr(4));
    } else {
      return std::string(s);
    }
  }
}

// The four known attributes get fixed spellings whatever case the server used. Others are wrapped
// and escaped, so \Trash comes out as Custom("\\Trash").
std::string attribute_text(std::string_view a) {
  if (text::iequals_ascii(a, "\\Noinferiors")) return "NoInferiors";
  if (text::iequals_ascii(a, "\\Noselect")) return "NoSelect";
  if (text::iequals_ascii(a, "\\Marked")) return "Marked";
  if (text::iequals_ascii(a, "\\Unmarked")) return "Unmarked";
  std::string out = "Custom(\"";
  for (char c : a) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

std::string folders_json(const std::vector<imap::ListEntry>& entries) {
  std::string out;
  wire::ArrayWriter arr(out);
  for (const auto& e : entries) {
    std::vector<std::string> attrs;
    for (const auto& a : e.attributes) attrs.push_back(attribute_text(a));
    // A folder that cannot be selected is left out, since reading mail from it would fail at
    // SELECT. The test runs on the converted text, where the server's letter case no longer
    // matters for \Noselect.
    if (std::any_of(attrs.begin(), attrs.end(),
                    [](const std::string& t) { return t.find("NoSelect") != std::string::npos; }))
      continue;
    auto o = arr.object();
    o.array("attributes").items(attrs);
    o.field("delimiter", e.delimiter.value_or("/")).field("name", e.name);
  }
  arr.end();
  return out;
}

// peek_size must be the size the item was fetched with, because make_snippet compares the body's
// length to it to detect truncation. An item without a UID gets the id "0".
ThreadSummary summary_of(const imap::FetchItem& item, std::size_t peek_size, std::size_t limit) {
  ThreadSummary r;
  r.id = std::to_string(item.uid.value_or(0));
  const auto& env = item.envelope;
  if (env && env->subject) r.subject = decode_header_text(*env->subject);
  r.participants.push_back(sender_display(env));
  if (env && env->date) r.lastDate = text::lossy_utf8(*env->date);
  auto [snippet, truncated] = make_snippet(item.body, peek_size, limit);
  r.snippet = std::move(snippet);
  r.snippetTruncated = truncated;
  const auto& flags = item.flags;
  // A row whose answer held no FLAGS counts as unread.
  r.unread = !flags || std::none_of(flags->begin(), flags->end(),
                                    [](const std::string& f) { return text::iequals_ascii(f, "\\Seen"); });
  return r;
}

// ---- the operations

Result fetch_page(PooledSession& s, std::string_view folder, std::uint32_t offset, std::uint32_t count) {
  // Selects every time, even if the folder is already open, because the range below is computed
  // from the message count in this answer.
  auto sel = s.client->select(folder);
  if (!sel) return std::unexpected("IMAP select: " + sel.error());
  // Recorded only after SELECT succeeded, so the session names the folder the server has open.
  s.selected = std::string(folder);
  s.selected_uid_validity = sel->uid_validity;
  const std::uint32_t exists = sel->exists;
  const std::uint32_t uv = sel->uid_validity;
  if (exists == 0) return summaries_json({}, 0, uv);
  auto range = fetch_range(exists, offset, count);
  // A page past the end is empty but still reports the real total.
  if (!range) return summaries_json({}, exists, uv);
  auto items = s.client->fetch(fmt::format("{}:{}", range->first, range->second), fetch_items(kListingPeek));
  if (!items) return std::unexpected("IMAP fetch: " + items.error());
  // Servers may mix in FETCH answers that only report changed flags; having no envelope, they make
  // no row. The pointers lead into items, which must stay unchanged while they are in use.
  std::vector<const imap::FetchItem*> found;
  for (const auto& it : *items)
    if (it.envelope) found.push_back(&it);
  // Newest first by sequence number, whatever order the server answered in.
  std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->seq > b->seq; });
  std::vector<ThreadSummary> rows;
  for (const auto* it : found) rows.push_back(summary_of(*it, kListingPeek, 120));
  return summaries_json(rows, exists, uv);
}

Result search_page(PooledSession& s, const SearchRequest& req) {
  auto sel = select_if_needed(s, req.folder);
  if (!sel) return std::unexpected(std::move(sel.error()));
  const std::uint32_t uv = *sel;
  // Lengths only: the query can be personal and the log travels with problem reports.
  hostlog::line(fmt::format("[imap_search] folder={} input_bytes={} sent_bytes={} passthrough={}", req.folder,
                            req.query.size(), req.criteria.size(), req.raw));
  auto uids = s.client->uid_search(req.criteria);
  if (!uids) return std::unexpected("IMAP search (" + req.criteria + "): " + uids.error());
  // The set removes duplicates, so the total and the page offsets count each message once.
  std::set<std::uint32_t> distinct(uids->begin(), uids->end());
  hostlog::line(fmt::format("[imap_search] folder={} matched={} uids", req.folder, distinct.size()));
  if (distinct.empty()) return summaries_json({}, 0, uv);
  // Read in reverse, the set gives the highest UIDs first, which puts the newest arrivals on the
  // first page.
  std::vector<std::uint32_t> sorted(distinct.rbegin(), distinct.rend());
  if (req.count == 0 || req.offset >= sorted.size()) return summaries_json({}, sorted.size(), uv);
  // With 70 matches, offset 50 and count 50, n is 20 and the page covers indexes 50 to 69.
  const std::size_t n = std::min<std::size_t>(req.count, sorted.size() - req.offset);
  std::vector<std::uint32_t> page(sorted.begin() + req.offset, sorted.begin() + req.offset + n);
  // Pages of ten rows or fewer get longer snippets. n is the size of this page and not of the
  // result, so a short last page of a large search is narrow as well.
  const bool narrow = n <= 10;
  const std::size_t peek = narrow ? 2000 : kListingPeek;
  const std::size_t limit = narrow ? 1500 : 120;
  hostlog::line(fmt::format("[imap_search] folder={} page={} narrow={} peek={}", req.folder, n, narrow, peek));
  auto items = s.client->uid_fetch(join_uids(page), fetch_items(peek));
  if (!items) return std::unexpected("IMAP fetch: " + items.error());
  std::vector<const imap::FetchItem*> found;
  for (const auto& it : *items)
    if (it.envelope) found.push_back(&it);
  // The server need not answer in the order asked, so the page is sorted again, highest UID first.
  std::stable_sort(found.begin(), found.end(),
                   [](auto* a, auto* b) { return a->uid.value_or(0) > b->uid.value_or(0); });
  std::vector<ThreadSummary> rows;
  for (const auto* it : found) rows.push_back(summary_of(*it, peek, limit));
  // The total counts all matches, not just the rows of this page.
  return summaries_json(rows, sorted.size(), uv);
}

// Builds a thread from a subject: fetches the message's envelope, strips reply prefixes, searches
// the folder for the remaining text and returns the matches as full messages, lowest UID first.
Result get_thread_work(PooledSession& s, std::string_view folder, std::string_view uid) {
  if (auto sel = select_if_needed(s, folder); !sel) return std::unexpected(std::move(sel.error()));
  auto env = s.client->uid_fetch(uid, "(ENVELOPE)");
  if (!env) return std::unexpected("IMAP fetch envelope: " + env.error());
  std::string subject;
  for (const auto& it : *env) {
    if (!it.is_message()) continue;
    if (it.envelope && it.envelope->subject) subject = decode_header_text(*it.envelope->subject);
    // Only the first real message answer supplies the subject; flag updates before it were
    // skipped.
    break;
  }
  std::string cleaned;
  // The subject is put between quotes by hand below, so quotes, backslashes and line breaks, which
  // would end the string or the command, are taken out.
  for (char c : strip_reply_prefixes(subject))
    if (c != '\\' && c != '"' && c != '\r' && c != '\n') cleaned.push_back(c);

  std::vector<std::uint32_t> uids;
  // An empty subject would search SUBJECT "", which matches the whole folder.
  if (!cleaned.empty()) {
    // A failed search is not an error here: uids stays empty and the thread shrinks to the
    // requested message.
    auto found = s.client->uid_search("SUBJECT \"" + cleaned + "\"");
    if (found && !found->empty()) {
      std::set<std::uint32_t> distinct(found->begin(), found->end());
      for (std::uint32_t u : distinct) {
        // The set runs upwards, so beyond the cap the lowest UIDs are the ones kept.
        if (uids.size() == kThreadCap) break;
        uids.push_back(u);
      }
    }
  }
  if (uids.empty()) uids.push_back(uid_or_zero(uid));

  // BODY.PEEK[] brings the whole message without marking it read.
  auto items = s.client->uid_fetch(join_uids(uids), "(UID FLAGS ENVELOPE BODY.PEEK[] BODYSTRUCTURE)");
  if (!items) return std::unexpected("IMAP thread fetch: " + items.error());
  std::vector<const imap::FetchItem*> found;
  for (const auto& it : *items)
    if (it.is_message()) found.push_back(&it);
  std::stable_sort(found.begin(), found.end(),
                   [](auto* a, auto* b) { return a->uid.value_or(0) < b->uid.value_or(0); });

  const mime::LossEntry assembly{std::string(mime::feature::kThreadAssembly), std::string(mime::kDegraded),
                                 fmt::format("thread assembled by subject substring search (capped at {} messages); "
                                             "References/In-Reply-To are not read, so same-subject strangers may "
                                             "merge and renamed replies may split",
                                             kThreadCap)};
  std::vector<mime::MailMessage> records;
  std::size_t skipped = 0;
  for (const auto* it : found) {
    // One message that does not parse is counted and left out, so it cannot hide the rest of the
    // thread.
    auto parsed = mime::parse_message(it->body.value_or(""));
    if (!parsed) {
      ++skipped;
      continue;
    }
    records.push_back(
        assemble_mail_message(std::to_string(it->uid.value_or(0)), it->envelope, *parsed, mime::LossList{assembly}));
  }
  if (skipped > 0) {
    const mime::LossEntry dropped{std::string(mime::feature::kThreadAssembly), std::string(mime::kDropped),
                                  fmt::format("{} message(s) in this thread failed to parse and were skipped", skipped)};
    // Added after the loop because the number skipped is only known then; each remaining record
    // carries the note.
    for (auto& r : records) mime::add_loss(r.loss, dropped);
  }
  std::string out;
  mime::write_json(out, records);
  return out;
}

Result get_message_work(PooledSession& s, std::string_view folder, std::string_view uid) {
  auto sel = select_if_needed(s, folder);
  if (!sel) return std::unexpected(std::move(sel.error()));
  auto items = s.client->uid_fetch(uid, "(FLAGS ENVELOPE BODY.PEEK[] BODYSTRUCTURE)");
  if (!items) return std::unexpected("IMAP uid_fetch: " + items.error());
  const imap::FetchItem* first = nullptr;
  // Answers that are not a message, such as flag updates, are passed over.
  for (const auto& it : *items) {
    if (it.is_message()) {
      first = &it;
      break;
    }
  }
  if (!first) return std::unexpected("Message not found");
  auto parsed = mime::parse_message(first->body.value_or(""));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The record takes the UID text as the caller gave it, not the one in the server's answer.
  mime::MailMessage m = assemble_mail_message(std::string(uid), first->envelope, *parsed, {});
  std::string out;
  mime::write_json(out, m);
  // The message record is the reader's (shared with mailtally); the folder's
  // UIDVALIDITY is this command's own field, added last.
  if (!out.empty() && out.back() == '}') {
    // The closing brace is taken off, the field added and the brace put back: {"id":"7"} becomes
    // {"id":"7","uidValidity":3}.
    out.pop_back();
    out += fmt::format(",\"uidValidity\":{}}}", *sel);
  }
  return out;
}

Result list_folders_work(PooledSession& s) {
  // The "*" pattern matches at every level of the hierarchy, so nested folders are listed too.
  auto entries = s.client->list("", "*");
  if (!entries) return std::unexpected("IMAP list: " + entries.error());
  return folders_json(*entries);
}

Result mark_read_work(PooledSession& s, std::string_view folder, std::string_view uid) {
  if (auto sel = select_if_needed(s, folder); !sel) return std::unexpected(std::move(sel.error()));
  // +FLAGS adds \Seen and leaves the message's other flags as they are; a plain FLAGS would
  // replace them.
  if (auto r = s.client->uid_store(uid, "+FLAGS (\\Seen)"); !r) return std::unexpected("IMAP store: " + r.error());
  return std::string("ok");
}

// ---- the commands' operations

namespace {

// A UID command that names one message: "1:*" or "5,6" is refused before any
// session is taken, so a tool cannot act on a whole folder.
SessionPrecheck single_uid(std::string uid, std::string prefix) {
  // The check holds its own copies of both strings, since it runs after this function has
  // returned.
  return [uid = std::move(uid), prefix = std::move(prefix)]() -> std::expected<void, std::string> {
    if (imap::valid_single_uid(uid)) return {};
    return std::unexpected(prefix + "invalid UID (one message number expected)");
  };
}

}  // namespace

Result imap_fetch(const ImapConnArgs& a, const std::string& folder, std::uint32_t offset, std::uint32_t count) {
  return with_session(a.host, a.port, login_of(a),
                      [&](PooledSession& s) { return fetch_page(s, folder, offset, count); });
}

Result imap_search(const ImapConnArgs& a, const std::string& folder, const std::string& query,
                   std::optional<std::uint32_t> offset, std::optional<std::uint32_t> count, std::optional<bool> raw) {
  SearchRequest req;
  req.folder = folder;
  req.query = query;
  req.raw = raw.value_or(false);
  // Without values from the caller, the page is the 50 newest matches.
  req.offset = offset.value_or(0);
  req.count = count.value_or(50);
  req.criteria = req.raw ? raw_criteria(query) : search_criteria(query);
  auto precheck = [&]() -> std::expected<void, std::string> {
    // A server would take a trailing {5} as the promise of five more bytes and wait for them, so
    // the command would hang until its deadline. Built criteria end in a fixed word or a quoted
    // string, so only raw ones need the check.
    if (req.raw && ends_in_literal_announcement(req.criteria))
      return std::unexpected("IMAP search (" + req.criteria + "): a raw query may not end in a literal announcement");
    return {};
  };
  return with_session(a.host, a.port, login_of(a), [&](PooledSession& s) { return search_page(s, req); }, precheck);
}

Result get_thread(const ImapConnArgs& a, const std::string& folder, const std::string& uid) {
  // The prefix is the one get_thread_work puts on its envelope fetch, so a refused UID reads like
  // a failure of that step.
  return with_session(a.host, a.port, login_of(a),
                      [&](PooledSession& s) { return get_thread_work(s, folder, uid); },
                      single_uid(uid, "IMAP fetch envelope: "));
}

Result get_message(const ImapConnArgs& a, const std::string& folder, const std::string& uid) {
  // Accepts more than single_uid does: a set such as "5,6" passes, and get_message_work returns
  // the first message answered. An empty UID gives the same text as a message that does not exist.
  auto precheck = [&]() -> std::expected<void, std::string> {
    if (uid.empty()) return std::unexpected("Message not found");
    if (!imap::valid_sequence_set(uid)) return std::unexpected("IMAP uid_fetch: invalid UID set");
    return {};
  };
  return with_session(a.host, a.port, login_of(a),
                      [&](PooledSession& s) { return get_message_work(s, folder, uid); }, precheck);
}

Result list_folders(const ImapConnArgs& a) {
  return with_session(a.host, a.port, login_of(a), [](PooledSession& s) { return list_folders_work(s); });
}

Result mark_read(const ImapConnArgs& a, const std::string& folder, const std::string& uid) {
  return with_session(a.host, a.port, login_of(a), [&](PooledSession& s) { return mark_read_work(s, folder, uid); },
                      single_uid(uid, "IMAP store: "));
}

Result test_login(const ImapConnArgs& a) {
  const ImapLogin login = login_of(a);
  // Calls connect_imap directly instead of going through with_session; the three texts are
  // prefixes that tell which stage failed.
  auto s = connect_imap(a.host, a.port, login, ConnectTexts{"connect: ", "XOAUTH2: ", "login: "});
  if (!s) return std::unexpected(std::move(s.error()));
  // A NOOP after the login shows that the server still answers commands on this connection.
  if (auto n = (*s)->client->noop(); !n) {
    (*s)->client->close();
    return std::unexpected("noop: " + n.error());
  }
  (void)(*s)->client->logout();
  (*s)->client->close();
  // The result of LOGOUT is ignored, because login and NOOP have already given the answer.
  return std::string("ok");
}

}  // namespace halm::email
