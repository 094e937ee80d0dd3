/*
 * Turns a store's domain into its key and back, and derives the database file's path from that
 * same key, so renaming a key also moves the file.
 */
#include "storage/domain.h"

#include <string>

namespace halm::storage {

std::string_view domain_key(Domain d) {
  switch (d) {
    case Domain::Photos: return "photos";
    case Domain::Mail: return "mail";
    case Domain::Docs: return "docs";
    case Domain::Index: return "index";
    case Domain::Notes: return "notes";
    case Domain::AgentAudit: return "agent-audit";
    case Domain::Packs: return "packs";
  }
  // Reached only by a value outside the enum.
  return "";
}

StorageResult<Domain> parse_domain(std::string_view text) {
  for (Domain d : kAllDomains) {
    if (domain_key(d) == text) return d;
  }
  return std::unexpected(StorageError::unknown_domain(std::string(text)));
}

std::filesystem::path domain_db_path(Domain d, const std::filesystem::path& dir) {
  // The audit store has its own subdirectory; Mail, by contrast, gives mail.sqlite3 directly under
  // dir.
  if (d == Domain::AgentAudit) return dir / "audit" / "agent-audit.sqlite3";
  return dir / (std::string(domain_key(d)) + ".sqlite3");
}

}  // namespace halm::storage
