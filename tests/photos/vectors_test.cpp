// Nearest-photo queries on vectors written straight into photo_vec, with the
// expected order computed by numpy.
#include <cstring>
#include <fstream>
#include <random>

#include "photos/store.h"
#include "photos_test_util.h"

namespace halm::photos {
namespace {

using namespace testing;

// The layout photo_vec stores and the queries take: the floats' own bytes back to back, 4 each, so
// 512 floats give 2048 bytes.
std::string blob(const std::vector<float>& v) {
  std::string b(v.size() * 4, '\0');
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Writes the vector under the photo's id as rowid, which is how a search finds its way from a
// vector back to the photo. No embedding job or model is involved.
void put_vector(Stores& st, std::int64_t id, const std::vector<float>& v) {
  auto r = st.pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> storage::StorageResult<void> {
    const std::string b = blob(v);
    auto n = db.execute("INSERT INTO photo_vec(rowid, embedding) VALUES (?1, ?2)", id, sql::Blob{b});
    if (!n) return std::unexpected(storage::StorageError(n.error()));
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
}

// numpy's order of the rows by Euclidean distance to the query.
std::vector<std::int64_t> numpy_order(const TempDir& dir, const std::vector<std::pair<std::int64_t, std::vector<float>>>& rows,
                                      const std::vector<float>& query) {
  const auto path = dir / "vectors.txt";
  std::ofstream out(path);
  // Nine significant digits bring a float back unchanged, so numpy compares the same values as the
  // store.
  out.precision(9);
  for (float f : query) out << f << ' ';
  out << '\n';
  for (const auto& [id, v] : rows) {
    out << id;
    for (float f : v) out << ' ' << f;
    out << '\n';
  }
  // Closed before Python starts, or the tail of the file could still sit in the stream's buffer.
  out.close();
  // The first line of the file is the query and each further one is an id followed by its vector.
  // The script prints the ids, nearest first, on one line; the stable sort leaves equal distances
  // in row order.
  const char* code =
      "import sys, numpy as np\n"
      "lines = open(sys.argv[1]).read().split('\\n')\n"
      "q = np.array(lines[0].split(), dtype=np.float32)\n"
      "rows = [l.split() for l in lines[1:] if l.strip()]\n"
      "ids = [int(r[0]) for r in rows]\n"
      "m = np.array([r[1:] for r in rows], dtype=np.float32)\n"
      "d = np.linalg.norm(m - q, axis=1)\n"
      "print(' '.join(str(ids[i]) for i in np.argsort(d, kind='stable')))\n";
  auto r = run_tool({halm::testing::system_python(), "-c", code, path.string()});
  EXPECT_EQ(r.status, 0);
  std::vector<std::int64_t> order;
  std::istringstream in(r.out);
  for (std::int64_t id; in >> id;) order.push_back(id);
  return order;
}

std::vector<std::int64_t> ids_of(const std::vector<PhotoRow>& rows) {
  std::vector<std::int64_t> v;
  for (const auto& r : rows) v.push_back(r.id);
  return v;
}

TEST(Vectors, NearestFirstAsNumpyOrdersThem) {
  Stores st;
  // A fixed seed, so each run compares the same vectors.
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  auto random_vec = [&] {
    std::vector<float> v(512);
    for (auto& f : v) f = g(rng);
    return v;
  };
  std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
  for (int i = 0; i < 30; ++i) {
    NewPhoto p = new_photo("/w", "p" + std::to_string(i) + ".jpg");
    // Stored with a hash, so that an empty phash in a search result means it was not read rather
    // than not there.
    p.phash = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8};
    const std::int64_t id = ok(add_photo(p, 1, Upsert::Merge, st.pool));
    rows.emplace_back(id, random_vec());
    put_vector(st, id, rows.back().second);
  }
  ok(add_photo(new_photo("/w", "no-vector.jpg"), 1, Upsert::Merge, st.pool));  // never found
  const auto query = random_vec();
  const auto want = numpy_order(st.dir, rows, query);
  // The ranges below reach into want; a failed Python run would leave it empty.
  ASSERT_EQ(want.size(), 30u);

  auto got = ok(search_photos_by_vector(blob(query), 10, st.pool));
  EXPECT_EQ(ids_of(got), std::vector<std::int64_t>(want.begin(), want.begin() + 10));
  for (const auto& r : got) EXPECT_FALSE(r.phash);  // searches never read it

  // Similar to one photo: its own vector is at distance 0 and is left out, and
  // the k places go to the others.
  const std::int64_t self = rows[3].first;
  const auto want_similar = numpy_order(st.dir, rows, rows[3].second);
  ASSERT_EQ(want_similar.front(), self);
  auto similar = ok(find_similar_photos(self, 5, st.pool));
  EXPECT_EQ(ids_of(similar), std::vector<std::int64_t>(want_similar.begin() + 1, want_similar.begin() + 6));
  // With k 1, a search that let the photo take a place itself would come back empty.
  similar = ok(find_similar_photos(self, 1, st.pool));
  EXPECT_EQ(ids_of(similar), std::vector<std::int64_t>(want_similar.begin() + 1, want_similar.begin() + 2));

  // A soft-deleted photo loses its vector and leaves every answer.
  const std::int64_t first = want[0];
  ok(soft_delete(5, first, st.pool));
  got = ok(search_photos_by_vector(blob(query), 10, st.pool));
  // Still ten answers: the place of the deleted photo goes to the eleventh nearest, want[10].
  EXPECT_EQ(ids_of(got), std::vector<std::int64_t>(want.begin() + 1, want.begin() + 11));
  auto none = find_similar_photos(first, 5, st.pool);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "sqlite: Query returned no rows");
  // k is above the number of vectors: 30 were stored and one went with its photo, which leaves 29.
  EXPECT_EQ(ok(search_photos_by_vector(blob(query), 200, st.pool)).size(), 29u);
}

TEST(Vectors, MissingVectorsAndWrongSizes) {
  Stores st;
  const std::int64_t a = ok(add_photo(new_photo("/w", "a.jpg"), 1, Upsert::Merge, st.pool));
  // No vector has been stored yet: a search then answers with an empty list, whereas asking for
  // photos similar to one without a vector, or to an unknown id, is an error.
  EXPECT_TRUE(ok(search_photos_by_vector(blob(std::vector<float>(512, 0.5f)), 5, st.pool)).empty());
  auto r = find_similar_photos(a, 5, st.pool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite: Query returned no rows");
  EXPECT_EQ(find_similar_photos(12345, 5, st.pool).error().message(), "sqlite: Query returned no rows");

  put_vector(st, a, std::vector<float>(512, 0.25f));
  auto wrong = search_photos_by_vector(blob(std::vector<float>(384, 0.5f)), 5, st.pool);
  ASSERT_FALSE(wrong);
  const std::string msg = wrong.error().message();
  // The wording after the prefix is left open; the test asks just for the two sizes the message
  // has to name.
  EXPECT_EQ(msg.rfind("sqlite: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("512"), std::string::npos) << msg;
  EXPECT_NE(msg.find("384"), std::string::npos) << msg;
  // Only three other photos have vectors: k 10 answers those three.
  for (int i = 0; i < 3; ++i) {
    const std::int64_t id = ok(add_photo(new_photo("/w", "o" + std::to_string(i)), 1, Upsert::Merge, st.pool));
    put_vector(st, id, std::vector<float>(512, 0.1f * static_cast<float>(i + 1)));
  }
  // A fourth other photo without a vector, which must not count towards the answer.
  ok(add_photo(new_photo("/w", "plain"), 1, Upsert::Merge, st.pool));
  EXPECT_EQ(ok(find_similar_photos(a, 10, st.pool)).size(), 3u);
}

}  // namespace
}  // namespace halm::photos
