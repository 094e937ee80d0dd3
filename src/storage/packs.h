// The packs statement file (packs.sql, compiled in) and its named sections.
#pragma once

#include <string>
#include <string_view>

#include "storage/error.h"

namespace halm::storage {

// The packs.sql text this build carries.
std::string_view packs_sql_text();
// The trimmed text of the section headed "-- @stmt <name>" in `file`.
StorageResult<std::string> pack_stmt_in(std::string_view file, std::string_view name);
// The same over the compiled-in packs.sql.
StorageResult<std::string> pack_stmt(std::string_view name);
// Confirms every section the store needs is present; answers section `schema`.
StorageResult<std::string> check_pack_sql_sections();

}  // namespace halm::storage
