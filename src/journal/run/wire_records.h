// The run records as the page exchanges them: camelCase readers of the request
// records and compact JSON writers of the reply records.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/value.h"
#include "journal/run/run_journal.h"

namespace halm::journal::run {

// Readers: the record's JSON value in object form (members by key, walked in
// ascending key order, unknown keys skipped) or array form (fields in declared
// order); the error is the reader's message.
std::expected<RunOpen, std::string> read_run_open(const wire::Value& v);
std::expected<NodePrepare, std::string> read_node_prepare(const wire::Value& v);
std::expected<RunActuals, std::string> read_run_actuals(const wire::Value& v);
std::expected<RunDeclareStamp, std::string> read_run_declare_stamp(const wire::Value& v);
std::expected<std::vector<VerdictRow>, std::string> read_verdicts(const wire::Value& v);
std::expected<TypedConstraint, std::string> read_typed_constraint(const wire::Value& v);

// Writers: one compact object per record, members in declared order, absent
// optional values as null (a constraint without a rule leaves `rule` out).
std::string to_json(const RunActuals& a);
std::string to_json(const RunRow& r);
std::string to_json(const NodeRow& n);
std::string to_json(const AttemptRow& a);
std::string to_json(const OutputRow& o);
std::string to_json(const RunSnapshot& s);
std::string to_json(const RunDeclaration& d);
std::string to_json(const PackSchemaRow& p);
std::string to_json(const VerdictRow& v);
std::string to_json(const TypedConstraint& c);
std::string to_json(const PruneReport& p);
std::string to_json(const OutputPutResult& r);

// null, or the record's object.
template <class T>
std::string to_json(const std::optional<T>& v) {
  return v ? to_json(*v) : std::string("null");
}
// A JSON array of the records' objects, [] when empty.
template <class T>
std::string to_json(const std::vector<T>& list) {
  return wire::json_array_of(list, [](const T& row) { return to_json(row); });
}

}  // namespace halm::journal::run
