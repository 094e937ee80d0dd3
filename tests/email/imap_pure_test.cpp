// The pure pieces of the IMAP commands: response parsing, UID grammar,
// argument quoting, page ranges, search criteria, snippets, thread subjects,
// folder attributes, the listing's JSON and the assembled message record.
#include <gtest/gtest.h>
#include <malloc.h>

#include "email/assemble.h"
#include "email/imap_ops.h"
#include "email/imap_wire.h"
#include "email/smtp.h"

namespace halm::email {
namespace {

// Text pieces and literals interleave: a text piece ending in an announcement such as {11} is
// followed by the next literal, then by the next text piece.
imap::Response resp(std::vector<std::string> text, std::vector<std::string> literals = {}) {
  return imap::Response{std::move(text), std::move(literals)};
}

TEST(ImapWire, FetchItemsWithLiteralsEnvelopesAndSections) {
  // The announced sizes match the literals: "Hello there" is 11 bytes and "a\r\nb\r" is 5. The
  // second holds line breaks and ends in a bare CR, so it shows that literal bytes are taken as
  // they are. BODYSTRUCTURE must be passed over without upsetting the rest.
  auto r = resp({"* 12 FETCH (UID 345 FLAGS (\\Seen \\Flagged) ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" {11}",
                 " ((\"Ann \\\"A\\\"\" NIL \"ann\" \"example.com\")) NIL NIL NIL NIL NIL NIL \"<m1@x>\") "
                 "BODY[TEXT]<0> {5}",
                 " BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 5 1))"},
                {"Hello there", "a\r\nb\r"});
  auto f = imap::read_fetch(r);
  // The result has two levels: the outer one says whether the line is a FETCH at all, the inner
  // one whether it could be parsed. Both must hold before it is dereferenced twice.
  ASSERT_TRUE(f && *f) << (f ? f->error() : "not a FETCH");
  const imap::FetchItem& it = **f;
  EXPECT_EQ(it.seq, 12u);
  EXPECT_EQ(it.uid, 345u);
  EXPECT_EQ(it.flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  ASSERT_TRUE(it.envelope);
  EXPECT_EQ(it.envelope->date, "Mon, 1 Jan 2024 10:00:00 +0000");
  EXPECT_EQ(it.envelope->subject, "Hello there");
  ASSERT_EQ(it.envelope->from.size(), 1u);
  EXPECT_EQ(it.envelope->from[0].name, "Ann \"A\"");
  EXPECT_EQ(it.envelope->from[0].mailbox, "ann");
  EXPECT_EQ(it.envelope->from[0].host, "example.com");
  EXPECT_EQ(it.envelope->message_id, "<m1@x>");
  EXPECT_EQ(it.body, "a\r\nb\r");
  EXPECT_TRUE(it.is_message());

  // A server may send a flag update like this unasked. It parses, but must not be taken for one of
  // the messages requested.
  auto flags_only = imap::read_fetch(resp({"* 3 FETCH (UID 9 FLAGS (\\Seen) MODSEQ (12))"}));
  ASSERT_TRUE(flags_only && *flags_only);
  EXPECT_FALSE((*flags_only)->is_message());
  auto nil_body = imap::read_fetch(resp({"* 3 FETCH (BODY[] NIL ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))"}));
  ASSERT_TRUE(nil_body && *nil_body);
  // has_body records that the server answered for the body, even if the answer was NIL; body
  // itself then stays empty. has_from does the reverse job for the envelope: it is false when the
  // From list was NIL.
  EXPECT_TRUE((*nil_body)->has_body);
  EXPECT_FALSE((*nil_body)->body);
  EXPECT_FALSE((*nil_body)->envelope->has_from);

  EXPECT_FALSE(imap::read_fetch(resp({"* 3 EXISTS"})));
  // Malformed FETCH lines give an outer value holding an error, unlike the EXISTS line above,
  // which gives none. That is how a caller tells broken data from a response meant for something
  // else.
  for (const char* bad : {"* 3 FETCH (UID", "* 3 FETCH (UID x)", "* 3 FETCH UID 4", "* x FETCH (UID 4)",
                          "* 3 FETCH (UID 4 FLAGS)", "* 3 FETCH (ENVELOPE (\"unterminated))"}) {
    auto f2 = imap::read_fetch(resp({bad}));
    EXPECT_TRUE(f2 && !*f2) << bad;
  }
}

TEST(ImapWire, ExistsSearchAndList) {
  EXPECT_EQ(imap::read_exists(resp({"* 120 EXISTS"})), 120u);
  EXPECT_FALSE(imap::read_exists(resp({"* 2 RECENT"})));
  // 3857529045 is above 2147483647, so the value needs all 32 bits of an unsigned number.
  EXPECT_EQ(imap::read_uid_validity(resp({"* OK [UIDVALIDITY 3857529045] UIDs valid"})), 3857529045u);
  EXPECT_EQ(imap::read_uid_validity(resp({"* ok [uidvalidity 9]"})), 9u);
  // Only a complete numeric code in an OK response counts: a different code, a non-number, a NO
  // response and a missing bracket all give no value.
  for (const char* other : {"* OK [UIDNEXT 5] Predicted", "* OK [UIDVALIDITY x] bad", "* NO [UIDVALIDITY 5]",
                            "* OK [UIDVALIDITY 5 more"})
    EXPECT_FALSE(imap::read_uid_validity(resp({other}))) << other;
  auto s = imap::read_search(resp({"* SEARCH 5 3 9 (MODSEQ 77)"}));
  ASSERT_TRUE(s && *s);
  // The UIDs keep the server's order, unsorted, and the MODSEQ group at the end is not mistaken
  // for a hit.
  EXPECT_EQ(**s, (std::vector<std::uint32_t>{5, 3, 9}));
  // A search without hits is a valid, empty answer and not a parse failure.
  auto empty = imap::read_search(resp({"* SEARCH"}));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  struct Case {
    std::vector<std::string> text;
    std::vector<std::string> literals;
    std::vector<std::string> attrs;
    std::optional<std::string> delim;
    std::string name;
  };
  // Covers the forms a name or delimiter may take: a bare word, NIL for no delimiter, a name sent
  // as an 8-byte literal, and quoted strings whose backslash escapes must be undone. The last row
  // also has the keyword in lower case.
  const Case cases[] = {
      {{"* LIST (\\HasNoChildren) \"/\" INBOX"}, {}, {"\\HasNoChildren"}, "/", "INBOX"},
      {{"* LIST () NIL \"Sent Items\""}, {}, {}, std::nullopt, "Sent Items"},
      {{"* LIST (\\Noselect \\HasChildren) \".\" {8}", ""}, {"[Gmail]!"}, {"\\Noselect", "\\HasChildren"}, ".", "[Gmail]!"},
      {{"* list (\\Marked) \"\\\\\" \"a\\\"b\""}, {}, {"\\Marked"}, "\\", "a\"b"},
  };
  for (const auto& c : cases) {
    auto e = imap::read_list(resp(c.text, c.literals));
    ASSERT_TRUE(e && *e) << c.text[0];
    EXPECT_EQ((*e)->attributes, c.attrs);
    EXPECT_EQ((*e)->delimiter, c.delim);
    EXPECT_EQ((*e)->name, c.name);
  }
}

TEST(ImapWire, TrailingLiteralAnnouncements) {
  EXPECT_EQ(imap::trailing_literal("* 1 FETCH (BODY[] {42}"), 42u);
  // The plus sign marks a literal sent without waiting for the server's go-ahead, and the tilde in
  // the next check a binary one. Both announce their size like the plain form.
  EXPECT_EQ(imap::trailing_literal("A1 LOGIN {3+}"), 3u);
  EXPECT_EQ(imap::trailing_literal("* 1 FETCH (BINARY[] ~{7}"), 7u);
  EXPECT_FALSE(imap::trailing_literal("* OK done"));
  EXPECT_FALSE(imap::trailing_literal("* OK {x}"));
  EXPECT_FALSE(imap::trailing_literal("* OK {}"));
}

// What a command's budget is charged for each response it keeps covers what
// keeping it really takes on the heap, short lines and literals alike.
TEST(ImapWire, KeptInputIsChargedAtLeastWhatItTakes) {
  // The sizes 15 and 16 sit on either side of what libstdc++ stores inside the string object
  // itself; from 16 on, a string takes a heap block of its own.
  const struct {
    const char* name;
    std::size_t line;
    std::vector<std::size_t> literals;
  } shapes[] = {
      {"empty lines", 0, {}},      {"short lines", 10, {}},         {"lines that just fit the string", 15, {}},
      {"lines just past it", 16, {}}, {"lines of 40 bytes", 40, {}}, {"lines of 1000 bytes", 1000, {}},
      {"empty literals", 4, {0}},  {"short literals", 4, {10, 20}}, {"literals of 3000 bytes", 4, {3000}},
  };
  // Enough responses for the vector's spare room to count. With libstdc++'s doubling, 20000
  // elements sit in room for 32768, and the fixed charge per response has to cover that share too.
  constexpr std::size_t kCount = 20000;
  const std::string source(4000, 'x');
  for (const auto& sh : shapes) {
    SCOPED_TRACE(sh.name);
    std::size_t charged = 0;
    // In use from the heap and from mappings of their own (large blocks).
    const auto in_use = [] {
      // glibc reports blocks from its heap and blocks mapped separately in two fields. The large
      // vector buffer may be in either, so they are added.
      const auto m = ::mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    // Measured before the vector exists. The inner scope frees everything at its end, so each
    // shape starts afresh.
    const std::size_t before = in_use();
    {
      std::vector<imap::Response> kept;
      for (std::size_t i = 0; i < kCount; ++i) {
        // Built as the client builds them: each piece read into a string of its own, then moved in.
        imap::Response r;
        charged += imap::kKeptResponseCost;
        std::string line = source.substr(0, sh.line);
        charged += imap::kept_text_cost(line.size());
        r.text.push_back(std::move(line));
        for (std::size_t n : sh.literals) {
          std::string lit = source.substr(0, n);
          // A literal is charged twice over: for its own bytes and for the text piece that follows
          // it, here one byte long.
          charged += imap::kept_text_cost(n) + imap::kept_text_cost(1);
          r.literals.push_back(std::move(lit));
          r.text.push_back(source.substr(0, 1));
        }
        kept.push_back(std::move(r));
      }
      // Must be read while kept is still alive, or the memory to be measured would already be
      // released.
      const std::size_t taken = in_use() - before;
      // The check is one-sided: charging too much is allowed, charging too little would let a
      // server's input outgrow the budget.
      EXPECT_GE(charged, taken) << "charged " << charged << " for " << taken << " bytes of heap";
    }
  }
}

TEST(ImapWire, SequenceSetGrammar) {
  // 4294967295 is the largest 32-bit number and still valid; one more is refused below, as are
  // zero and leading zeros.
  for (const char* ok : {"1", "4294967295", "*", "1:*", "*:4", "1,3:5,9", "2:2", "1,*"})
    EXPECT_TRUE(imap::valid_sequence_set(ok)) << ok;
  // Blanks and line breaks are refused as well as bad numbers, because the set becomes part of a
  // command line, where they would start a new argument or a new command.
  for (const char* bad : {"", "0", "01", "4294967296", "1:", ":3", "1,,2", "1,", "1 2", "1\t2", "1\r\n", "a", "-1",
                          "1:2:3", "+5", "1;2"})
    EXPECT_FALSE(imap::valid_sequence_set(bad)) << bad;
  // Here exactly one number is wanted; a star, a range or a list, though valid as a set, could
  // name more than the intended message.
  EXPECT_TRUE(imap::valid_single_uid("17"));
  for (const char* bad : {"*", "1:*", "1,2", "0", "", " 1", "1 "}) EXPECT_FALSE(imap::valid_single_uid(bad)) << bad;
}

TEST(ImapWire, ArgumentsAreQuotedOrLiteralAndNeverCarryLineBreaks) {
  EXPECT_EQ(imap::astring_arg("INBOX")->text, "\"INBOX\"");
  EXPECT_EQ(imap::astring_arg(R"(a"b\c)")->text, R"("a\"b\\c")");
  EXPECT_EQ(imap::astring_arg("")->text, "\"\"");
  // Non-ASCII text is not put in a quoted string but marked as a literal, whose text holds the raw
  // bytes without quotes or escapes.
  auto lit = imap::astring_arg("Entwürfe");
  ASSERT_TRUE(lit);
  EXPECT_TRUE(lit->literal);
  EXPECT_EQ(lit->text, "Entwürfe");
  // These bytes are refused outright, with no fallback to a literal. The explicit length 3 keeps
  // the NUL from ending the test string after "a".
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_EQ(imap::astring_arg(bad).error(), "a CR, LF or NUL byte cannot be sent");
}

TEST(ImapPages, RangesCountBackFromTheNewest) {
  using R = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(fetch_range(120, 0, 50), R({71, 120}));
  // The arguments are the message count, how many of the newest to skip, and the page size.
  // Skipping 50 of 120 makes 70 the highest number, and a page of 50 then begins at 70 - 50 + 1 =
  // 21.
  EXPECT_EQ(fetch_range(120, 50, 50), R({21, 70}));
  EXPECT_EQ(fetch_range(120, 100, 50), R({1, 20}));
  EXPECT_EQ(fetch_range(120, 119, 50), R({1, 1}));
  // The low end stops at 1. Plain 32-bit arithmetic would give 5 - 4294967295 + 1, which wraps
  // round to 7, above the high end.
  EXPECT_EQ(fetch_range(5, 0, 4294967295u), R({1, 5}));
  EXPECT_EQ(fetch_range(5, 4294967295u, 4294967295u), std::nullopt);  // no wrap-around
  // Skipping as many messages as there are leaves no page, and neither does a page size or a count
  // of zero; the result is then empty, not a range such as 1 to 0.
  EXPECT_EQ(fetch_range(120, 120, 50), std::nullopt);
  EXPECT_EQ(fetch_range(120, 0, 0), std::nullopt);
  EXPECT_EQ(fetch_range(0, 0, 10), std::nullopt);
}

TEST(ImapSearch, CriteriaFromFreeQueries) {
  // A lone status word becomes a flag search, and a known field name followed by a colon or a
  // blank searches that field. Anything else, including "from:" with no value and an unknown
  // prefix, is searched whole as TEXT. Quotes and backslashes are escaped and control characters
  // dropped, so a query cannot leave its quoted string.
  const std::pair<const char*, const char*> cases[] = {
      {"", "ALL"},
      {" \t\u3000 ", "ALL"},
      {"UnRead", "UNSEEN"},
      {"seen", "SEEN"},
      {"starred", "FLAGGED"},
      {" Unflagged ", "UNFLAGGED"},
      {"From:alice", "FROM \"alice\""},
      {"subject: re: lunch", "SUBJECT \"re: lunch\""},
      {"to bob smith", "TO \"bob smith\""},
      {"from alice: hi", "FROM \"alice: hi\""},
      {"from:", "TEXT \"from:\""},
      {"foo:bar", "TEXT \"foo:bar\""},
      {"body\u00a0caf\u00e9", "BODY \"caf\u00e9\""},
      {"hello world", "TEXT \"hello world\""},
      {"subject: say \"hi\" \\o/", "SUBJECT \"say \\\"hi\\\" \\\\o/\""},
      {"text: a\nb\x7f\u0085c", "TEXT \"abc\""},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(search_criteria(q), want) << q;
  // Raw criteria pass through unquoted, so their line breaks must go: the CR LF is removed and the
  // blank after it remains as the separator. If nothing is left, the search is for ALL.
  EXPECT_EQ(raw_criteria("  OR FROM a\r\n FROM b  "), "OR FROM a FROM b");
  EXPECT_EQ(raw_criteria(" \x01 "), "ALL");
  // Criteria ending in {5} would make the server wait for five more bytes and swallow what is sent
  // next. Only the very end matters, so the same text inside quotes earlier on is harmless.
  for (const char* lit : {"TEXT {5}", "X {12+}", "X ~{3}", "{0}"}) EXPECT_TRUE(ends_in_literal_announcement(lit)) << lit;
  for (const char* ok : {"TEXT \"{5}\" SEEN", "X {a}", "X {}", "ALL"}) EXPECT_FALSE(ends_in_literal_announcement(ok)) << ok;
}

TEST(ImapRows, SnippetsSendersAndFlags) {
  // The two numbers are the size of the peek that was requested and the longest snippet wanted.
  // Each CR LF turns into a single blank, the last one too.
  auto [s1, t1] = make_snippet(std::string("line one\r\nline two\r\n"), 200, 120);
  EXPECT_EQ(s1, "line one line two ");
  EXPECT_FALSE(t1);
  auto [s2, t2] = make_snippet(std::string(200, 'a'), 200, 120);
  EXPECT_EQ(s2.size(), 120u);
  EXPECT_TRUE(t2);
  auto [s3, t3] = make_snippet(std::string(200, 'b'), 200, 1500);
  EXPECT_EQ(s3.size(), 200u);
  EXPECT_TRUE(t3);  // a full peek may have been cut
  // The limit of 3 counts characters, not bytes: the result is 3 characters in 5 bytes. The
  // invalid byte after them lies past the limit, and the snippet counts as truncated.
  auto [s4, t4] = make_snippet(std::string("\xC3\xA9t\xC3\xA9\xFF"), 2000, 3);
  EXPECT_EQ(s4, "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(t4);
  auto [s5, t5] = make_snippet(std::nullopt, 200, 120);
  EXPECT_EQ(s5, "");
  EXPECT_FALSE(t5);

  // A multipart body peeks as its framing: the snippet is its first text part, decoded.
  struct Peek {
    const char* name;
    std::string peek;
    std::string snippet;
  };
  // A peek lacks the message's headers, so the boundary must be recognised from the body itself: a
  // dash line followed by a part header. The last two rows have dash lines without one and must
  // come through as ordinary text.
  const Peek peeks[] = {
      {"plain part, quoted-printable, after a preamble",
       "This is a multi-part message in MIME format.\r\n--===============42==\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaf=C3=A9 revenue\r\nrose.\r\n--===============42==\r\nContent-Type: text/html\r\n\r\n<p>x",
       "Caf\xC3\xA9 revenue rose."},
      {"html only, base64, nested in mixed",
       "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nPHA+SGk8L3A+\r\n--inner--\r\n--outer\r\nContent-Type: application/pdf\r\n\r\nJVBE",
       "<p>Hi</p>"},
      {"a latin-1 part", "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nna\xEFve\r\n", "na\xC3\xAFve"},
      {"a plain body with a signature line is left alone", "Hello\r\n--\r\nAnn\r\n", "Hello -- Ann "},
      {"a dash line not followed by a part header is no boundary", "--- notes ---\r\nfirst\r\n", "--- notes --- first "},
  };
  // All the peeks are well under 1024 bytes, so the requested size plays no part in the result.
  for (const auto& p : peeks) EXPECT_EQ(make_snippet(p.peek, 1024, 120).first, p.snippet) << p.name;

  // Makes an envelope with one sender. has_from has to be set by hand, since adding to the list
  // does not do it.
  auto env = [](std::optional<std::string> name, std::optional<std::string> mb, std::optional<std::string> host) {
    imap::Envelope e;
    e.has_from = true;
    e.from.push_back({std::move(name), std::move(mb), std::move(host)});
    return std::optional<imap::Envelope>(e);
  };
  // From here the sender loses one piece after another: name and address, address alone when the
  // name is blank, name alone without an address, whatever part of the address exists, and finally
  // "Unknown".
  EXPECT_EQ(sender_display(env("Ann", "ann", "example.com")), "\"Ann\" <ann@example.com>");
  EXPECT_EQ(sender_display(env("=?utf-8?q?J=C3=B6rg?=", "j", "x.de")), "\"Jörg\" <j@x.de>");
  EXPECT_EQ(sender_display(env("  ", "ann", "example.com")), "ann@example.com");
  EXPECT_EQ(sender_display(env("Ann", std::nullopt, std::nullopt)), "Ann");
  EXPECT_EQ(sender_display(env(std::nullopt, std::nullopt, "host")), "@host");
  EXPECT_EQ(sender_display(env(std::nullopt, std::nullopt, std::nullopt)), "Unknown");
  EXPECT_EQ(sender_display(std::nullopt), "Unknown");
  EXPECT_EQ(sender_display(imap::Envelope{}), "Unknown");

  imap::FetchItem it;
  it.flags = std::vector<std::string>{"\\seen"};
  // The flag is matched regardless of case. Without any flags reported, the message counts as
  // unread.
  EXPECT_FALSE(summary_of(it, 200, 120).unread);
  it.flags.reset();
  EXPECT_TRUE(summary_of(it, 200, 120).unread);
  EXPECT_EQ(summary_of(it, 200, 120).id, "0");
}

TEST(ImapRows, SummariesJsonKeepsKeysSortedAndLossOnlyWhenRowsExist) {
  // With no rows the loss key is left out altogether, even when the folder holds 120 messages.
  EXPECT_EQ(summaries_json({}, 0, 7), R"({"threads":[],"total":0,"uidValidity":7})");
  EXPECT_EQ(summaries_json({}, 120, 4294967295u), R"({"threads":[],"total":120,"uidValidity":4294967295})");
  // The last two values are snippetTruncated and unread. lastDate is empty, so only the snippet
  // entry may appear in the loss list.
  ThreadSummary r{"5", "Hi \"there\"", {"\"Ann\" <a@x>"}, "", "snip", true, false};
  EXPECT_EQ(summaries_json({r}, 9, 3),
            R"({"loss":[{"action":"degraded","detail":"a single-part body's snippet is a raw peek: its )"
            R"x(quoted-printable/base64 text arrives encoded (a multipart body's snippet is its first text part, decoded)",)x"
            R"("featureId":"email.read.snippet.decoded"}],"threads":[{"id":"5","labels":[],"lastDate":"",)"
            R"("messageCount":1,"participants":["\"Ann\" <a@x>"],"snippet":"snip","snippetTruncated":true,)"
            R"("subject":"Hi \"there\"","unread":false}],"total":9,"uidValidity":3})");
  ThreadSummary dated = r;
  dated.lastDate = "Mon, 1 Jan 2024";
  const std::string j = summaries_json({r, dated, dated}, 3, 3);
  EXPECT_NE(j.find(R"({"action":"degraded","detail":"lastDate is the raw Date header text of each row, not a parsed timestamp","featureId":"email.read.headers.date"}])"),
            std::string::npos)
      << j;
  // First and last occurrence are the same, so two dated rows still give a single entry about
  // dates.
  EXPECT_EQ(j.find("lastDate is the raw"), j.rfind("lastDate is the raw"));
}

TEST(ImapThreads, ReplyPrefixesAreStrippedFromTheStart) {
  // Prefixes go one after another, in any case and with blanks between them, but only from the
  // start: the "Re:" in "Meeting Re: notes" stays. "Fwd Re: y" is untouched, as its first word has
  // no colon.
  const std::pair<const char*, const char*> cases[] = {
      {"Re: FW: fwd:Hello", "Hello"},
      {"RE: Meeting Re: notes", "Meeting Re: notes"},
      {"Re:", ""},
      {"   ", ""},
      {"re:re:  fwd:\tx", "x"},
      {"Fwd Re: y", "Fwd Re: y"},
      {"Fw:", ""},
      {" Réunion ", "Réunion"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_reply_prefixes(in), want) << in;
}

TEST(ImapFolders, AttributesAndSelectableFolders) {
  // Four known attributes get a fixed spelling whatever case the server used. Others are wrapped
  // in Custom with backslashes and quotes escaped.
  EXPECT_EQ(attribute_text("\\Noinferiors"), "NoInferiors");
  EXPECT_EQ(attribute_text("\\NoSelect"), "NoSelect");
  EXPECT_EQ(attribute_text("\\Marked"), "Marked");
  EXPECT_EQ(attribute_text("\\UnMarked"), "Unmarked");
  EXPECT_EQ(attribute_text("\\HasChildren"), R"x(Custom("\\HasChildren"))x");
  EXPECT_EQ(attribute_text("$Odd\"x"), R"x(Custom("$Odd\"x"))x");
  // The \Noselect entry must be missing from the result, since such a folder cannot be opened. The
  // entry without a delimiter is listed with "/".
  std::vector<imap::ListEntry> entries = {
      {{"\\HasNoChildren"}, "/", "INBOX"},
      {{"\\Noselect", "\\HasChildren"}, "/", "[Gmail]"},
      {{}, std::nullopt, "Flat"},
      {{"\\Marked"}, ".", "Work.Q1"},
  };
  // The one backslash of \HasNoChildren is escaped twice, first inside Custom and then by JSON,
  // and so comes out as four.
  EXPECT_EQ(folders_json(entries),
            R"x([{"attributes":["Custom(\"\\\\HasNoChildren\")"],"delimiter":"/","name":"INBOX"},)x"
            R"x({"attributes":[],"delimiter":"/","name":"Flat"},)x"
            R"x({"attributes":["Marked"],"delimiter":".","name":"Work.Q1"}])x");
  EXPECT_EQ(folders_json({}), "[]");
}

TEST(MailLimits, TimeLimitsAndServerInputCaps) {
  // The session tests shorten these; the program runs with them.
  const ImapTimeouts imap;
  EXPECT_EQ(imap.net.connect, std::chrono::seconds(30));
  EXPECT_EQ(imap.net.io, std::chrono::seconds(60));
  EXPECT_EQ(imap.reuse_noop, std::chrono::seconds(10));
  EXPECT_EQ(kSmtpTimeouts.connect, std::chrono::seconds(60));
  EXPECT_EQ(kSmtpTimeouts.io, std::chrono::seconds(60));
  // 16 MiB (16777216 bytes) for a line and 128 MiB (134217728 bytes) for a literal.
  EXPECT_EQ(imap::kMaxLineBytes, 16u << 20);
  EXPECT_EQ(imap::kMaxLiteralBytes, 128u << 20);
}

TEST(ImapMessages, AssembledFromTheEnvelopeAndTheReader) {
  // The sender, subject and ID here differ from those in the envelope, so a field filled from the
  // wrong source shows up in the comparison.
  auto parsed = mime::parse_message(
      "From: header@example.org\r\nTo: Ann <ann@example.com>, bob@example.com\r\nCc: carl@example.com\r\n"
      "Subject: header subject\r\nMessage-ID: <header@example.org>\r\n\r\nbody text\r\n");
  ASSERT_TRUE(parsed) << parsed.error();
  // Builds an envelope with awkward values: an encoded subject, a date with a trailing blank,
  // which must be kept, and a message ID with double brackets and blanks, which must come out with
  // one pair.
  auto env = [](std::optional<std::string> name, std::optional<std::string> mailbox, std::optional<std::string> host) {
    imap::Envelope e;
    e.date = "Tue, 02 Jan 2024 09:00:00 +0100 ";
    e.subject = "=?UTF-8?B?UsOpc3Vtw6k=?= plan";
    e.message_id = "  <<id@example.de>> ";
    e.from.push_back({std::move(name), std::move(mailbox), std::move(host)});
    e.has_from = true;
    return e;
  };
  struct Row {
    const char* what;
    std::optional<imap::Envelope> envelope;
    std::string from, subject, message_id, date;
  };
  const std::string date = "Tue, 02 Jan 2024 09:00:00 +0100 ";
  // Clearing the list after the fact leaves has_from true, so this is a From list that is present
  // but empty, distinct from the bare envelope below.
  imap::Envelope no_from = env(std::nullopt, std::nullopt, std::nullopt);
  no_from.from.clear();
  imap::Envelope bare;
  // A missing name and an empty name differ: without a name the address stands alone, while an
  // empty one still gives a blank and the address in brackets. With no envelope these fields stay
  // empty instead of falling back to the parsed headers.
  const Row rows[] = {
      {"name, mailbox and host", env("=?UTF-8?Q?J=C3=B6rg?=", "j", "example.de"), "J\u00f6rg <j@example.de>",
       "R\u00e9sum\u00e9 plan", "<id@example.de>", date},
      {"no name", env(std::nullopt, "j", "example.de"), "j@example.de", "R\u00e9sum\u00e9 plan", "<id@example.de>", date},
      {"a name that decodes to nothing still takes the template", env("", "j", "example.de"), " <j@example.de>",
       "R\u00e9sum\u00e9 plan", "<id@example.de>", date},
      {"missing mailbox and host are empty", env(std::nullopt, std::nullopt, std::nullopt), "@", "R\u00e9sum\u00e9 plan",
       "<id@example.de>", date},
      {"invalid UTF-8 in the address is replaced", env("Ann", "j\xfe", "h\xff"), "Ann <j\ufffd@h\ufffd>",
       "R\u00e9sum\u00e9 plan", "<id@example.de>", date},
      {"an empty From list", no_from, "", "R\u00e9sum\u00e9 plan", "<id@example.de>", date},
      {"an envelope of NILs", bare, "", "", "", ""},
      {"no envelope: the headers are not read for these fields", std::nullopt, "", "", "", ""},
  };
  const mime::LossList given{{"email.read.thread.assembly", "degraded", "caller's entry"}};
  for (const auto& r : rows) {
    // The single ID given fills both id and threadId, and the same parsed message serves all rows,
    // so differences between them come from the envelope alone.
    mime::MailMessage m = assemble_mail_message("42", r.envelope, *parsed, given);
    EXPECT_EQ(m.id, "42") << r.what;
    EXPECT_EQ(m.threadId, "42") << r.what;
    EXPECT_EQ(m.from, r.from) << r.what;
    EXPECT_EQ(m.subject, r.subject) << r.what;
    EXPECT_EQ(m.messageId, r.message_id) << r.what;
    EXPECT_EQ(m.date, r.date) << r.what;
    // The body side comes from the reader whatever the envelope held, and the
    // caller's loss entries travel with the record.
    EXPECT_EQ(m.to, (std::vector<std::string>{"Ann <ann@example.com>", "bob@example.com"})) << r.what;
    EXPECT_EQ(m.cc, std::vector<std::string>{"carl@example.com"}) << r.what;
    EXPECT_EQ(m.bodyText, "body text\r\n") << r.what;
    // Has to stop the test if it fails, because front() on an empty list is undefined.
    ASSERT_FALSE(m.loss.empty()) << r.what;
    // The caller's entry comes first, ahead of any that the assembly may add.
    EXPECT_EQ(m.loss.front(), given.front()) << r.what;
  }
}

}  // namespace
}  // namespace halm::email
