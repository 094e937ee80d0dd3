// The mail records exchanged with the page: attachments to send, stored
// rows, their filter and search hits. The store records keep their column
// names as keys; their readers take an object (keys in byte order) or the
// array form in declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "common/sqlite_row.h"
#include "common/value.h"

namespace halm::email {

struct EmailAttachmentIn {
  std::string filename;
  std::string mimeType;
  std::string contentBase64;
};

struct NewEmail {
  std::string account_id;
  std::string folder;
  std::int64_t uid = 0;
  std::optional<std::string> thread_id;
  std::optional<std::string> from_addr;
  std::optional<std::string> from_name;
  std::optional<std::string> to_addrs;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::optional<std::int64_t> date;
  std::optional<bool> unread;
  std::optional<bool> has_attach;
  std::optional<std::string> body_path;
  std::optional<std::int64_t> size_bytes;
};

struct EmailListFilter {
  std::optional<std::string> account_id;
  std::optional<std::string> folder;
  std::optional<bool> unread_only;
  std::optional<std::string> from_addr;
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct EmailRow {
  std::int64_t id = 0;
  std::string account_id;
  std::string folder;
  std::int64_t uid = 0;
  std::optional<std::string> thread_id;
  std::optional<std::string> from_addr;
  std::optional<std::string> from_name;
  std::optional<std::string> to_addrs;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::optional<std::int64_t> date;
  bool unread = false;
  bool has_attach = false;
  std::optional<std::string> body_path;
  std::optional<std::int64_t> size_bytes;
  std::int64_t added_at = 0;
};

// Where a sent message is filed: the IMAP account it is appended to, the
// folder (none: the one the server marks \Sent) and the message it answers
// (flagged \Answered), by folder and UID.
struct SentCopy {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
  std::optional<std::string> authType;
  std::optional<std::string> accessToken;
  std::optional<std::string> sentFolder;
  std::optional<std::string> answeredFolder;
  std::optional<std::string> answeredUid;
};

struct EmailSearchHit {
  EmailRow email;
  std::optional<double> semantic_distance;
  std::optional<double> bm25_rank;
};

// Readers (object or array form).
std::expected<std::vector<EmailAttachmentIn>, std::string> read_attachment_list(const wire::Value& v);
std::expected<NewEmail, std::string> read_new_email(const wire::Value& v);
std::expected<EmailListFilter, std::string> read_list_filter(const wire::Value& v);
std::expected<SentCopy, std::string> read_sent_copy(const wire::Value& v);

// The sixteen columns of an EmailRow, "e." prefixed for joins. Rows are
// mapped with email_row_from(stmt, base).
const sql::RowSpec<EmailRow>& email_row_spec();
const sql::RowSpec<EmailRow>& email_row_spec_joined();  // "e.id, e.account_id, ..."
sql::Result<EmailRow> email_row_from(const sql::Stmt& st, int base);

// Writers (compact, keys in declared order, every key present).
std::string write_email_row(const EmailRow& r);
std::string write_email_rows(const std::vector<EmailRow>& rows);
std::string write_opt_email_row(const std::optional<EmailRow>& r);
std::string write_search_hits(const std::vector<EmailSearchHit>& hits);

}  // namespace halm::email
