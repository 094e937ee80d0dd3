// The listing's filter, order and paging rules on a small fixture, and the
// query plans that keep a page an index scan.
#include "photos/listing.h"

#include "photos_test_util.h"

namespace halm::photos {
namespace {

using namespace testing;

// Six live photos and one deleted one, with dates chosen so that the orders by sort key,
// modification time and name all differ. Zebra.gif, for example, has the newest mtime, 5000, but
// an exif date of 1001, which puts it behind img_0001.jpg with 5000.
struct Fixture {
  Stores st;
  std::map<std::string, std::int64_t> id;
  Fixture() {
    struct P {
      const char* rel;
      std::int64_t mtime;
      std::optional<std::int64_t> exif;
    };
    for (const P& p : std::vector<P>{{"2021/img_0001.jpg", 100, 5000},
                                     {"2019/Beach.jpg", 300, std::nullopt},
                                     {"a-b.png", 200, 1000},
                                     {"Zebra.gif", 5000, 1000 + 1},
                                     {"apple.jpg", 400, std::nullopt},
                                     {"100%.jpg", 50, std::nullopt}}) {
      NewPhoto n = new_photo("/w", p.rel, p.mtime);
      n.exif_date = p.exif;
      if (std::string(p.rel) == "a-b.png") n.phash = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
      // Keeps the new row's id under its path, so a test can fetch a photo without assuming how
      // ids are numbered.
      id[p.rel] = ok(add_photo(n, 1, Upsert::Merge, st.pool));
    }
    // Its mtime of 999999 would put it first in the newest order, so a listing that forgot to
    // leave out deleted rows would fail at once.
    const std::int64_t gone = ok(add_photo(new_photo("/w", "deleted.jpg", 999999), 1, Upsert::Merge, st.pool));
    ok(soft_delete(2, gone, st.pool));
  }
  // Takes the filter as JSON, so each case runs the filter reader as well as the query, and
  // returns paths in row order.
  std::vector<std::string> list(const std::string& filter_json) {
    auto v = wire::parse(filter_json);
    EXPECT_TRUE(v) << filter_json;
    auto f = read_list_filter(*v);
    EXPECT_TRUE(f) << f.error();
    auto rows = list_photos(*f, st.pool);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.relpath);
    return out;
  }
  std::int64_t count(const std::string& filter_json) {
    auto f = read_list_filter(*wire::parse(filter_json));
    return ok(count_photos_filtered(*f, st.pool));
  }
};

using V = std::vector<std::string>;

TEST(Listing, OrdersAndTheirFallbacks) {
  Fixture fx;
  // sort key = COALESCE(exif_date, mtime): img 5000, Zebra 1001, a-b 1000, apple 400, Beach 300, 100% 50
  const V newest = {"2021/img_0001.jpg", "Zebra.gif", "a-b.png", "apple.jpg", "2019/Beach.jpg", "100%.jpg"};
  const V by_mtime = {"Zebra.gif", "apple.jpg", "2019/Beach.jpg", "a-b.png", "2021/img_0001.jpg", "100%.jpg"};
  // Letter case is ignored: by bytes "Zebra.gif" would come before "a-b.png", since 'Z' is less
  // than 'a'.
  const V by_name = {"100%.jpg", "2019/Beach.jpg", "2021/img_0001.jpg", "a-b.png", "apple.jpg", "Zebra.gif"};
  // An exact reversal is a fair expectation only because no two photos share a sort key; keep it
  // so when adding photos.
  V oldest(newest.rbegin(), newest.rend());
  struct Case {
    const char* filter;
    V want;
  };
  // A sort of "exif", "mtime", "name" or "oldest" decides the order by itself. Other values, such
  // as "NAME" in capitals or "newest", act like a missing sort: by_exif_date then chooses, and
  // false means mtime.
  for (const auto& c : std::vector<Case>{{"{}", newest},
                                         {R"({"sort":"exif"})", newest},
                                         {R"({"sort":"exif","by_exif_date":false})", newest},
                                         {R"({"sort":"mtime"})", by_mtime},
                                         {R"({"sort":"name"})", by_name},
                                         {R"({"sort":"oldest"})", oldest},
                                         {R"({"sort":"NAME"})", newest},
                                         {R"({"sort":"newest"})", newest},
                                         {R"({"sort":"newest","by_exif_date":false})", by_mtime},
                                         {R"({"by_exif_date":false})", by_mtime},
                                         {R"({"by_exif_date":true})", newest}}) {
    EXPECT_EQ(fx.list(c.filter), c.want) << c.filter;
  }
}

TEST(Listing, DateBoundsAreInclusiveOnTheSortKey) {
  Fixture fx;
  struct Case {
    const char* filter;
    V want;
  };
  // Both ends count: 1000 to 1001 returns a-b.png at 1000 and Zebra.gif at 1001. A range whose
  // start lies after its end is not an error and simply matches nothing.
  for (const auto& c : std::vector<Case>{
           {R"({"date_from":1000,"date_to":1001})", {"Zebra.gif", "a-b.png"}},
           {R"({"date_from":1001})", {"2021/img_0001.jpg", "Zebra.gif"}},
           {R"({"date_to":300})", {"2019/Beach.jpg", "100%.jpg"}},
           // exif 1000 with mtime 200: placed by its exif date alone
           {R"({"date_from":0,"date_to":1000,"sort":"name"})", {"100%.jpg", "2019/Beach.jpg", "a-b.png", "apple.jpg"}},
           {R"({"date_from":4000,"date_to":6000})", {"2021/img_0001.jpg"}},  // Zebra's mtime 5000 does not count
           {R"({"date_from":2000,"date_to":1000})", {}},
       }) {
    EXPECT_EQ(fx.list(c.filter), c.want) << c.filter;
  }
  EXPECT_EQ(fx.count(R"({"date_from":2000,"date_to":1000})"), 0);
  // The range matches two photos and the count says 2 although the limit is 1, so the total does
  // not depend on the page.
  EXPECT_EQ(fx.count(R"({"date_from":1000,"date_to":1001,"limit":1,"offset":1})"), 2);
}

TEST(Listing, PagingIsClampedNotRefused) {
  Fixture fx;
  // Zero and negative limits are raised to 1, so a page asks for at least one row.
  EXPECT_EQ(fx.list(R"({"limit":0})").size(), 1u);
  EXPECT_EQ(fx.list(R"({"limit":-5})").size(), 1u);
  EXPECT_EQ(fx.list(R"({"limit":2,"offset":1})"), (V{"Zebra.gif", "a-b.png"}));
  EXPECT_EQ(fx.list(R"({"offset":-3,"limit":1})"), (V{"2021/img_0001.jpg"}));
  EXPECT_EQ(fx.list(R"({"offset":100})"), V{});
  EXPECT_EQ(fx.list(R"({"limit":9000000})").size(), 6u);
  // Looks at the computed query, since six rows cannot show the upper bound: 9000000 becomes
  // 5000000, and an offset of -3 becomes 0. A filter without a limit gets 200.
  auto q = list_query(*read_list_filter(*wire::parse(R"({"limit":9000000,"offset":-3})")));
  EXPECT_EQ(q.limit, 5000000);
  EXPECT_EQ(q.offset, 0);
  EXPECT_EQ(list_query(ListFilter{}).limit, 200);
  EXPECT_EQ(list_query(*read_list_filter(*wire::parse(R"({"limit":9999999})"))).limit, 5000000);
  EXPECT_EQ(fx.count(R"({"limit":1,"offset":5})"), 6);  // every live photo, whatever the page
  EXPECT_EQ(fx.count("{}"), 6);
}

TEST(Listing, SearchIsATrimmedLikePatternWithItsWildcards) {
  Fixture fx;
  struct Case {
    const char* filter;
    V want;
  };
  // The user's % and _ keep their LIKE meaning. "a_b" finds a-b.png because _ stands for one
  // character. "0%1" needs a 0 with a 1 somewhere after it, which 2019/Beach.jpg has and 100%.jpg
  // lacks. Blank text gives no pattern, so all photos are listed.
  for (const auto& c : std::vector<Case>{
           {R"({"search":"   ","sort":"name"})", {"100%.jpg", "2019/Beach.jpg", "2021/img_0001.jpg", "a-b.png", "apple.jpg", "Zebra.gif"}},
           {R"({"search":"IMG"})", {"2021/img_0001.jpg"}},
           {R"({"search":"  beach \t"})", {"2019/Beach.jpg"}},
           {R"({"search":"a_b"})", {"a-b.png"}},
           {R"({"search":"0%1","sort":"name"})", {"2019/Beach.jpg", "2021/img_0001.jpg"}},
           {R"({"search":"%","sort":"name"})", {"100%.jpg", "2019/Beach.jpg", "2021/img_0001.jpg", "a-b.png", "apple.jpg", "Zebra.gif"}},
           {"{\"search\":\"\\u00a0zebra\\u2003\"}", {"Zebra.gif"}},  // Unicode white space is trimmed too
           {R"({"search":"nothing"})", {}},
       }) {
    EXPECT_EQ(fx.list(c.filter), c.want) << c.filter;
  }
  // Four of the six paths contain "jpg"; the other two are the png and the gif.
  EXPECT_EQ(fx.count(R"({"search":"jpg","limit":1,"offset":5})"), 4);
  EXPECT_EQ(search_pattern(std::string(" x ")), "%x%");
  // No value, rather than "%%", tells the caller to leave the search condition out.
  EXPECT_EQ(search_pattern(std::string(" ")), std::nullopt);
}

TEST(Listing, EveryRowCarriesItsPhash) {
  Fixture fx;
  auto rows = ok(list_photos(ListFilter{}, fx.st.pool));
  for (const auto& r : rows) {
    if (r.relpath == "a-b.png") {
      EXPECT_EQ(r.phash, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    } else {
      // The other photos were stored without a hash, which must read as absent and not as an empty
      // or zeroed one.
      EXPECT_FALSE(r.phash);
    }
  }
  auto one = ok(get_photo(fx.id["a-b.png"], fx.st.pool));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->phash);  // only the listing reads it
}

// Guards the speed of paging. SQLite reports "TEMP B-TREE" when it has to collect and sort rows
// itself, so the plan must name the expected index and lack that text. One sort key index serves
// both directions, because it can be read backwards.
TEST(Listing, EachOrderIsAnIndexScanWithoutASort) {
  Fixture fx;
  struct Case {
    Order order;
    const char* index;
  };
  for (const auto& c : std::vector<Case>{{Order::SortKeyDesc, "idx_photos_sortkey"},
                                         {Order::SortKeyAsc, "idx_photos_sortkey"},
                                         {Order::MtimeDesc, "idx_photos_mtime"},
                                         {Order::NameAsc, "idx_photos_relpath_nocase"}}) {
    // A pattern that starts with % cannot narrow an index, but the rows must still be read in
    // index order so that no sort is needed.
    for (const char* filter : {"{}", R"({"search":"x"})"}) {
      auto f = *read_list_filter(*wire::parse(filter));
      const std::string plan =
          fx.st.photos_cli("EXPLAIN QUERY PLAN " + list_sql(f, f.search.has_value(), c.order));
      EXPECT_NE(plan.find(c.index), std::string::npos) << order_clause(c.order) << "\n" << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << order_clause(c.order) << "\n" << plan;
    }
  }
  // With date bounds the same index has to serve both the range and the order.
  auto f = *read_list_filter(*wire::parse(R"({"date_from":1,"date_to":2})"));
  const std::string plan = fx.st.photos_cli("EXPLAIN QUERY PLAN " + list_sql(f, false, Order::SortKeyDesc));
  EXPECT_NE(plan.find("idx_photos_sortkey"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace halm::photos
