// The agent-audit store's schema: the audit log, telemetry samples, exception
// events and the problem-report outbox, as the rungs of its migration ladder,
// append-only (a shipped rung is never edited; a change of shape is a new
// rung). The statements that read and write its rows live beside the code
// that runs them.
#pragma once

#include <span>
#include <string_view>

#include "storage/migrations.h"

namespace halm::audit {

inline constexpr std::string_view kAuditSchemaV2 = R"sql(
CREATE TABLE IF NOT EXISTS agent_audit (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  agent_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  args_json TEXT NOT NULL,
  result_summary TEXT,
  duration_ms INTEGER,
  ok INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON agent_audit (ts);
CREATE INDEX IF NOT EXISTS idx_audit_agent_ts ON agent_audit (agent_id, ts);
CREATE INDEX IF NOT EXISTS idx_audit_tool ON agent_audit (tool);
)sql";

inline constexpr std::string_view kAuditSchemaV3 = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_samples (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  value_num REAL,
  value_json TEXT,
  labels_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_telemetry_name_ts ON telemetry_samples (name, ts);
CREATE INDEX IF NOT EXISTS idx_telemetry_ts ON telemetry_samples (ts);
CREATE INDEX IF NOT EXISTS idx_telemetry_kind_ts ON telemetry_samples (kind, ts);
)sql";

inline constexpr std::string_view kAuditSchemaV4 = R"sql(
CREATE TABLE IF NOT EXISTS exception_events (
  id INTEGER PRIMARY KEY,
  signature_hash TEXT NOT NULL UNIQUE,
  class TEXT NOT NULL,
  message TEXT NOT NULL,
  first_stack TEXT,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  build_sha TEXT,
  reported_to_outbox INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_exception_class_seen ON exception_events (class, last_seen);
CREATE INDEX IF NOT EXISTS idx_exception_unreported ON exception_events (reported_to_outbox, last_seen)
  WHERE reported_to_outbox = 0;
CREATE TABLE IF NOT EXISTS bug_report_outbox (
  id INTEGER PRIMARY KEY,
  payload_json TEXT NOT NULL,
  signature_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  last_attempt_at INTEGER,
  next_retry_at INTEGER,
  created_at INTEGER NOT NULL,
  sent_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_outbox_status_retry ON bug_report_outbox (status, next_retry_at);
CREATE INDEX IF NOT EXISTS idx_outbox_created ON bug_report_outbox (created_at);
)sql";

// Rungs 5 and 6 made a photo_vec table in this store; shipped rungs stay as
// they were, so every profile keeps the same shape.
inline constexpr std::string_view kAuditSchemaV5 = R"sql(
DROP TABLE IF EXISTS photo_vec;
CREATE VIRTUAL TABLE photo_vec USING vec0(embedding FLOAT[384]);
)sql";

inline constexpr std::string_view kAuditSchemaV6 = R"sql(
DROP TABLE IF EXISTS photo_vec;
CREATE VIRTUAL TABLE photo_vec USING vec0(embedding FLOAT[512]);
)sql";

// The whole ladder, rung 1 included.
std::span<const storage::MigrationStep> audit_ladder();

}  // namespace halm::audit
