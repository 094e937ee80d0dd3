// Per-pack typed constraints and the pack version stamps.
#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/text.h"
#include "common/wire.h"
#include "journal/run/run_journal.h"

namespace halm::journal::run {

namespace {

// Counted in code points, not bytes: 200 two-byte letters take 400 bytes and still fit.
constexpr std::size_t kMaxConstraintChars = 200;

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, which gives one per code
// point. For "é€", bytes C3 A9 E2 82 AC, only C3 and E2 count, so the result is 2. The text is
// assumed to be valid UTF-8; nothing here checks it.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// One accepted rule type with the single member it must carry beside `type`.
struct Variant {
  std::string_view type;
  std::string_view member;  // empty: nothing further required
};
// validate_hard_rule looks rules up in this table. A new row also needs its name in the list
// spelled out in that function's last message, and a case in member_well_typed if its member is
// not a string.
constexpr Variant kVariants[] = {
    {"forbid_deliverable", "deliverableKind"},
    {"bound_target", "target"},
    {"form_rule", "forbidMarks"},
    {"revision", ""},
};

// form_rule takes an array holding only strings, and an empty array passes. The member of the
// other variants must be a string, whose content is not looked at.
bool member_well_typed(std::string_view type, const wire::Value& v) {
  if (type == "form_rule") {
    if (!v.is_array()) return false;
    for (const auto& e : v.arr())
      if (!e.is_string()) return false;
    return true;
  }
  return v.is_string();
}

}  // namespace

// Answers the reason for refusal, or nothing when the rule is acceptable, so a filled result means
// failure. It serves both writing and reading; callers add their own prefix. Members beyond the
// required one are ignored.
std::optional<std::string> validate_hard_rule(const std::optional<wire::Value>& rule) {
  if (!rule || !rule->is_object())
    return "a hard constraint must carry a typed rule (a HardRule object), not None or a non-object";
  const wire::Value* type = rule->find("type");
  if (!type || !type->is_string())
    return "a hard constraint must carry a typed rule with a string `type` discriminant";
  for (const auto& v : kVariants) {
    if (v.type != type->str()) continue;
    // A revision rule is complete with its type alone.
    if (v.member.empty()) return std::nullopt;
    const wire::Value* m = rule->find(v.member);
    // A missing member and one of the wrong type get the same message:
    // {"type":"bound_target","target":5} is refused naming "bound_target" and "target".
    if (!m || !member_well_typed(v.type, *m)) {
      return fmt::format("a hard constraint must carry a typed rule — the {} variant needs field {} present and correctly typed",
                         text::debug_quote(v.type), text::debug_quote(v.member));
    }
    return std::nullopt;
  }
  return "a hard constraint must carry a typed rule — " + text::debug_quote(type->str()) +
         " is not one of [\"forbid_deliverable\", \"bound_target\", \"form_rule\", \"revision\"]";
}

JournalResult<void> pack_constraint_put(sql::Db& db, std::string_view pack_id, const TypedConstraint& c) {
  if (c.id.empty()) return std::unexpected(std::string("pack_constraint_put: id must be a non-empty string"));
  if (c.kind != "hard" && c.kind != "soft")
    return std::unexpected("pack_constraint_put: kind " + text::debug_quote(c.kind) + " is not hard|soft");
  if (c.scope != "pack" && c.scope != "workspace")
    return std::unexpected("pack_constraint_put: scope " + text::debug_quote(c.scope) + " is not pack|workspace");
  if (c.status != "proposed" && c.status != "active" && c.status != "retired")
    return std::unexpected("pack_constraint_put: status " + text::debug_quote(c.status) + " is not proposed|active|retired");
  // Exactly 200 characters pass, 201 are refused; the text is never shortened.
  if (char_count(c.text) > kMaxConstraintChars)
    return std::unexpected(fmt::format("pack_constraint_put: text exceeds {} chars", kMaxConstraintChars));
  // Together with the check below, this keeps the stored rows regular: a soft constraint has a
  // null rule and a hard one has a valid rule.
  if (c.kind == "soft" && c.rule) return std::unexpected(std::string("pack_constraint_put: a soft constraint carries no rule"));
  if (c.kind == "hard") {
    if (auto reason = validate_hard_rule(c.rule)) return std::unexpected("pack_constraint_put: " + *reason);
  }
  std::optional<std::string> rule_text;
  // Sorted keys make the stored text independent of the order in which the sender wrote the
  // members.
  if (c.rule) rule_text = wire::write_compact_sorted(*c.rule);
  // A replaced row is written anew from the record, created_ms included. Putting a constraint
  // again with a different created_ms therefore moves it in the order pack_constraints_list uses.
  auto r = db.execute(
      "INSERT OR REPLACE INTO journal_constraints (pack_id, id, scope, source, status, kind, text, rule, created_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      pack_id, c.id, c.scope, c.source, c.status, c.kind, c.text, rule_text, c.created_ms);
  if (!r) return std::unexpected("pack_constraint_put: " + r.error().message);
  return {};
}

// The column numbers follow the SELECT in pack_constraints_list, where created_ms is 6 and rule is
// 7, not the order of the INSERT. Change both together.
sql::Result<TypedConstraint> map_constraint_row(const sql::Stmt& st) {
  TypedConstraint c;
  if (auto text = HALM_TRY(read_opt_text(st, 7))) {
    auto parsed = wire::parse(*text);
    if (!parsed) return std::unexpected(conversion_error(st, 7, "constraint rule is not valid JSON: " + parsed.error().message));
    c.rule = std::move(*parsed);
  }
  c.id = HALM_TRY(read_text(st, 0));
  c.kind = HALM_TRY(read_text(st, 4));
  // The rule is checked again on reading, so a damaged hard constraint gives an error instead of
  // passing on without a usable rule. The id is read before this point because the message quotes
  // it.
  if (c.kind == "hard") {
    if (auto reason = validate_hard_rule(c.rule))
      return std::unexpected(conversion_error(st, 7, "hard constraint " + text::debug_quote(c.id) + ": " + *reason + " (corrupt durable record)"));
  }
  c.scope = HALM_TRY(read_text(st, 1));
  c.source = HALM_TRY(read_text(st, 2));
  c.status = HALM_TRY(read_text(st, 3));
  c.text = HALM_TRY(read_text(st, 5));
  c.created_ms = HALM_TRY(read_i64(st, 6));
  return c;
}

JournalResult<std::vector<TypedConstraint>> pack_constraints_list(sql::Db& db, std::string_view pack_id) {
  // The id breaks ties between constraints created in the same millisecond, keeping the order
  // stable.
  return query_rows<TypedConstraint>(db,
                                     "SELECT id, scope, source, status, kind, text, created_ms, rule "
                                     "FROM journal_constraints WHERE pack_id = ?1 ORDER BY created_ms, id",
                                     {Param(std::string(pack_id))}, map_constraint_row);
}

// Creates the pack's row with zeros and leaves an existing row as it is. Both writers below call
// it first, so when their conditional UPDATE changes nothing, the condition failed and not the
// lookup of the pack.
JournalResult<void> ensure_pack_schema_row(sql::Db& db, std::string_view pack_id) {
  auto r = db.execute(
      "INSERT OR IGNORE INTO journal_pack_schema (pack_id, schema_version, min_reader_version, dseq, updated_ms) "
      "VALUES (?1, 0, 0, 0, ?2)",
      pack_id, journal_now_ms());
  if (!r) return std::unexpected("ensure_pack_schema_row: " + r.error().message);
  return {};
}

JournalResult<std::optional<PackSchemaRow>> pack_schema_get(sql::Db& db, std::string_view pack_id) {
  auto map = [](const sql::Stmt& st) -> sql::Result<PackSchemaRow> {
    return PackSchemaRow{HALM_TRY(read_i64(st, 0)), HALM_TRY(read_i64(st, 1)), HALM_TRY(read_i64(st, 2))};
  };
  return query_one<PackSchemaRow>(db,
                                  "SELECT schema_version, min_reader_version, dseq FROM journal_pack_schema "
                                  "WHERE pack_id = ?1",
                                  "pack_schema_get: ", map, pack_id);
}

JournalResult<void> pack_schema_stamp(sql::Db& db, std::string_view pack_id, std::int64_t schema_version,
                                std::int64_t min_reader_version) {
  HALM_TRY_VOID(ensure_pack_schema_row(db, pack_id));
  // The schema may stay or rise, and the minimum reader version never drops. With schema 5 and
  // minimum 3 stored, stamping (5, 2) succeeds and keeps 3, while (4, 2) matches no row and
  // changes nothing.
  auto r = db.execute(
      "UPDATE journal_pack_schema SET schema_version = ?2, min_reader_version = max(min_reader_version, ?3), "
      "updated_ms = ?4 WHERE pack_id = ?1 AND ?2 >= schema_version",
      pack_id, schema_version, min_reader_version, journal_now_ms());
  if (!r) return std::unexpected("pack_schema_stamp: " + r.error().message);
  if (*r > 0) return {};
  // Read only to name the stored version in the refusal.
  auto stored = db.query_i64("SELECT schema_version FROM journal_pack_schema WHERE pack_id = ?1", pack_id);
  if (!stored) return std::unexpected("pack_schema_stamp read: " + stored.error().message);
  return std::unexpected(fmt::format(
      "pack_schema_stamp: cannot lower schema {} → {} (a downgrade opens read-only, it never restamps down)",
      stored->value_or(0), schema_version));
}

JournalResult<bool> pack_dseq_advance(sql::Db& db, std::string_view pack_id, std::int64_t dseq, std::int64_t writer_version) {
  HALM_TRY_VOID(ensure_pack_schema_row(db, pack_id));
  // Both conditions sit in the UPDATE itself. With dseq 7 and minimum 2 stored, dseq 8 from writer
  // 2 gives true, dseq 7 from writer 2 gives false, and dseq 8 from writer 1 is an error.
  auto r = db.execute(
      "UPDATE journal_pack_schema SET dseq = ?2, updated_ms = ?3 "
      "WHERE pack_id = ?1 AND ?2 > dseq AND ?4 >= min_reader_version",
      pack_id, dseq, journal_now_ms(), writer_version);
  if (!r) return std::unexpected("pack_dseq_advance: " + r.error().message);
  if (*r > 0) return true;
  auto min_reader = db.query_i64("SELECT min_reader_version FROM journal_pack_schema WHERE pack_id = ?1", pack_id);
  if (!min_reader) return std::unexpected("pack_dseq_advance read: " + min_reader.error().message);
  const std::int64_t floor = min_reader->value_or(0);
  // No changed row can mean a stale dseq or a writer that is too old. The writer is tested first,
  // so an old writer gets the error even if its dseq was stale as well.
  if (writer_version < floor) {
    return std::unexpected(fmt::format(
        "pack_dseq_advance: writer version {} is below the pack's min_reader_version {} — read-only, cannot advance dseq",
        writer_version, floor));
  }
  return false;
}

}  // namespace halm::journal::run
