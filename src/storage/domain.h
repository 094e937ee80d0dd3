// The per-domain stores and where their files live.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/error.h"

namespace halm::storage {

enum class Domain { Photos = 0, Mail, Docs, Index, Notes, AgentAudit, Packs };

inline constexpr std::array<Domain, 7> kAllDomains = {Domain::Photos, Domain::Mail,       Domain::Docs, Domain::Index,
                                                      Domain::Notes,  Domain::AgentAudit, Domain::Packs};
// The six stores with a bare connection, in start-up order.
inline constexpr std::array<Domain, 6> kBareDomains = {Domain::Photos, Domain::Mail,  Domain::Docs,
                                                       Domain::Index,  Domain::Notes, Domain::AgentAudit};

std::string_view domain_key(Domain d);
// Exact, case-sensitive match on the key; anything else is UnknownDomain.
StorageResult<Domain> parse_domain(std::string_view text);
// Builds the path only; creates and checks nothing.
std::filesystem::path domain_db_path(Domain d, const std::filesystem::path& app_data_dir);

}  // namespace halm::storage
