#include "storage/pack_doors.h"

namespace halm::storage {

StorageResult<std::vector<PackEffectRow>> pack_effect_lookup(sql::Db& db, std::string_view ws_id,
                                                             std::string_view pack_id, std::string_view owner_run_id,
                                                             std::string_view op_id) {
  auto st = HALM_TRY(lift(db.prepare(
      "SELECT effect_id, plan_version, revision, superseded FROM pack_effects WHERE ws_id = ?1 AND pack_id = ?2 AND "
      "owner_run_id = ?3 AND op_id = ?4 ORDER BY plan_version ASC, effect_id ASC")));
  HALM_TRY_VOID(lift(st.bind_all(ws_id, pack_id, owner_run_id, op_id)));
  return collect_rows<PackEffectRow>(st, [](const sql::Stmt& s) -> StorageResult<PackEffectRow> {
    PackEffectRow r;
    r.effect_id = HALM_TRY(lift(s.col_text(0)));
    r.plan_version = HALM_TRY(lift(s.col_i64(1)));
    r.revision = HALM_TRY(lift(s.col_i64(2)));
    r.superseded = HALM_TRY(lift(s.col_i64(3))) != 0;
    return r;
  });
}

}  // namespace halm::storage
