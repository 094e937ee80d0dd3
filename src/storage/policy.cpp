/*
 * Holds the indexing switch and disk cap of each domain and measures disk use against that cap. A
 * fixed table ties a domain to its setting keys, default cap, store and blob folder. The setters
 * store settings as text in the photos store, and every read parses them afresh, with no cache.
 * read_all_policies joins them with a new disk measurement, and the write functions turn the
 * result into JSON. Settings reads borrow the photos store, so they must not run inside work that
 * already holds it.
 */
#include "storage/policy.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "app/platform_dirs.h"
#include "common/try.h"

namespace halm::storage {

namespace {

// Indexed by the PolicyDomain value, so the rows must keep the enum's order; parse_policy_word
// relies on the same match when it casts a row number back.
const PolicyInfo kPolicies[] = {
    {"Photos", "photos", "policy.indexing.photos", "policy.cap.photos_mb", 10240, Domain::Photos, "blobs/photo-thumbs"},
    {"Docs", "docs", "policy.indexing.docs", "policy.cap.docs_mb", 2048, Domain::Docs, "blobs/doc-content"},
    {"Emails", "emails", "policy.indexing.emails", "policy.cap.emails_mb", 1024, Domain::Mail, "blobs/email-bodies"},
};

std::optional<std::string> read_photos_meta(StorePool& p, std::string_view key) {
  auto v = p.with_conn(Domain::Photos, [&](sql::Db& db) -> StorageResult<std::optional<std::string>> {
    return db.query_text("SELECT value FROM meta WHERE key = ?1", key);
  });
  // A failed borrow or query looks the same as a missing row, which lets both callers fall back to
  // their defaults.
  if (!v) return std::nullopt;
  return *v;
}

std::uint64_t file_len(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(p, ec);
  // The status is taken without following links, so a store file that is itself a link counts 0,
  // as does an absent -wal or -shm.
  if (ec || !std::filesystem::is_regular_file(st)) return 0;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Links count nothing and are not followed; unreadable entries count 0.
std::uint64_t folder_size(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    // Skipping links keeps the recursion inside the folder and stops a link to a parent from
    // looping.
    if (std::filesystem::is_symlink(st)) continue;
    if (std::filesystem::is_directory(st)) {
      total += folder_size(it->path());
    } else if (std::filesystem::is_regular_file(st)) {
      auto n = std::filesystem::file_size(it->path(), ec);
      if (!ec) total += n;
      ec.clear();
    }
  }
  return total;
}

std::optional<PolicyDomain> parse_policy_word(std::string_view w) {
  for (int i = 0; i < 3; ++i)
    if (w == kPolicies[i].word) return static_cast<PolicyDomain>(i);
  return std::nullopt;
}

}  // namespace

const PolicyInfo& policy_info(PolicyDomain d) { return kPolicies[static_cast<int>(d)]; }

std::optional<std::int64_t> parse_i64_decimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, a next digit 8 passes and gives exactly INT64_MIN, while 9 makes the
    // limit -922337203685477579 and is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (neg) return v;
  // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is refused
  // here.
  if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -v;
}

bool policy_indexing_enabled(PolicyDomain d, StorePool& p) {
  auto v = read_photos_meta(p, policy_info(d).indexing_key);
  if (!v) return true;
  // Matching is exact: a row holding "TRUE", "on" or empty text reads as off.
  return *v == "1" || *v == "yes" || *v == "true";
}

std::optional<std::int64_t> policy_cap_mb(std::string_view cap_key, StorePool& p) {
  auto v = read_photos_meta(p, cap_key);
  if (!v) return std::nullopt;
  return parse_i64_decimal(*v);
}

std::int64_t domain_usage_mb(PolicyDomain d, const std::optional<std::filesystem::path>& dir) {
  if (!dir) return 0;
  const auto& info = policy_info(d);
  auto db = domain_db_path(info.store, *dir);
  std::uint64_t total = file_len(db) + file_len(db.string() + "-wal") + file_len(db.string() + "-shm");
  total += folder_size(*dir / info.blob_folder);
  // Bytes are summed before the division, so small files add up; the rest is dropped, and 1.9 MiB
  // reports 1.
  return static_cast<std::int64_t>(total / 1048576);
}

std::int64_t domain_usage_mb(PolicyDomain d) { return domain_usage_mb(d, platform_dirs::app_data_dir()); }

CapStatus cap_status(std::int64_t usage, std::int64_t cap) {
  if (usage >= cap) return CapStatus::Over;
  // With a cap of 1024 the threshold is 921.6, so 921 is Ok, 922 warns and 1024 is Over. A cap of
  // 0 is Over even at zero usage.
  if (static_cast<double>(usage) >= 0.9 * static_cast<double>(cap)) return CapStatus::Warning;
  return CapStatus::Ok;
}

std::string write_domain_policy(const DomainPolicy& p) {
  static constexpr const char* kStatus[] = {"Ok", "Warning", "Over"};
  // The texts go in unescaped because they come from the fixed tables here; kStatus must follow
  // the order of CapStatus.
  return fmt::format("{{\"domain\":\"{}\",\"enabled\":{},\"cap_mb\":{},\"usage_mb\":{},\"cap_status\":\"{}\"}}",
                     policy_info(p.domain).json, p.enabled ? "true" : "false", p.cap_mb, p.usage_mb,
                     kStatus[static_cast<int>(p.cap_status)]);
}

std::string write_domain_policies(const std::vector<DomainPolicy>& all) {
  std::string out = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) out += ',';
    out += write_domain_policy(all[i]);
  }
  return out + "]";
}

std::vector<DomainPolicy> read_all_policies(StorePool& p, const std::optional<std::filesystem::path>& dir) {
  std::vector<DomainPolicy> out;
  for (int i = 0; i < 3; ++i) {
    auto d = static_cast<PolicyDomain>(i);
    const auto& info = policy_info(d);
    DomainPolicy dp{d, policy_indexing_enabled(d, p), policy_cap_mb(info.cap_key, p).value_or(info.default_cap_mb),
                    domain_usage_mb(d, dir), CapStatus::Ok};
    dp.cap_status = cap_status(dp.usage_mb, dp.cap_mb);
    out.push_back(dp);
  }
  return out;
}

std::expected<void, std::string> set_policy_cap_mb(StorePool& p, std::string_view domain, std::int64_t cap_mb) {
  auto d = parse_policy_word(domain);
  if (!d) return std::unexpected("unknown domain: " + std::string(domain));
  if (cap_mb < 0) return std::unexpected(std::string("cap_mb must be non-negative"));
  if (auto r = meta_set(p, Domain::Photos, policy_info(*d).cap_key, std::to_string(cap_mb)); !r)
    return std::unexpected(r.error().message());
  return {};
}

std::expected<void, std::string> set_policy_indexing_enabled(StorePool& p, std::string_view domain, bool enabled) {
  auto d = parse_policy_word(domain);
  if (!d) return std::unexpected("unknown domain: " + std::string(domain));
  // "false" turns indexing off because the reader takes only "1", "yes" and "true" as on.
  if (auto r = meta_set(p, Domain::Photos, policy_info(*d).indexing_key, enabled ? "true" : "false"); !r)
    return std::unexpected(r.error().message());
  return {};
}

}  // namespace halm::storage
