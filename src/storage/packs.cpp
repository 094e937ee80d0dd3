/*
 * Finds named SQL statements in a single compiled-in text. pack_stmt_in scans whatever text it is
 * given, pack_stmt binds it to the compiled-in one, and check_pack_sql_sections runs that lookup
 * over a fixed list of names, stopping at the first failure. Nothing is cached here, so each
 * lookup scans from the start and returns its own copy.
 */
#include "storage/packs.h"

#include <fmt/format.h>

#include <array>

#include "common/text.h"
#include "storage/packs_sql_text.h"

namespace halm::storage {

std::string_view packs_sql_text() { return embedded::kPacksSql; }

StorageResult<std::string> pack_stmt_in(std::string_view file, std::string_view name) {
  const std::string header = "-- @stmt " + std::string(name);
  auto missing = [&] {
    return std::unexpected(StorageError::internal(fmt::format("packs.sql has no `-- @stmt {}` section", name)));
  };
  std::size_t from = 0;
  for (;;) {
    std::size_t at = file.find(header, from);
    if (at == std::string_view::npos) return missing();
    std::size_t p = at + header.size();
    std::size_t start;
    // The name has to end at a line break, LF or CRLF. When looking for schema, a hit on schema_v3
    // leaves p at the underscore, so the search resumes from there.
    if (file.substr(p, 2) == "\r\n") {
      start = p + 2;
    } else if (p < file.size() && file[p] == '\n') {
      start = p + 1;
    } else {
      // A longer name ("schema" inside "schema_v3"), a mention in prose, or a
      // header with no line end at the very end of the file.
      from = p;
      continue;
    }
    std::size_t next = file.find("\n-- @stmt ", start);
    std::string_view body = next == std::string_view::npos ? file.substr(start) : file.substr(start, next + 1 - start);
    body = text::trim(body);
    if (body.empty()) return missing();
    return std::string(body);
  }
}

StorageResult<std::string> pack_stmt(std::string_view name) { return pack_stmt_in(packs_sql_text(), name); }

StorageResult<std::string> check_pack_sql_sections() {
  static constexpr std::array<const char*, 20> kNames = {
      "schema",           "schema_v3",          "schema_v4",           "schema_v5",
      "schema_v6",        "schema_v7",          "upsert_pack",         "move_pack",
      "move_pack_with_body", "delete_pack",     "delete_workspace_packs", "upsert_workspace",
      "delete_workspace_row", "select_all_packs", "select_workspaces",  "select_workspace_packs",
      "select_workspace_row", "probe_pack_row",  "locate_pack",         "select_held_leases"};
  std::string schema;
  for (const char* n : kNames) {
    auto s = pack_stmt(n);
    if (!s) return std::unexpected(std::move(s).error());
    // An empty body is already an error, so the first name fills this and the later ones leave it
    // alone; schema must stay first in the list.
    if (schema.empty()) schema = std::move(*s);
  }
  return schema;
}

}  // namespace halm::storage
