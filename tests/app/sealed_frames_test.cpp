/*
 * Checks a store that keeps HTML documents with their policies, each for the window that opened
 * it. open returns a URL whose tail is the token; find takes that token together with the window,
 * while close wants the whole URL. The store is shared by the whole process, so the tests drop the
 * windows they filled to leave no bytes counted against a later one.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/sealed_frames.h"

namespace sf = halm::sealed_frames;

namespace {

// The URL must start with the prefix: it is cut by length and not compared.
std::string token_of(const std::string& url) { return url.substr(sf::kUrlPrefix.size()); }

}  // namespace

TEST(SealedFrames, ServedOnlyToTheOpeningWindowUntilClosed) {
  auto url = sf::open("main", "<p>doc</p>", "default-src 'none'");
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(url->starts_with("halm-sealed://frame/"));
  const std::string token = token_of(*url);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto doc = sf::find("main", token);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->html, "<p>doc</p>");
  EXPECT_EQ(doc->policy, "default-src 'none'");
  EXPECT_FALSE(sf::find("popout-1", token)) << "another window must not load it";
  EXPECT_FALSE(sf::close("popout-1", *url)) << "another window must not close it";
  EXPECT_TRUE(sf::find("main", token));

  auto second = sf::open("main", "<p>other</p>", "default-src 'none'");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *url);

  EXPECT_TRUE(sf::close("main", *url));
  EXPECT_FALSE(sf::find("main", token));
  EXPECT_FALSE(sf::close("main", *url));
  // A document held while the frame loads outlives its close.
  auto held = sf::find("main", token_of(*second));
  sf::drop_window("main");
  EXPECT_FALSE(sf::find("main", token_of(*second)));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->html, "<p>other</p>");
  EXPECT_EQ(sf::window_bytes("main"), 0u);
}

TEST(SealedFrames, RefusesWhatCannotTravelAsAHeaderAndOversizedDocuments) {
  struct Case {
    const char* name;
    std::string window;
    // Only the length sits in the table; the loop builds the text, so the string of over 64 MiB
    // lives for its own case alone.
    std::size_t html_bytes;
    std::string policy;
    const char* error_part;
  };
  // A line break would end the header line and let the rest, here "X: 1", pass as a header of its
  // own.
  const Case cases[] = {
      {"carriage return", "main", 1, "default-src 'none'\rX: 1", "line break"},
      {"line feed", "main", 1, "default-src 'none'\nX: 1", "line break"},
      {"policy over 8 KiB", "main", 1, std::string(sf::kMaxPolicyBytes + 1, 'a'), "over the 8192 byte limit"},
      {"document over 64 MiB", "main", sf::kMaxDocumentBytes + 1, "x", "over the 64 MiB limit"},
      {"no window", "", 1, "x", "only an app window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sf::open(c.window, std::string(c.html_bytes, 'h'), c.policy);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // Exactly 8192 bytes pass, so the limit is inclusive; the table above fails at 8193.
  auto at_limit = sf::open("popout-limit", "h", std::string(sf::kMaxPolicyBytes, 'a'));
  EXPECT_TRUE(at_limit) << at_limit.error();
  sf::drop_window("popout-limit");
}

TEST(SealedFrames, AWindowHoldsAtMost256MiBAndClosingFreesItsShare) {
  const std::string w = "popout-budget";
  // Each document counts 67108764 bytes of HTML plus 1 of policy. Four take 268435060 of the
  // 268435456 allowed, leaving 396, so the 401 bytes asked for next are too many, though far below
  // the limit for one document.
  const std::string big(sf::kMaxDocumentBytes - 100, 'h');
  std::string urls[4];
  for (auto& u : urls) {
    auto r = sf::open(w, big, "p");
    ASSERT_TRUE(r) << r.error();
    u = *r;
  }
  EXPECT_EQ(sf::window_bytes(w), 4 * (big.size() + 1));
  auto over = sf::open(w, std::string(400, 'h'), "p");
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("limit 256 MiB"), std::string::npos) << over.error();
  // Another window has its own budget.
  auto other = sf::open("popout-other", std::string(400, 'h'), "p");
  EXPECT_TRUE(other);
  ASSERT_TRUE(sf::close(w, urls[0]));
  EXPECT_TRUE(sf::open(w, std::string(400, 'h'), "p"));
  sf::drop_window(w);
  sf::drop_window("popout-other");
  EXPECT_EQ(sf::window_bytes(w), 0u);
}
