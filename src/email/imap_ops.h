// The page's IMAP commands: listing and search pages, threads, one message,
// folders, the \Seen flag and the login test. Each pooled one is a piece of
// work run inside with_session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "email/imap_session.h"

namespace halm::email {

// One row of a listing: one message.
struct ThreadSummary {
  std::string id;
  std::string subject;
  std::vector<std::string> participants;
  std::string lastDate;
  std::string snippet;
  bool snippetTruncated = false;
  bool unread = false;
};

inline constexpr std::uint32_t kThreadCap = 25;

// ---- pure pieces

// The sequence range of a page counted back from the newest message, or none
// for a page past the end (offset >= exists) or of no messages (count 0).
std::optional<std::pair<std::uint32_t, std::uint32_t>> fetch_range(std::uint32_t exists, std::uint32_t offset,
                                                                   std::uint32_t count);
// A multipart body's peek: its first text/plain part (else text/html), with
// its transfer encoding and charset undone. None when the peek is no
// multipart body or holds no text part.
std::optional<std::string> multipart_peek_text(std::string_view peek);
// Bytes of each body a listing peeks at: enough for a multipart body's
// framing and its first part's header ahead of the text.
inline constexpr std::size_t kListingPeek = 1024;
std::pair<std::string, bool> make_snippet(const std::optional<std::string>& peek, std::size_t peek_size,
                                          std::size_t limit);
std::string sender_display(const std::optional<imap::Envelope>& env);
std::string summaries_json(const std::vector<ThreadSummary>& rows, std::uint64_t total, std::uint32_t uid_validity);
std::string search_criteria(std::string_view query);
// Raw mode: trimmed, control characters removed, "ALL" when nothing is left.
std::string raw_criteria(std::string_view query);
// A raw query may not end in a literal announcement ("{5}", "{5+}", "~{5}"):
// the server would wait for the announced bytes.
bool ends_in_literal_announcement(std::string_view criteria);
std::string imap_quote(std::string_view text);
// The subject a thread is searched by: prefixes "re:", "fw:", "fwd:" stripped.
std::string strip_reply_prefixes(std::string_view subject);
// A LIST attribute as the page reads it: "NoSelect", ..., or Custom("\\X").
std::string attribute_text(std::string_view attribute);
std::string folders_json(const std::vector<imap::ListEntry>& entries);
// The row of one FETCH answer.
ThreadSummary summary_of(const imap::FetchItem& item, std::size_t peek_size, std::size_t limit);

// ---- the operations (work on a session)

std::expected<std::string, std::string> fetch_page(PooledSession& s, std::string_view folder, std::uint32_t offset,
                                                   std::uint32_t count);
struct SearchRequest {
  std::string folder;
  std::string query;
  std::string criteria;
  bool raw = false;
  std::uint32_t offset = 0;
  std::uint32_t count = 50;
};
std::expected<std::string, std::string> search_page(PooledSession& s, const SearchRequest& req);
std::expected<std::string, std::string> get_thread_work(PooledSession& s, std::string_view folder,
                                                        std::string_view uid);
std::expected<std::string, std::string> get_message_work(PooledSession& s, std::string_view folder,
                                                         std::string_view uid);
std::expected<std::string, std::string> list_folders_work(PooledSession& s);
std::expected<std::string, std::string> mark_read_work(PooledSession& s, std::string_view folder,
                                                       std::string_view uid);

// ---- the commands' operations

std::expected<std::string, std::string> imap_fetch(const ImapConnArgs& a, const std::string& folder,
                                                   std::uint32_t offset, std::uint32_t count);
std::expected<std::string, std::string> imap_search(const ImapConnArgs& a, const std::string& folder,
                                                    const std::string& query, std::optional<std::uint32_t> offset,
                                                    std::optional<std::uint32_t> count, std::optional<bool> raw);
std::expected<std::string, std::string> get_thread(const ImapConnArgs& a, const std::string& folder,
                                                   const std::string& uid);
std::expected<std::string, std::string> get_message(const ImapConnArgs& a, const std::string& folder,
                                                    const std::string& uid);
std::expected<std::string, std::string> list_folders(const ImapConnArgs& a);
std::expected<std::string, std::string> mark_read(const ImapConnArgs& a, const std::string& folder,
                                                  const std::string& uid);
std::expected<std::string, std::string> test_login(const ImapConnArgs& a);

}  // namespace halm::email
