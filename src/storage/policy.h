// Domain policies: per-domain indexing switches and disk caps, kept as text
// rows of the photos store's meta table whatever the domain.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/meta.h"
#include "storage/registry.h"

namespace halm::storage {

enum class PolicyDomain { Photos, Docs, Emails };
enum class CapStatus { Ok, Warning, Over };

struct PolicyInfo {
  const char* json;          // "Photos"
  const char* word;          // "photos"
  const char* indexing_key;  // policy.indexing.photos
  const char* cap_key;       // policy.cap.photos_mb
  std::int64_t default_cap_mb;
  Domain store;
  const char* blob_folder;   // relative to the data directory
};
const PolicyInfo& policy_info(PolicyDomain d);

struct DomainPolicy {
  PolicyDomain domain;
  bool enabled;
  std::int64_t cap_mb;
  std::int64_t usage_mb;
  CapStatus cap_status;
};

// On unless the row says otherwise: a missing row or any failure reads as on.
bool policy_indexing_enabled(PolicyDomain d, StorePool& p = pool());
// The stored cap, or none (the caller supplies the default).
std::optional<std::int64_t> policy_cap_mb(std::string_view cap_key, StorePool& p = pool());
// Store file (+ -wal, -shm) and blob folder, in whole MiB; never fails.
std::int64_t domain_usage_mb(PolicyDomain d, const std::optional<std::filesystem::path>& app_data_dir);
std::int64_t domain_usage_mb(PolicyDomain d);
CapStatus cap_status(std::int64_t usage_mb, std::int64_t cap_mb);

// Signed 64-bit decimal with an optional sign and nothing else.
std::optional<std::int64_t> parse_i64_decimal(std::string_view s);

std::string write_domain_policy(const DomainPolicy& p);
std::string write_domain_policies(const std::vector<DomainPolicy>& all);

// The three domains' policies, in PolicyDomain order; never fails.
std::vector<DomainPolicy> read_all_policies(StorePool& p, const std::optional<std::filesystem::path>& app_data_dir);
// `domain` is a policy word ("photos", "docs", "emails"); anything else, or a
// negative cap, is refused with its text.
std::expected<void, std::string> set_policy_cap_mb(StorePool& p, std::string_view domain, std::int64_t cap_mb);
std::expected<void, std::string> set_policy_indexing_enabled(StorePool& p, std::string_view domain, bool enabled);

}  // namespace halm::storage
