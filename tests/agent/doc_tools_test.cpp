// The audited document tool over a real docs store: an agent searches only its
// own corpus, matched exactly, unless it names a LIKE prefix; every call leaves
// one audit row holding the query's length, never the query.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/doc_tools.h"
#include "common/wire.h"
#include "search/docs.h"
#include "storage/storage_test_util.h"

namespace halm::agent::tools {
namespace {

using storage::Domain;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::vector<std::string> doc_ids(const std::string& answer) {
  std::vector<std::string> out;
  auto v = wire::parse(answer);
  EXPECT_TRUE(v && v->is_array()) << answer;
  if (!v || !v->is_array()) return out;
  for (const auto& h : v->arr()) out.push_back(h.find("doc_id")->str());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DocTools, AnAgentSearchesItsOwnCorpusUnlessGivenAPrefix) {
  test::OpenStores s;
  std::int64_t idx = 0;
  for (const char* doc : {"agent:a1:notes.md", "agent:a1:more.md", "agent:a10:notes.md", "agent:A1:notes.md",
                          "agent:ab:notes.md", "shared:agent:a1:notes.md"})
    ASSERT_TRUE(search::add_chunk(search::NewDocChunk{doc, idx++, "alpha budget", 0, 12}, kNow, s.pool));

  struct Case {
    const char* agent;
    std::optional<std::string> prefix;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // Exact: neither a longer id ("a10"), another case ("A1") nor an id further in.
      {"a1", std::nullopt, {"agent:a1:more.md", "agent:a1:notes.md"}},
      // "_" in an agent id is a plain character, not a LIKE wildcard.
      {"a_", std::nullopt, {}},
      {"nobody", std::nullopt, {}},
      // A given prefix is a LIKE pattern: ASCII case ignored, any agent.
      {"a1", std::string("agent:a1"), {"agent:A1:notes.md", "agent:a10:notes.md", "agent:a1:more.md", "agent:a1:notes.md"}},
      {"zz", std::string("shared:"), {"shared:agent:a1:notes.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.prefix.value_or("<none>"));
    auto r = query_doc(c.agent, "alpha", 10, c.prefix, s.pool);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(doc_ids(*r), c.want);
  }
  EXPECT_EQ(s.cli(Domain::AgentAudit, "SELECT agent_id, tool, args_json, result_summary, ok FROM agent_audit ORDER BY id"),
            "a1|agent_query_doc|{\"q_len\":5,\"k\":10,\"prefix\":null}|returned 2 chunks|1\n"
            "a_|agent_query_doc|{\"q_len\":5,\"k\":10,\"prefix\":null}|returned 0 chunks|1\n"
            "nobody|agent_query_doc|{\"q_len\":5,\"k\":10,\"prefix\":null}|returned 0 chunks|1\n"
            "a1|agent_query_doc|{\"q_len\":5,\"k\":10,\"prefix\":\"agent:a1\"}|returned 4 chunks|1\n"
            "zz|agent_query_doc|{\"q_len\":5,\"k\":10,\"prefix\":\"shared:\"}|returned 1 chunks|1");
}

TEST(DocTools, AFailedSearchAnswersItsErrorAndIsAuditedAsFailed) {
  test::OpenStores s;
  s.cli(Domain::Docs, "DROP TABLE doc_chunks_fts");
  auto r = query_doc("a1", "héllo", 3, std::nullopt, s.pool);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("sqlite: ")) << r.error();
  // The length is in bytes: "é" counts two.
  EXPECT_EQ(s.cli(Domain::AgentAudit, "SELECT args_json, result_summary = " + std::string("'") + r.error() +
                                          "', ok FROM agent_audit"),
            "{\"q_len\":6,\"k\":3,\"prefix\":null}|1|0");
  EXPECT_EQ(query_doc_args_json("x", -2, std::string("p\"")), R"({"q_len":1,"k":-2,"prefix":"p\""})");

  storage::StorePool empty;
  EXPECT_EQ(query_doc("a1", "x", 3, std::nullopt, empty).error(), "not initialised — call init_storage() first");
}

}  // namespace
}  // namespace halm::agent::tools
