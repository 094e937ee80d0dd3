// The page's mail commands: IMAP reads, SMTP sending, the mail store and its
// hybrid search. Each body reads its arguments in
// order, calls one operation and answers through the reply adapter.
#include <fmt/format.h>

#include "app/command.h"
#include "common/json_writer.h"
#include "email/compose.h"
#include "email/hybrid_search.h"
#include "email/imap_ops.h"
#include "email/store.h"

namespace halm::email {
namespace {

using cmd::CommandCall;
using cmd::Outcome;

// Reads the six connection arguments shared by the IMAP and SMTP commands. HALM_TRY leaves at the
// first argument that fails, so the order here decides which error the page sees. The password
// must be present even for a token login; authType and accessToken may be missing.
std::expected<ImapConnArgs, std::string> conn_args(const CommandCall& c) {
  ImapConnArgs a;
  a.host = HALM_TRY(cmd::arg_text(c, "host"));
  a.port = HALM_TRY(cmd::arg_u16(c, "port"));
  a.user = HALM_TRY(cmd::arg_text(c, "user"));
  a.pass = HALM_TRY(cmd::arg_text(c, "pass"));
  a.authType = HALM_TRY(cmd::arg_opt_text(c, "authType"));
  a.accessToken = HALM_TRY(cmd::arg_opt_text(c, "accessToken"));
  return a;
}

// Passes on an operation's result whose text is already in its final form, so no further writer is
// needed.
Outcome text_answer(std::expected<std::string, std::string> r) { return cmd::answer(std::move(r), cmd::reply_text); }

// Gives the two commands that answer several rows one writer of the shape cmd::answer takes.
std::string rows_json(const std::vector<EmailRow>& rows) { return write_email_rows(rows); }

// A pooled IMAP command on one message of one folder: the connection, `folder`, `uid`.
using FolderUidOp = std::expected<std::string, std::string> (*)(const ImapConnArgs&, const std::string&,
                                                                const std::string&);
// Registers one body for the commands that differ only in their operation. The lambda holds the
// function pointer by value, so it stays usable after this call returns; an operation with another
// signature needs a body of its own.
void register_folder_uid(std::string_view name, FolderUidOp op) {
  cmd::register_body(name, [op](const CommandCall& c) -> Outcome {
    auto a = HALM_TRY(conn_args(c));
    auto folder = HALM_TRY(cmd::arg_text(c, "folder"));
    auto uid = HALM_TRY(cmd::arg_text(c, "uid"));
    return text_answer(op(a, folder, uid));
  });
}

}  // namespace
}  // namespace halm::email

// The strings registered here are the names the page calls, so renaming one breaks its callers.
// Each body finishes reading its arguments before it calls the operation, so a bad argument leaves
// mail server and store untouched.
HALM_COMMANDS(email) {
  using namespace halm;
  using namespace halm::email;

  // ---- IMAP
  cmd::register_body("imap_fetch", [](const CommandCall& c) -> Outcome {
    auto a = HALM_TRY(conn_args(c));
    auto folder = HALM_TRY(cmd::arg_text(c, "folder"));
    // Both paging values are required here, whereas imap_search accepts them as optional and hands
    // the absence on to the operation.
    auto offset = HALM_TRY(cmd::arg_u32(c, "offset"));
    auto count = HALM_TRY(cmd::arg_u32(c, "count"));
    return text_answer(imap_fetch(a, folder, offset, count));
  });
  cmd::register_body("imap_search", [](const CommandCall& c) -> Outcome {
    auto a = HALM_TRY(conn_args(c));
    auto folder = HALM_TRY(cmd::arg_text(c, "folder"));
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    auto offset = HALM_TRY(cmd::arg_opt_u32(c, "offset"));
    auto count = HALM_TRY(cmd::arg_opt_u32(c, "count"));
    auto raw = HALM_TRY(cmd::arg_opt_bool(c, "raw"));
    return text_answer(imap_search(a, folder, query, offset, count, raw));
  });
  register_folder_uid("imap_get_thread", get_thread);
  register_folder_uid("imap_get_message", get_message);
  cmd::register_body("imap_list_folders", [](const CommandCall& c) -> Outcome {
    auto a = HALM_TRY(conn_args(c));
    return text_answer(list_folders(a));
  });
  register_folder_uid("imap_mark_read", mark_read);
  cmd::register_body("imap_test_login", [](const CommandCall& c) -> Outcome {
    auto a = HALM_TRY(conn_args(c));
    return text_answer(test_login(a));
  });

  // ---- SMTP
  cmd::register_body("smtp_test_login", [](const CommandCall& c) -> Outcome {
    auto a = HALM_TRY(conn_args(c));
    return text_answer(smtp_test_login(a));
  });
  cmd::register_body("smtp_send", [](const CommandCall& c) -> Outcome {
    // The request is filled completely before smtp_send runs, so a failure in a late argument such
    // as sentCopy still means that nothing was sent.
    SendRequest r;
    r.server = HALM_TRY(conn_args(c));
    ComposeInput& m = r.message;
    m.from = HALM_TRY(cmd::arg_text(c, "from"));
    m.to = HALM_TRY(cmd::arg_text(c, "to"));
    // cc must be present, with an empty string for no recipients; a missing bcc is turned into
    // that same empty string on the next line.
    m.cc = HALM_TRY(cmd::arg_text(c, "cc"));
    m.bcc = HALM_TRY(cmd::arg_opt_text(c, "bcc")).value_or("");
    m.subject = HALM_TRY(cmd::arg_text(c, "subject"));
    m.bodyHtml = HALM_TRY(cmd::arg_text(c, "bodyHtml"));
    m.bodyText = HALM_TRY(cmd::arg_text(c, "bodyText"));
    m.inReplyTo = HALM_TRY(cmd::arg_text(c, "inReplyTo"));
    // This stays optional because composing leaves the References header out both when the value
    // is missing and when it is blank.
    m.references = HALM_TRY(cmd::arg_opt_text(c, "references"));
    m.xHalmAgent = HALM_TRY(cmd::arg_text(c, "xHalmAgent"));
    // Only a missing list becomes an empty one. A list that cannot be read is an error, since
    // HALM_TRY acts before value_or, so a message does not go out without the attachments the page
    // meant to add.
    m.attachments =
        HALM_TRY(cmd::arg_opt_record<std::vector<EmailAttachmentIn>>(c, "attachments", read_attachment_list)).value_or(
            std::vector<EmailAttachmentIn>{});
    m.fromName = HALM_TRY(cmd::arg_opt_text(c, "fromName")).value_or("");
    // Without sentCopy the message is sent, but no copy is filed and no original is flagged as
    // answered.
    r.copy = HALM_TRY(cmd::arg_opt_record<SentCopy>(c, "sentCopy", read_sent_copy));
    // The transport and the filing step are left to their defaults, which are the real SMTP
    // delivery and the IMAP filing.
    return text_answer(smtp_send(r));
  });

  // ---- the mail store
  cmd::register_body("emails_add", [](const CommandCall& c) -> Outcome {
    // The whole record arrives under the single argument name "e" and is decoded by its reader
    // before the store is opened for it.
    auto e = HALM_TRY(cmd::arg_record<NewEmail>(c, "e", read_new_email));
    return cmd::answer(add_email(storage::pool(), e), cmd::reply_int);
  });
  cmd::register_body("emails_mark_read", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "id"));
    auto read = HALM_TRY(cmd::arg_bool(c, "read"));
    // The store's success value is not passed on: the page gets null or the error. The body path
    // and soft delete commands answer in the same way.
    return cmd::answer_null(set_email_read(storage::pool(), id, read));
  });
  cmd::register_body("emails_set_body_path", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "id"));
    auto path = HALM_TRY(cmd::arg_text(c, "bodyPath"));
    return cmd::answer_null(set_email_body_path(storage::pool(), id, path));
  });
  cmd::register_body("emails_soft_delete", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "id"));
    return cmd::answer_null(soft_delete_email(storage::pool(), id));
  });
  cmd::register_body("emails_get", [](const CommandCall& c) -> Outcome {
    auto id = HALM_TRY(cmd::arg_i64(c, "id"));
    return cmd::answer(get_email(storage::pool(), id), write_opt_email_row);
  });
  cmd::register_body("emails_get_thread", [](const CommandCall& c) -> Outcome {
    auto thread = HALM_TRY(cmd::arg_text(c, "threadId"));
    return cmd::answer(thread_emails(storage::pool(), thread), rows_json);
  });
  cmd::register_body("emails_list", [](const CommandCall& c) -> Outcome {
    // The filter argument itself is required; which of its fields may be missing is up to
    // read_list_filter.
    auto filter = HALM_TRY(cmd::arg_record<EmailListFilter>(c, "filter", read_list_filter));
    return cmd::answer(list_emails(storage::pool(), filter), rows_json);
  });
  cmd::register_body("emails_search_hybrid", [](const CommandCall& c) -> Outcome {
    auto query = HALM_TRY(cmd::arg_text(c, "query"));
    // The wanted number of hits goes to the search as given, with no limit applied here.
    auto k = HALM_TRY(cmd::arg_i64(c, "k"));
    return cmd::answer(emails_hybrid_search(storage::pool(), query, k), write_search_hits);
  });
}
