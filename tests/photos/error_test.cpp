// The photo library's own failures: told apart by kind, shown with the texts
// the page and the host log have always had.
#include "photos/error.h"

#include "photos/store.h"
#include "photos/thumbs.h"
#include "photos_test_util.h"

namespace halm::photos {
namespace {

using namespace testing;
using Kind = PhotoError::Kind;
using DecodeKind = imaging::DecodeError::Kind;

TEST(PhotoErrors, DecodeFailuresKeepTheDecodersKindAndReadAsRungZero) {
  halm::testing::TempDir dir("halm-photos");
  // The eight signature bytes are a correct PNG start, so the format is recognised and the failure
  // is Corrupt; notes.txt has no known signature and is Unsupported.
  halm::testing::write_bytes(dir / "broken.png", "\x89PNG\r\n\x1A\n nothing after");
  halm::testing::write_bytes(dir / "notes.txt", "not a picture");
  // A link below the watched folder is never followed, wherever it leads.
  std::filesystem::create_symlink(dir / "broken.png", dir / "linked.png");
  struct Case {
    const char* file;
    DecodeKind kind;
    std::string message;
  };
  // Each message is a required beginning, not the whole text. The link's target exists inside the
  // folder, so "Too many levels of symbolic links" shows that the open refused the link itself and
  // did not fail on the target's contents.
  const Case cases[] = {
      {"missing.jpg", DecodeKind::Io, "migration 0 failed: open: No such file or directory (os error 2)"},
      {"notes.txt", DecodeKind::Unsupported, "migration 0 failed: decode: unrecognised image format"},
      {"broken.png", DecodeKind::Corrupt, "migration 0 failed: decode: "},  // the rest is the library's wording
      {"linked.png", DecodeKind::Io, "migration 0 failed: open: Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = decode_image(dir.path(), dir / c.file);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, Kind::Decode);
    EXPECT_EQ(d.error().decode.kind, c.kind);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(d.error().message().rfind(c.message, 0), 0u) << d.error().message();
  }
}

TEST(PhotoErrors, OwnFaultsReadAsBeforeAndStoreFaultsPassThroughWhole) {
  Stores st;
  // No photo was added to these stores, so id 4242 finds no row and the failure comes from the
  // database.
  auto store = preview_source(4242, st.pool);
  ASSERT_FALSE(store);
  // The copy must carry the nested store error whole: its debug text is compared with that of the
  // original below.
  const PhotoError carried = store.error();
  EXPECT_EQ(carried.kind, Kind::Store);
  EXPECT_EQ(carried.message(), "sqlite: Query returned no rows");
  EXPECT_EQ(carried.store.debug(), store.error().debug());

  // The prefixes differ by kind: notify and encode add their own label after "migration 0
  // failed:", spawn adds none, and io stands without the migration text. For all four the page
  // text and the log text are the same.
  const struct {
    PhotoError e;
    const char* message;
  } cases[] = {
      {PhotoError::notify("Permission denied (os error 13)"), "migration 0 failed: notify: Permission denied (os error 13)"},
      {PhotoError::encode("WebP encoder failed"), "migration 0 failed: encode: WebP encoder failed"},
      {PhotoError::spawn("failed to spawn thread"), "migration 0 failed: failed to spawn thread"},
      {PhotoError::io("write /t/a.webp: No space left on device (os error 28)"),
       "io: write /t/a.webp: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.log_text(), c.message);
  }
}

}  // namespace
}  // namespace halm::photos
