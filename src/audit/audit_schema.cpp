/*
 * Lists the audit store's migration steps in ascending version order and ties them to the
 * AgentAudit domain.
 */
#include "audit/audit_schema.h"

namespace halm::audit {

std::span<const storage::MigrationStep> audit_ladder() {
  // Static, because the returned span only points at the array and must stay valid after the call.
  static const storage::MigrationStep ladder[] = {
      storage::kMetaRung,
      {2, "Phase 4: agent_audit", kAuditSchemaV2},
      {3, "Phase 9: telemetry_samples", kAuditSchemaV3},
      {4, "Phase 11: exception_events + bug_report_outbox", kAuditSchemaV4},
      {5, "Phase 3b: photo_vec to 384-d (interim — superseded by v6)", kAuditSchemaV5},
      {6, "Phase 3b: photo_vec to 512-d for CLIP ViT-B/32 image embeddings", kAuditSchemaV6},
  };
  return ladder;
}

}  // namespace halm::audit

HALM_LADDER(audit, halm::storage::Domain::AgentAudit, halm::audit::audit_ladder);
