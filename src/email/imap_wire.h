// IMAP on the wire: one server response as text pieces and the literals
// between them, its tokens, and the readers of the responses the mail
// commands use (EXISTS, FETCH, SEARCH, LIST, the tagged status).
//
// Everything here is pure: the client feeds it what it read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halm::email::imap {

// Server input is bounded: a response's text (literals aside) and each literal.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;
inline constexpr std::size_t kMaxLiteralBytes = 128u << 20;
// Everything one command's answer may buffer: its lines, literals and the
// unsolicited responses that arrive before its completion, together.
inline constexpr std::size_t kMaxCommandBytes = 256u << 20;
// Nesting of parenthesised lists (BODYSTRUCTURE nests one level per part).
inline constexpr std::size_t kMaxDepth = 64;

// One response: text[0] literal[0] text[1] literal[1] ... text[n].
// Each text piece but the last ends with the literal's announcement "{n}".
struct Response {
  std::vector<std::string> text;
  std::vector<std::string> literals;
};

// What keeping server input really takes on the heap, so that a flood of
// short lines is charged for the room it fills and not only for its bytes.
// A heap chunk holds its bytes and a word of the allocator's own, in steps
// of 16 bytes, 32 at least.
constexpr std::size_t heap_chunk(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16); }
// A kept response: its slot in the list of responses, which may hold twice
// the room its entries need as it grows, and the chunks of its two lists.
inline constexpr std::size_t kKeptResponseCost = 2 * sizeof(Response) + 2 * heap_chunk(0);
// A kept line or literal of `bytes`: its slot (twice over, as above) in its
// response's list, and its own chunk once it is too long to sit in the slot.
constexpr std::size_t kept_text_cost(std::size_t bytes) {
  return 2 * sizeof(std::string) + (bytes < sizeof(std::string) / 2 ? 0 : heap_chunk(bytes + 1));
}

// The size announced at the end of a text piece ("{12}", "~{12}"), if any.
std::optional<std::uint64_t> trailing_literal(std::string_view piece);

// A parsed value: an atom (numbers and flags included), a string (quoted or
// literal), NIL, or a parenthesised list.
struct Node {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Nil;
  std::string text;        // Atom, String
  std::vector<Node> kids;  // List
  bool is_string() const { return kind == Kind::String; }
  bool is_list() const { return kind == Kind::List; }
  bool is_atom() const { return kind == Kind::Atom; }
  // The string's bytes, or none for NIL and anything else.
  std::optional<std::string> nstring() const;
};

// Reads the values of a response after `skip` leading atoms (the "*" and the
// response's name) until its end. Fails on malformed input.
std::expected<std::vector<Node>, std::string> parse_values(const Response& r, std::size_t skip = 0);

// The response's first words, split off without reading literals: "*",
// "12", "FETCH"... up to `n` of them (fewer when the line is shorter).
std::vector<std::string> head_words(const Response& r, std::size_t n);
// The rest of the first line after `n` words (the human text of a status).
std::string text_after_words(const Response& r, std::size_t n);

// ---- the records the commands read

struct Address {
  std::optional<std::string> name;
  std::optional<std::string> mailbox;
  std::optional<std::string> host;
};

struct Envelope {
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::vector<Address> from;
  std::optional<std::string> message_id;
  bool has_from = false;  // the From list was not NIL
};

struct FetchItem {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<Envelope> envelope;
  std::optional<std::string> body;  // BODY[...] bytes (NIL counts as absent)
  bool has_body = false;            // a BODY[...] item was present, even NIL
  // A message in the sense of the commands: something beyond flags. An
  // unsolicited flag update (FLAGS, maybe UID or MODSEQ) is not one.
  bool is_message() const { return envelope.has_value() || has_body; }
};

struct ListEntry {
  std::vector<std::string> attributes;  // as sent, backslash included
  std::optional<std::string> delimiter;
  std::string name;
};

// "* 12 FETCH (...)": nullopt when the response is not a FETCH.
std::optional<std::expected<FetchItem, std::string>> read_fetch(const Response& r);
// "* 12 EXISTS".
std::optional<std::uint32_t> read_exists(const Response& r);
// "* OK [UIDVALIDITY n] ...": the folder's UIDVALIDITY.
std::optional<std::uint32_t> read_uid_validity(const Response& r);
// "* SEARCH 1 2 3" (nullopt when not a SEARCH).
std::optional<std::expected<std::vector<std::uint32_t>, std::string>> read_search(const Response& r);
// "* LIST (\HasNoChildren) "/" INBOX".
std::optional<std::expected<ListEntry, std::string>> read_list(const Response& r);

// A number in plain decimal below 2^32 (leading zeros allowed).
std::optional<std::uint32_t> parse_u32(std::string_view s);

// ---- what the client sends

// True when `set` is an IMAP sequence set (RFC 3501: seq-number ("," ...),
// ranges with ":", "*").
bool valid_sequence_set(std::string_view set);
// True when `uid` is one non-zero number below 2^32, in plain decimal.
bool valid_single_uid(std::string_view uid);

// An argument as it goes out: a quoted string, or a synchronizing literal
// when it holds 8-bit bytes. CR, LF and NUL have no safe form: refused.
struct Arg {
  std::string text;  // the quoted form, or the literal's bytes
  bool literal = false;
};
std::expected<Arg, std::string> astring_arg(std::string_view value);

// RFC 3501 quoted-string escaping of `"` and `\` (the value must be free of
// CR, LF and NUL).
std::string quoted(std::string_view value);

}  // namespace halm::email::imap
