/*
 * Tests three header decoders with tables of raw text and expected results: encoded words, address
 * lists and dates. Each table loop feeds one raw value to a decoder and names that value in the
 * failure message. Address lists come back as variants, so flat first turns them into strings that
 * a table row can hold. Malformed addresses and dates must yield no value, whereas a malformed
 * encoded word comes back as text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/address.h"
#include "mime/date.h"
#include "mime/rfc2047.h"

namespace halm::mime {
namespace {

TEST(EncodedWords, DecodeTable) {
  struct Case {
    std::string raw, text;
  };
  // Raw bytes outside a word are read as UTF-8 if they are well formed, otherwise as windows-1252:
  // the ill-formed pair E2 80 becomes C3 A2 and E2 82 AC, an a with circumflex and the euro sign.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"=?utf-8?q?caf=C3=A9_au_lait?=", "caf\xC3\xA9 au lait"},
      {"=?UTF-8?B?Y2Fmw6k=?=", "caf\xC3\xA9"},
      {"=?utf-8?b?Y2Fmw6k?=", "caf\xC3\xA9"},                          // padding left out
      {"=?iso-8859-1?q?a?= =?iso-8859-1?q?b?=", "ab"},                 // blank between words dropped
      {"=?iso-8859-1?q?a?=\t  =?iso-8859-1?q?b?= c", "ab c"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},                      // text keeps words apart
      {"=?utf-8*en?q?a?=", "a"},                                       // language tag
      {"=?x-unknown?q?a?=", "=?x-unknown?q?a?="},                     // kept as written
      {"=?utf-8?x?a?=", "=?utf-8?x?a?="},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},                         // no blanks inside a word
      {"=?utf-8?q?unterminated", "=?utf-8?q?unterminated"},
      {"pre=?utf-8?q?x?=post", "prexpost"},
      {"caf\xE9 raw latin", "caf\xC3\xA9 raw latin"},
      {"caf\xC3\xA9 raw utf-8", "caf\xC3\xA9 raw utf-8"},
      {"=?windows-1252?q?=80?=", "\xE2\x82\xAC"},
      // A charset of ill-formed bytes is no charset, even where those bytes
      // would pass for a white-space character (U+2001) if read carelessly.
      {"=?\xE2\x80" "A?q?x?=", "=?\xC3\xA2\xE2\x82\xAC" "A?q?x?="},
      {"=?\xE2\x80\x81?q?x?=", "x"},  // a real U+2001 is trimmed; an empty label reads as windows-1252
  };
  for (const auto& c : cases) EXPECT_EQ(decode_header_text(c.raw), c.text) << c.raw;
}

std::vector<std::string> flat(const std::vector<AddressItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) {
    if (const auto* m = std::get_if<Mailbox>(&it)) {
      out.push_back((m->display_name ? "[" + *m->display_name + "]" : std::string()) + m->address);
    } else {
      const auto& g = std::get<Group>(it);
      std::string s = "group[" + g.name + "]:";
      // Each member ends in a semicolon, so an empty group leaves nothing after the colon and two
      // members cannot run together.
      for (const auto& mm : g.members) s += (mm.display_name ? "[" + *mm.display_name + "]" : std::string()) + mm.address + ";";
      out.push_back(s);
    }
  }
  return out;
}

TEST(AddressList, Parses) {
  struct Case {
    std::string raw;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"a@example.com", {"a@example.com"}},
      {"Ann <ann@example.com>, bob@example.com", {"[Ann]ann@example.com", "bob@example.com"}},
      {"\"Doe, John\" <j@example.com>", {"[Doe, John]j@example.com"}},
      {"\"\" <j@example.com>", {"[]j@example.com"}},
      {"<j@example.com>", {"j@example.com"}},
      {"John Q. Public <jqp@example.com>", {"[John Q. Public]jqp@example.com"}},
      {"=?utf-8?q?Ren=C3=A9?= <r@example.com>", {"[Ren\xC3\xA9]r@example.com"}},
      {"a@example.com (Ann (nested)), , b@example.com", {"a@example.com", "b@example.com"}},
      {"\"j d\"@example.com", {"\"j d\"@example.com"}},
      {"a@[192.0.2.1]", {"a@[192.0.2.1]"}},
      {"<@route.example:a@example.com>", {"a@example.com"}},
      {"undisclosed-recipients:;", {"group[undisclosed-recipients]:"}},
      {"team: a@example.com, Bo <b@example.com>;, c@example.com",
       {"group[team]:a@example.com;[Bo]b@example.com;", "c@example.com"}},
      {"\"\":;", {"group[]:"}},
      {"", {}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_address_list(c.raw);
    // Has to stop the test on failure, because the next line dereferences r. The error text is
    // read only when the check fails.
    ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error();
    EXPECT_EQ(flat(*r), c.items) << c.raw;
  }
  const char* bad[] = {"\"unterminated <a@example", "not an address", "a@", "Ann <a@example.com",
                       "a@example.com b@example.com", "(open comment a@example.com", "<>"};
  for (const char* b : bad) EXPECT_FALSE(parse_address_list(b).has_value()) << b;
}

TEST(Date, Rfc5322Forms) {
  EXPECT_EQ(parse_rfc5322_date("Thu, 1 Jan 1970 00:00:00 +0000").value(), 0);
  // 16:39 at seven hours behind UTC is 23:39 UTC: 11456 days * 86400 + 85140 seconds = 989883540.
  // The next two lines reach the same instant, first without weekday and seconds, then with a
  // two-digit year and a named zone.
  EXPECT_EQ(parse_rfc5322_date("Mon, 14 May 2001 16:39:00 -0700").value(), 989883540);
  EXPECT_EQ(parse_rfc5322_date("14 May 2001 23:39 GMT").value(), 989883540);
  EXPECT_EQ(parse_rfc5322_date("Mon, 14 May 01 16:39:00 PDT (comment)").value(), 989883540);
  EXPECT_EQ(parse_rfc5322_date("Tue, 29 Feb 2028 00:00:00 +0000").value(), 1835395200);
  // Covers a day the month lacks, an hour past 23, an unknown month and a zone offset with two
  // digits instead of four.
  const char* bad[] = {"yesterday", "", "Mon, 30 Feb 2026 10:00:00 +0000", "1 Sep 2026 25:00:00 +0000",
                       "1 Foo 2026 10:00:00 +0000", "1 Sep 2026 10:00:00 +07"};
  for (const char* b : bad) EXPECT_FALSE(parse_rfc5322_date(b).has_value()) << b;
}

}  // namespace
}  // namespace halm::mime
