/*
 * Translates mail records between the page's values, SQLite rows and JSON text. Constant specs tie
 * each key to a struct field and a value type; the read functions hand a spec to the shared reader
 * and return either the record or an error text. One column list, built with or without a table
 * prefix, describes a stored row for plain and joined queries. On the way out, single rows, lists
 * and search hits all go through fill_row, so a stored row has the same keys in the same order
 * wherever it appears.
 */
#include "email/records.h"

#include "common/json_writer.h"

namespace halm::email {

namespace {

// contentBase64 is read as plain text and stays encoded in the record; nothing here decodes it.
const wire::RecordSpec<EmailAttachmentIn> kAttachment =
    wire::RecordSpec<EmailAttachmentIn>("EmailAttachmentIn")
        .required("filename", &EmailAttachmentIn::filename, wire::text())
        .required("mimeType", &EmailAttachmentIn::mimeType, wire::text())
        .required("contentBase64", &EmailAttachmentIn::contentBase64, wire::text());

// The order of these calls is part of the format, because the array form is read in declared
// order: uid is the third element and thread_id the fourth. A field put in the middle would shift
// the ones after it for callers that send arrays. Only the first three are required.
const wire::RecordSpec<NewEmail> kNewEmail =
    wire::RecordSpec<NewEmail>("NewEmail")
        .required("account_id", &NewEmail::account_id, wire::text())
        .required("folder", &NewEmail::folder, wire::text())
        .required("uid", &NewEmail::uid, wire::i64())
        .optional("thread_id", &NewEmail::thread_id, wire::text())
        .optional("from_addr", &NewEmail::from_addr, wire::text())
        .optional("from_name", &NewEmail::from_name, wire::text())
        .optional("to_addrs", &NewEmail::to_addrs, wire::text())
        .optional("subject", &NewEmail::subject, wire::text())
        .optional("snippet", &NewEmail::snippet, wire::text())
        .optional("date", &NewEmail::date, wire::i64())
        .optional("unread", &NewEmail::unread, wire::boolean())
        .optional("has_attach", &NewEmail::has_attach, wire::boolean())
        .optional("body_path", &NewEmail::body_path, wire::text())
        .optional("size_bytes", &NewEmail::size_bytes, wire::i64());

// No key is required, and an absent one leaves its optional empty, so an unset unread_only stays
// distinct from false and an unset limit from 0.
const wire::RecordSpec<EmailListFilter> kListFilter =
    wire::RecordSpec<EmailListFilter>("EmailListFilter")
        .optional("account_id", &EmailListFilter::account_id, wire::text())
        .optional("folder", &EmailListFilter::folder, wire::text())
        .optional("unread_only", &EmailListFilter::unread_only, wire::boolean())
        .optional("from_addr", &EmailListFilter::from_addr, wire::text())
        .optional("date_from", &EmailListFilter::date_from, wire::i64())
        .optional("date_to", &EmailListFilter::date_to, wire::i64())
        .optional("limit", &EmailListFilter::limit, wire::i64())
        .optional("offset", &EmailListFilter::offset, wire::i64());

// pass is required even when accessToken is given. The port is read as 16 bits, so its highest
// value is 65535, while answeredUid is text, unlike the numeric uid of the store records.
const wire::RecordSpec<SentCopy> kSentCopy =
    wire::RecordSpec<SentCopy>("SentCopy")
        .required("host", &SentCopy::host, wire::text())
        .required("port", &SentCopy::port, wire::u16())
        .required("user", &SentCopy::user, wire::text())
        .required("pass", &SentCopy::pass, wire::text())
        .optional("authType", &SentCopy::authType, wire::text())
        .optional("accessToken", &SentCopy::accessToken, wire::text())
        .optional("sentFolder", &SentCopy::sentFolder, wire::text())
        .optional("answeredFolder", &SentCopy::answeredFolder, wire::text())
        .optional("answeredUid", &SentCopy::answeredUid, wire::text());

// Builds the column list once per prefix, so both variants keep the same order: with "e." the name
// "id" becomes "e.id", with an empty prefix it stays "id". A new column has to be added here, in
// EmailRow and in fill_row.
sql::RowSpec<EmailRow> make_row_spec(std::string_view prefix) {
  auto c = [&](std::string_view name) { return std::string(prefix) + std::string(name); };
  return sql::RowSpec<EmailRow>()
      .col(c("id"), &EmailRow::id)
      .col(c("account_id"), &EmailRow::account_id)
      .col(c("folder"), &EmailRow::folder)
      .col(c("uid"), &EmailRow::uid)
      .col(c("thread_id"), &EmailRow::thread_id)
      .col(c("from_addr"), &EmailRow::from_addr)
      .col(c("from_name"), &EmailRow::from_name)
      .col(c("to_addrs"), &EmailRow::to_addrs)
      .col(c("subject"), &EmailRow::subject)
      .col(c("snippet"), &EmailRow::snippet)
      .col(c("date"), &EmailRow::date)
      .col(c("unread"), &EmailRow::unread)
      .col(c("has_attach"), &EmailRow::has_attach)
      .col(c("body_path"), &EmailRow::body_path)
      .col(c("size_bytes"), &EmailRow::size_bytes)
      .col(c("added_at"), &EmailRow::added_at);
}

// Keys follow the column order of make_row_spec. Optional fields are passed on even when empty,
// which keeps every key present in the output.
void fill_row(wire::ObjectWriter& o, const EmailRow& r) {
  o.field("id", r.id)
      .field("account_id", r.account_id)
      .field("folder", r.folder)
      .field("uid", r.uid)
      .field("thread_id", r.thread_id)
      .field("from_addr", r.from_addr)
      .field("from_name", r.from_name)
      .field("to_addrs", r.to_addrs)
      .field("subject", r.subject)
      .field("snippet", r.snippet)
      .field("date", r.date)
      .field("unread", r.unread)
      .field("has_attach", r.has_attach)
      .field("body_path", r.body_path)
      .field("size_bytes", r.size_bytes)
      .field("added_at", r.added_at);
}

}  // namespace

// Unlike the other readers here, this one passes no Members mode, so the shared reader's default
// applies to attachment objects.
std::expected<std::vector<EmailAttachmentIn>, std::string> read_attachment_list(const wire::Value& v) {
  return wire::read_value(wire::list(wire::record(kAttachment)), v);
}

// ByKey goes with the byte order of object keys, where body_path comes before folder although the
// spec declares it much later.
std::expected<NewEmail, std::string> read_new_email(const wire::Value& v) {
  return wire::read_value(wire::record(kNewEmail), v, wire::Members::ByKey);
}

std::expected<EmailListFilter, std::string> read_list_filter(const wire::Value& v) {
  return wire::read_value(wire::record(kListFilter), v, wire::Members::ByKey);
}

std::expected<SentCopy, std::string> read_sent_copy(const wire::Value& v) {
  return wire::read_value(wire::record(kSentCopy), v, wire::Members::ByKey);
}

// The spec is built on the first call and lives until the program ends, so callers may keep the
// reference. C++ makes this first initialisation safe across threads.
const sql::RowSpec<EmailRow>& email_row_spec() {
  static const auto spec = make_row_spec("");
  return spec;
}

// For queries that give the email table the alias e; without the prefix, a name such as id could
// be ambiguous in a join.
const sql::RowSpec<EmailRow>& email_row_spec_joined() {
  static const auto spec = make_row_spec("e.");
  return spec;
}

// base is the position where the row's columns start in the result, which lets a query select
// other columns ahead of them.
sql::Result<EmailRow> email_row_from(const sql::Stmt& st, int base) { return email_row_spec().read(st, base); }

std::string write_email_row(const EmailRow& r) {
  return wire::json_object([&](wire::ObjectWriter& o) { fill_row(o, r); });
}

std::string write_email_rows(const std::vector<EmailRow>& rows) { return wire::json_array_of(rows, fill_row); }

// No row gives the JSON literal null, not an empty string, so the result still parses.
std::string write_opt_email_row(const std::optional<EmailRow>& r) { return r ? write_email_row(*r) : "null"; }

std::string write_search_hits(const std::vector<EmailSearchHit>& hits) {
  return wire::json_array_of(hits, [](wire::ObjectWriter& o, const EmailSearchHit& h) {
    // The row is already JSON text, so it goes in raw; field would write it as a quoted string.
    // Either score may be unset.
    o.field_raw("email", write_email_row(h.email))
        .field("semantic_distance", h.semantic_distance)
        .field("bm25_rank", h.bm25_rank);
  });
}

}  // namespace halm::email
