/*
 * Follows media from the caller's list to the point where a worker would start: the list is read
 * from JSON, turned into a map with unique ids, and checked against the blob cap before a process
 * is spawned.
 */
#include <gtest/gtest.h>

#include "pdf/export.h"

namespace halm::pdf {
namespace {

TEST(BlobMap, SortedByBytesLastOfEqualIdsStays) {
  // "img2" appears twice and keeps "d", the later value.
  auto m = btree_map_from_vec({{"img2", "a"}, {"img10", "b"}, {"", "c"}, {"img2", "d"}, {"\xc3\xa9", "e"}});
  std::vector<std::pair<std::string, std::string>> got(m.begin(), m.end());
  std::vector<std::pair<std::string, std::string>> want = {{"", "c"}, {"img10", "b"}, {"img2", "d"}, {"\xc3\xa9", "e"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(btree_map_from_vec({}).empty());
}

TEST(MediaBlobs, ObjectAndArrayFormsReadAlike) {
  // The object form may carry unknown keys such as "extra"; the array form goes by position, id
  // first.
  auto v = wire::parse(R"([{"id":"logo","bytes":[137,80,78,71],"extra":true},["logo",[137,80,78,71]]])");
  ASSERT_TRUE(v);
  auto r = wire::read_value(media_list_kind(), *v, wire::Members::ByKey);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, (*r)[1].id);
  EXPECT_EQ((*r)[0].bytes, (*r)[1].bytes);
  EXPECT_EQ((*r)[0].bytes, (std::vector<std::uint8_t>{137, 80, 78, 71}));
}

TEST(RenderPdf, OverTheBlobCapIsRefusedInTheChildsWordsWithoutStartingIt) {
  PdfIr ir;
  ir.version = 1;
  std::vector<MediaBlob> media;
  // The ids are all different, so the map really holds 4097 entries, one over the cap.
  for (int i = 0; i < 4097; ++i) media.push_back({std::to_string(i), {}});
  // A program that cannot start: reaching it would answer a spawn failure.
  WorkerProgram nowhere{"/nonexistent/halm-worker", "/nonexistent/halm-worker"};
  auto r = render_pdf(ir, media, nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "envelope: the PDF engine refused this document: the envelope on stdin is malformed: "
            "4097 blobs is over the 4096 cap");
  // Repeated ids count once.
  std::vector<MediaBlob> repeated(4097, MediaBlob{"same", {1}});
  r = render_pdf(ir, repeated, nowhere);
  ASSERT_FALSE(r);
  // 4097 copies of one id collapse to a single blob, so the cap check passes and the missing
  // program is what fails.
  EXPECT_TRUE(r.error().starts_with("spawn: could not start the PDF worker (/nonexistent/halm-worker): ")) << r.error();
}

}  // namespace
}  // namespace halm::pdf
