/*
 * Checks how a StorePool hands out its stores and what the layers above read from them. Work goes
 * in as a callable and comes back as its result or a StorageError; a pool with nothing installed,
 * a store whose earlier work threw, and packs asked for as a bare connection answer with an error.
 * The policy tests build on this: switches and caps are meta rows in the photos store, and usage
 * is measured from file sizes under the root. The last test compares sqlite-vec's nearest rows
 * with a plain scan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "common/wire.h"
#include "storage/meta.h"
#include "storage/policy.h"
#include "storage_test_util.h"

using namespace halm::storage;
namespace sql = halm::sql;
using halm::test::sqlite_cli;

namespace {

// Succeeds on whatever store it is given, so an error in a test that uses it comes from the pool.
auto trivial = [](sql::Db&) -> StorageResult<int> { return 1; };

TEST(Registry, EveryAccessorBeforeInstallIsNotInitialised) {
  StorePool empty;
  for (Domain d : kAllDomains)
    EXPECT_EQ(empty.with_conn(d, trivial).error().message(), "not initialised — call init_storage() first");
  EXPECT_EQ(empty.with_packs(trivial).error().kind, StorageError::Kind::NotInitialised);
  EXPECT_EQ(empty.with_packs_handle([](PacksHandle&) -> StorageResult<int> { return 1; }).error().kind,
            StorageError::Kind::NotInitialised);
  EXPECT_EQ(meta_get(empty, "packs", "k").error().message(), "not initialised — call init_storage() first");
  EXPECT_EQ(read_storage_info(empty, std::filesystem::path("/nowhere")).error(),
            "photos: not initialised — call init_storage() first");
}

TEST(Registry, PacksHasNoBareConnection) {
  halm::test::OpenStores s;
  auto r = s.pool.with_conn(Domain::Packs, trivial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "packs door: packs.sqlite3 is sealed — there is no bare connection; use storage::with_packs");
}

TEST(Registry, WorkThatThrowsPoisonsOnlyItsStore) {
  halm::test::OpenStores s;
  // The exception still reaches the caller, but the store's mutex counts as poisoned from then on,
  // so the next call fails even though its own work is fine.
  EXPECT_THROW((void)s.pool.with_conn(Domain::Mail, [](sql::Db&) -> StorageResult<int> {
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  auto again = s.pool.with_conn(Domain::Mail, trivial);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "migration 0 failed: connection mutex poisoned");
  // A fault of the store layer reads as the Migration case with rung 0; its kind and debug form say what it is.
  EXPECT_EQ(again.error().kind, StorageError::Kind::Internal);
  EXPECT_EQ(again.error().debug(), "Internal(\"connection mutex poisoned\")");
  EXPECT_TRUE(s.pool.with_conn(Domain::Docs, trivial));
  EXPECT_TRUE(s.pool.with_packs(trivial));

  EXPECT_THROW((void)s.pool.with_packs([](sql::Db&) -> StorageResult<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(s.pool.packs_hooks()->f.read_depth, 0u);  // the scope closed on the way out
  EXPECT_EQ(s.pool.with_packs(trivial).error().message(), "migration 0 failed: packs connection mutex poisoned");
  EXPECT_EQ(meta_set(s.pool, "packs", "k", "v").error().message(),
            "migration 0 failed: packs connection mutex poisoned");
}

TEST(Registry, SecondInstallIsHandedBack) {
  halm::test::OpenStores s;
  halm::test::TempDir other;
  auto reg = open_all_stores(other.path()).value();
  // install() doesn't replace the registry in force: it hands the rejected one back whole, six
  // bare connections and packs, and the caller owns it.
  auto back = s.pool.install(std::move(reg));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bare.size(), 6u);
  ASSERT_TRUE(back->packs.has_value());
  // The first registry stays in force.
  ASSERT_TRUE(s.pool.with_conn(Domain::Index, [](sql::Db& db) -> StorageResult<void> {
    return db.exec("INSERT INTO watched_dirs (domain, abspath, added_at) VALUES ('photos', '/p', 1)");
  }));
  // Both folders hold a watched_dirs table; a count of 1 here and 0 in the other one shows which
  // registry took the insert.
  EXPECT_EQ(sqlite_cli(s.file(Domain::Index), "SELECT count(*) FROM watched_dirs"), "1");
  EXPECT_EQ(sqlite_cli(domain_db_path(Domain::Index, other.path()), "SELECT count(*) FROM watched_dirs"), "0");
}

TEST(Registry, DomainKeysAndPaths) {
  const std::filesystem::path root = "/data";
  EXPECT_EQ(domain_db_path(Domain::Photos, root), "/data/photos.sqlite3");
  EXPECT_EQ(domain_db_path(Domain::AgentAudit, root), "/data/audit/agent-audit.sqlite3");
  EXPECT_EQ(domain_db_path(Domain::Packs, root), "/data/packs.sqlite3");
  EXPECT_EQ(parse_domain("agent-audit").value(), Domain::AgentAudit);
  // Keys match by case: a capital letter is enough to make the domain unknown.
  EXPECT_EQ(parse_domain("Index").error().message(), "unknown domain: Index");
}

// ---- policies

TEST(Policy, DefaultsWithoutRows) {
  // The store files are already on disk, yet each usage is 0, because bytes are cut down to whole
  // megabytes.
  halm::test::OpenStores s;
  EXPECT_EQ(write_domain_policies(read_all_policies(s.pool, s.dir.path())),
            "[{\"domain\":\"Photos\",\"enabled\":true,\"cap_mb\":10240,\"usage_mb\":0,\"cap_status\":\"Ok\"},"
            "{\"domain\":\"Docs\",\"enabled\":true,\"cap_mb\":2048,\"usage_mb\":0,\"cap_status\":\"Ok\"},"
            "{\"domain\":\"Emails\",\"enabled\":true,\"cap_mb\":1024,\"usage_mb\":0,\"cap_status\":\"Ok\"}]");
}

TEST(Policy, StoredTextsReadAsSwitchesAndCaps) {
  halm::test::OpenStores s;
  struct Case {
    const char* value;
    bool enabled;
    std::int64_t cap;  // of emails, default 1024
  };
  const Case cases[] = {{"TRUE", false, 1024}, {"on", false, 1024},  {" yes", false, 1024},
                        {"1", true, 1},        {"true", true, 1024}, {"abc", false, 1024},
                        {"12.5", false, 1024}, {"+500", false, 500}, {"-7", false, -7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same text goes under a switch key and a cap key. A switch is on for "1" and "true" in
    // this table and off for the rest, though with no row at all it is on. A cap that doesn't
    // parse comes back empty, so "12.5" gives the default 1024 while "+500" gives 500.
    ASSERT_TRUE(meta_set(s.pool, Domain::Photos, "policy.indexing.docs", c.value));
    ASSERT_TRUE(meta_set(s.pool, Domain::Photos, "policy.cap.emails_mb", c.value));
    EXPECT_EQ(policy_indexing_enabled(PolicyDomain::Docs, s.pool), c.enabled);
    EXPECT_EQ(policy_cap_mb("policy.cap.emails_mb", s.pool).value_or(1024), c.cap);
  }
  // A negative stored cap is in force and classes any usage as Over.
  EXPECT_EQ(cap_status(0, -7), CapStatus::Over);
  // Before start-up every switch reads as on.
  StorePool empty;
  EXPECT_TRUE(policy_indexing_enabled(PolicyDomain::Photos, empty));
}

TEST(Policy, CapStatusTable) {
  struct Case {
    std::int64_t usage, cap;
    CapStatus want;
  };
  // Warning starts at nine tenths of the cap (900 of 1000, not 899) and Over at the cap itself.
  // With a cap of 0 the usage can't be below it, so 0 of 0 is already Over.
  const Case cases[] = {{899, 1000, CapStatus::Ok},   {900, 1000, CapStatus::Warning}, {999, 1000, CapStatus::Warning},
                        {1000, 1000, CapStatus::Over}, {0, 0, CapStatus::Over},        {5000, 0, CapStatus::Over},
                        {0, 10240, CapStatus::Ok}};
  for (const auto& c : cases) EXPECT_EQ(cap_status(c.usage, c.cap), c.want) << c.usage << "/" << c.cap;
}

TEST(Policy, SetCommandsWriteThePhotosStore) {
  halm::test::OpenStores s;
  EXPECT_TRUE(set_policy_cap_mb(s.pool, "docs", 300));
  EXPECT_TRUE(set_policy_indexing_enabled(s.pool, "emails", false));
  EXPECT_EQ(sqlite_cli(s.file(Domain::Photos), "SELECT key || '=' || value FROM meta WHERE key LIKE 'policy.%' ORDER BY key"),
            "policy.cap.docs_mb=300\npolicy.indexing.emails=false");
  EXPECT_EQ(sqlite_cli(s.file(Domain::Docs), "SELECT count(*) FROM meta WHERE key LIKE 'policy.%'"), "0");
  EXPECT_TRUE(set_policy_cap_mb(s.pool, "docs", 0));
  EXPECT_EQ(set_policy_cap_mb(s.pool, "docs", -5).error(), "cap_mb must be non-negative");
  // Both arguments are bad here and the error names the domain, so that is checked before the sign
  // of the cap.
  EXPECT_EQ(set_policy_cap_mb(s.pool, "music", -5).error(), "unknown domain: music");
  EXPECT_EQ(set_policy_cap_mb(s.pool, "Photos", 5).error(), "unknown domain: Photos");
  EXPECT_EQ(set_policy_indexing_enabled(s.pool, "mail", true).error(), "unknown domain: mail");
  auto all = read_all_policies(s.pool, s.dir.path());
  ASSERT_EQ(all.size(), 3u);
  // A stored 0 isn't taken for a missing cap, or this would be the default 2048; the refused -5
  // left it as it was.
  EXPECT_EQ(all[1].cap_mb, 0);
  EXPECT_EQ(all[1].cap_status, CapStatus::Over);
  EXPECT_FALSE(all[2].enabled);
}

TEST(Policy, UsageCountsStoreFilesAndBlobsButNotLinks) {
  halm::test::TempDir dir;
  auto write = [](const std::filesystem::path& p, std::size_t n) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  };
  // One byte short of 1048576, so it counts as 0; the single byte in the -wal file then completes
  // the megabyte. Sizes are therefore summed first and divided once.
  write(dir.path() / "photos.sqlite3", 1048575);
  EXPECT_EQ(domain_usage_mb(PolicyDomain::Photos, dir.path()), 0);
  write(dir.path() / "photos.sqlite3-wal", 1);
  EXPECT_EQ(domain_usage_mb(PolicyDomain::Photos, dir.path()), 1);
  write(dir.path() / "blobs" / "photo-thumbs" / "a" / "b.jpg", 2 * 1048576);
  write(dir.path() / "elsewhere" / "big.bin", 50 * 1048576);
  // Following the link would add the 50 MB and give 53; the expected 3 is 1 from the store files
  // plus 2 from the nested thumbnail.
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "blobs" / "photo-thumbs" / "link");
  EXPECT_EQ(domain_usage_mb(PolicyDomain::Photos, dir.path()), 3);
  // Emails count the mail store and their own blob folder only.
  write(dir.path() / "mail.sqlite3-shm", 4 * 1048576);
  EXPECT_EQ(domain_usage_mb(PolicyDomain::Emails, dir.path()), 4);
  EXPECT_EQ(domain_usage_mb(PolicyDomain::Docs, std::nullopt), 0);
}

TEST(Policy, SignedDecimalParsing) {
  EXPECT_EQ(parse_i64_decimal("9223372036854775807"), INT64_MAX);
  // The smallest value is one further from zero than the largest, so reading the digits as a
  // positive number and then negating would overflow on it.
  EXPECT_EQ(parse_i64_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64_decimal("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1e3", "0x10"}) EXPECT_EQ(parse_i64_decimal(bad), std::nullopt) << bad;
}

// ---- sqlite-vec

TEST(VectorSearch, NearestNeighboursMatchBruteForceL2) {
  halm::test::OpenStores s;
  constexpr int kDim = 384, kRows = 200, kK = 10;
  // A fixed seed gives the same vectors in each run, so a mismatch can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> rows(kRows, std::vector<float>(kDim));
  for (auto& r : rows)
    for (auto& x : r) x = u(rng);
  std::vector<float> q(kDim);
  for (auto& x : q) x = u(rng);
  auto blob = [](const std::vector<float>& v) {
    // sqlite-vec takes a vector as its raw floats: 384 of 4 bytes each make 1536.
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  };
  auto got = s.pool.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<std::vector<std::int64_t>> {
    for (int i = 0; i < kRows; ++i) {
      std::string b = blob(rows[i]);
      // Rowids start at 1, so rows[0] is rowid 1; the scan below adds 1 to its index to match.
      HALM_TRY(db.execute("INSERT INTO doc_vec (rowid, embedding) VALUES (?1, ?2)", std::int64_t{i + 1},
                               sql::Blob{b}));
    }
    std::string qb = blob(q);
    // k = ?2 is sqlite-vec's way of asking for a number of neighbours, and ORDER BY puts the
    // nearest first, the order that want has.
    auto st = HALM_TRY(db.prepare(
        "SELECT rowid, distance FROM doc_vec WHERE embedding MATCH ?1 AND k = ?2 ORDER BY distance"));
    HALM_TRY(st.bind(1, sql::Blob{qb}));
    HALM_TRY(st.bind(2, std::int64_t{kK}));
    std::vector<std::int64_t> ids;
    while (HALM_TRY(st.step())) ids.push_back(HALM_TRY(st.col_i64(0)));
    return ids;
  });
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::pair<double, std::int64_t>> brute;
  for (int i = 0; i < kRows; ++i) {
    double d = 0;
    for (int j = 0; j < kDim; ++j) {
      double diff = static_cast<double>(rows[i][j]) - static_cast<double>(q[j]);
      d += diff * diff;
    }
    brute.emplace_back(std::sqrt(d), i + 1);
  }
  std::sort(brute.begin(), brute.end());
  std::vector<std::int64_t> want;
  for (int i = 0; i < kK; ++i) want.push_back(brute[i].second);
  EXPECT_EQ(*got, want);
  // Soft-deleting a chunk's row drops its vector (the store's own trigger).
  ASSERT_TRUE(s.pool.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<void> {
    // The chunk takes the rowid of the nearest vector as its id, which is what ties the two; the
    // update then sets deleted_at, and no statement here deletes from doc_vec.
    HALM_TRY(db.execute("INSERT INTO doc_chunks (id, doc_id, chunk_idx, text, added_at) VALUES (?1, 'd', 0, 'x', 1)",
                             want[0]));
    HALM_TRY(db.execute("UPDATE doc_chunks SET deleted_at = 2 WHERE id = ?1", want[0]));
    auto left = HALM_TRY(db.query_i64("SELECT count(*) FROM doc_vec WHERE rowid = ?1", want[0]));
    if (left.value_or(-1) != 0) return std::unexpected(StorageError::internal("vector kept"));
    return {};
  }));
}

}  // namespace
