// The photo grid's listing: a ListFilter turned into a page of live photos and
// the count of every page together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photos/records.h"
#include "photos/store.h"

namespace halm::photos {

// The five orders a listing may take; the page's text only ever selects one of
// these, it never reaches the statement.
enum class Order { NameAsc, SortKeyDesc, MtimeDesc, SortKeyAsc };
std::string_view order_clause(Order o);

struct ListQuery {
  std::int64_t limit = 200;
  std::int64_t offset = 0;
  Order order = Order::SortKeyDesc;
  std::optional<std::string> pattern;  // "%text%", unescaped: % and _ keep their LIKE meaning
};

// limit: 200 when absent, else within 1 .. 5,000,000; offset: the value when
// positive, else 0; the order from `sort` (exact keywords), else from
// by_exif_date; the pattern from `search` trimmed of Unicode white space.
ListQuery list_query(const ListFilter& f);
std::optional<std::string> search_pattern(const std::optional<std::string>& search);

// Store steps: the page and the count over the same conditions.
StorageResult<std::vector<PhotoRow>> list_filtered(const ListFilter& f, const std::optional<std::string>& pattern,
                                                   Order order, std::int64_t limit, std::int64_t offset,
                                                   StorePool& pool = storage::pool());
StorageResult<std::int64_t> count_filtered(const ListFilter& f, const std::optional<std::string>& pattern,
                                           StorePool& pool = storage::pool());

// The entry points of photos_list, photos_count_filtered and the agent's photo search.
StorageResult<std::vector<PhotoRow>> list_photos(const ListFilter& f, StorePool& pool = storage::pool());
StorageResult<std::int64_t> count_photos_filtered(const ListFilter& f, StorePool& pool = storage::pool());

// The statement texts (tests read their query plans).
std::string list_sql(const ListFilter& f, bool with_pattern, Order order);
std::string count_sql(const ListFilter& f, bool with_pattern);

}  // namespace halm::photos
