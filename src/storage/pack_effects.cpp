/*
 * Looks up ledger rows with one fixed SELECT and four bound keys.
 */
#include "storage/pack_doors.h"

namespace halm::storage {

StorageResult<std::vector<PackEffectRow>> pack_effect_lookup(sql::Db& db, std::string_view ws_id,
                                                             std::string_view pack_id, std::string_view owner_run_id,
                                                             std::string_view op_id) {
  // effect_row_columns() supplies both the SELECT list and the reader given to query_all, so the
  // two stay in step. The string is built once, on the first call.
  static const std::string kLookup = "SELECT " + effect_row_columns().select_list() +
                                     " FROM pack_effects WHERE ws_id = ?1 AND pack_id = ?2 AND owner_run_id = ?3 AND "
                                     "op_id = ?4 ORDER BY plan_version ASC, effect_id ASC";
  return sql::query_all(db, kLookup, effect_row_columns(), ws_id, pack_id, owner_run_id, op_id);
}

}  // namespace halm::storage
