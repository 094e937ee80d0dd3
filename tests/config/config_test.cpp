/*
 * Checks what the shell decides about its page: the content policy, the app context, which window
 * and origin may call which operation, how a request becomes an embedded asset, and which local
 * files may be opened. The policy, permission and request rules are tables of literal inputs and
 * results. The asset tests run both on a small table compressed here and on the compiled-in one,
 * which is compared with the page build on disk, so that build output must exist when they run.
 * The scope tests build real folders, links and a pipe in a temporary directory, because
 * containment depends on where a path leads and not on its spelling.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "config/assets.h"
#include "support/files.h"

using namespace halm::config;
namespace fs = std::filesystem;

TEST(Csp, Golden) {
  EXPECT_EQ(content_security_policy({}),
            "default-src 'self' data: blob: asset: asset://localhost; script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline' https:; connect-src 'self' asset: asset://localhost; "
            "img-src * data: blob: asset: asset://localhost; media-src * data: blob: asset: asset://localhost; "
            "font-src * data: https:; frame-src 'self' data: blob: https: http: halm-sealed:; worker-src 'self' blob:; object-src 'none'; "
            "base-uri 'none';");
  // Hashes join script-src in the order given. The expected text runs up to the semicolon, so it
  // also proves that nothing follows them in that directive.
  const std::string_view hashes[] = {"'sha256-abc='", "'sha256-def='"};
  const auto with = content_security_policy(hashes);
  EXPECT_NE(with.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-abc=' 'sha256-def=';"), std::string::npos) << with;
  // The opening quote is part of the search: 'wasm-unsafe-eval' ends in the same letters, and
  // without that quote this check would fail on a correct policy.
  EXPECT_EQ(with.find("'unsafe-eval'"), std::string::npos);
  EXPECT_EQ(with.find("connect-src *"), std::string::npos);
}

TEST(AppContext, IdentityAndPolicy) {
  auto ctx = build_app_context_on_thread(embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error().text;
  EXPECT_EQ(ctx->product_name, "Halm");
  EXPECT_EQ(ctx->version, "0.10.0");
  EXPECT_EQ(ctx->identifier, "app.halm.editor");
  // The context must carry the policy with the hashes of the inline scripts, not the plain one; a
  // policy without them would differ here as soon as there is one hash.
  EXPECT_EQ(ctx->csp, content_security_policy(inline_script_hashes()));
  EXPECT_EQ(ctx->assets.size(), embedded_assets().size());
}

TEST(AppContext, WindowIconAndBundleIcons) {
  auto ctx = build_app_context_on_thread(embedded_assets());
  ASSERT_TRUE(ctx.has_value());
  // 32 x 32 pixels of 8-bit RGBA, not blank: some pixels are opaque, the corners are clear.
  ASSERT_EQ(ctx->window_icon.size(), 4096u);
  // Rows of 32 pixels, four bytes each, alpha last: (16, 16) is byte (16 * 32 + 16) * 4 + 3 =
  // 2115. The cast makes 0xff read as 255 where char is signed; otherwise it would come out as -1.
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(ctx->window_icon[static_cast<size_t>((y * 32 + x) * 4 + 3)]); };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  std::vector<std::string> names;
  for (const auto& icon : ctx->icons) {
    names.emplace_back(icon.name);
    // The length is given explicitly so that exactly the eight signature bytes are compared. The
    // escape \x89 stops before P, which is no hex digit.
    EXPECT_EQ(icon.png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << icon.name;
  }
  // Compares order as well as names, so moving an icon in the list fails here too.
  EXPECT_EQ(names, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}));
}

TEST(Permissions, WindowsOriginsAndOperations) {
  const auto& g = page_grant();
  // Operation, window label and origin must fit together. "dialog|save" from the same origin is
  // granted to "popout-abc" and refused to "popup-123", and "process|restart" from "main" depends
  // on the origin alone.
  struct Case {
    const char* op;
    const char* label;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"dialog|save", "popout-abc", "halm://localhost", true},
      {"dialog|save", "popup-123", "halm://localhost", false},
      {"dialog|message", "main", "halm://localhost", true},
      {"process|restart", "main", "halm://localhost", true},
      // Remote pages never reach the shell's operations, whatever the window.
      {"process|restart", "main", "https://evil.example:443", false},
      {"window|set_title", "main", "halm://localhost", true},
      {"window|close", "main", "halm://localhost", true},
      // The window's size is not the page's to set, and an operation the shell does not answer is not granted.
      {"window|set_size", "main", "halm://localhost", false},
      {"webview|create_webview_window", "main", "halm://localhost", false},
      {"webview|set_webview_zoom", "main", "halm://localhost", false},
      {"menu|popup", "main", "halm://localhost", false},
      {"path|resolve_directory", "popout-1", "halm://localhost", true},
      {"event|emit_to", "main", "halm://localhost", true},
      {"updater|check", "authpopout-1", "halm://localhost", false},
      {"updater|check", "mcpapp-1", "halm://localhost", false},
      {"updater|check", "mainx", "halm://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(permitted(g, c.op, c.label, c.origin), c.allowed) << c.op << " " << c.label << " " << c.origin;
}

TEST(Permissions, GlobMatch) {
  // A star also stands for no characters at all, but the literal text before it must be there in
  // full, so "popout" without its dash fails.
  EXPECT_TRUE(glob_match("popout-*", "popout-"));
  EXPECT_TRUE(glob_match("popout-*", "popout-a-b"));
  EXPECT_FALSE(glob_match("popout-*", "popout"));
  EXPECT_TRUE(glob_match("https://*:*", "https://a.b:443"));
  EXPECT_FALSE(glob_match("https://*:*", "https://a.b"));
  EXPECT_TRUE(glob_match("*", ""));
  // A pattern has to cover the whole text; matching a prefix is not enough, or "main" would also
  // grant "main2".
  EXPECT_FALSE(glob_match("main", "main2"));
}

namespace {

// Makes one complete Brotli stream. The variable cap goes in as the room in the buffer and comes
// back as the number of bytes written, so the final resize cuts off the unused tail.
std::string compress(const std::string& raw) {
  size_t cap = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(cap, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(), reinterpret_cast<const uint8_t*>(raw.data()),
                                    &cap, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(cap);
  return out;
}

// An asset table built at run time. The entries hold raw pointers into the strings of files, so
// files must outlive them and must not change once they are made; a copied Table would still point
// into the first one.
struct Table {
  std::vector<std::pair<std::string, std::string>> files;  // path, compressed
  std::vector<EmbeddedAsset> entries;
  explicit Table(std::vector<std::pair<std::string, std::string>> raw) {
    // Puts the paths in the order the compiled-in table has, so lookups see the same layout in
    // both.
    std::sort(raw.begin(), raw.end());
    // Fills files completely before the next loop takes pointers. Growing the vector moves its
    // strings, and a short string keeps its bytes inside itself, so pointers taken earlier would
    // dangle.
    for (auto& [p, body] : raw) files.emplace_back(p, compress(body));
    for (auto& [p, c] : files) entries.push_back({p, reinterpret_cast<const unsigned char*>(c.data()), c.size()});
  }
};

}  // namespace

TEST(Assets, RequestToFileRule) {
  // A run of one letter shrinks to very few bytes, so serving it back whole shows that the output
  // size does not depend on the compressed size.
  const std::string big(300000, 'x');
  Table t({{"/index.html", "<html>root</html>"},
           {"/assets/boot-1a2b3c4d.js", "export {}"},
           {"/docs.html", "<p>docs</p>"},
           {"/guide/index.html", "<p>guide</p>"},
           {"/models/face/README.md", "thresholds"},
           {"/big.wasm", big}});
  // Here key is the table path that must answer. A request may hit a path as it stands, without
  // its query, or with ".html" or "/index.html" added: "/docs" gives "/docs.html" and "/guide"
  // gives "/guide/index.html". What matches nothing gets the root page with success, not an error,
  // so client-side routes load.
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/assets/boot-1a2b3c4d.js", "/assets/boot-1a2b3c4d.js", "text/javascript"},
      {"/assets/boot-1a2b3c4d.js?v=1", "/assets/boot-1a2b3c4d.js", "text/javascript"},
      {"/assets/boot-1a2b3c4d", "/index.html", "text/html"},  // no extension guessing
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/some/client/route", "/index.html", "text/html"},
      {"/models/face/README.md", "/models/face/README.md", "text/markdown"},
      {"/models/face/readme.md", "/index.html", "text/html"},  // case-sensitive
      {"/big.wasm", "/big.wasm", "application/wasm"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(t.entries, c.request, "CSP");
    ASSERT_TRUE(r) << c.request << ": " << r.error();
    EXPECT_EQ(r->path, c.key) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    // The policy goes with HTML answers and is absent, not empty, for scripts, wasm and the rest.
    EXPECT_EQ(r->csp.has_value(), std::string_view(c.type) == "text/html") << c.request;
  }
  EXPECT_EQ(serve_asset(t.entries, "/big.wasm", "")->body, big);
  EXPECT_EQ(serve_asset(t.entries, "/", "CSP")->csp, "CSP");
}

TEST(Assets, ContentTypes) {
  // The extension is taken from the last path segment, so the dot in "/dir.d/noext" does not
  // count, and its case is ignored: ".JPG" is a JPEG. Unknown or missing extensions fall back to
  // octet-stream.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a.html", "text/html"},        {"/a.js", "text/javascript"},   {"/a.mjs", "text/javascript"},
               {"/a.css", "text/css"},          {"/a.json", "application/json"}, {"/a.svg", "image/svg+xml"},
               {"/a.wasm", "application/wasm"}, {"/a.woff2", "font/woff2"},      {"/a.bin", "application/octet-stream"},
               {"/dir.d/noext", "application/octet-stream"}, {"/h/IMG_1.JPG", "image/jpeg"},
               {"/h/report.PDF", "application/pdf"}};
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Assets, CorruptStreamIsAnError) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk));
  const std::string good = compress("hello");
  // One byte short is a stream that has not ended. The decoder must report that as a failure and
  // not hand back the part it could read.
  EXPECT_FALSE(brotli_decompress(reinterpret_cast<const unsigned char*>(good.data()), good.size() - 1));
}

// The compiled-in table holds exactly the page's build output.
TEST(Assets, EmbeddedTableMatchesThePageBuild) {
  const fs::path dist = fs::path(HALM_BINARY_DIR) / "web-dist";
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.push_back("/" + fs::relative(e.path(), dist).generic_string());
  // Directory iteration has no defined order, while the table is compared index by index below.
  std::sort(files.begin(), files.end());
  auto table = embedded_assets();
  // Must stop the test on a mismatch, since the loop indexes table with the positions of files.
  ASSERT_EQ(table.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(table[i].path, files[i]);
    // The leading slash is dropped because joining an absolute path with / would replace dist
    // instead of extending it.
    std::ifstream in(dist / files[i].substr(1), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    auto body = brotli_decompress(table[i].data, table[i].size);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, raw) << files[i];
  }
  auto index = serve_asset(table, "/", "p");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("<title>Halm</title>"), std::string::npos);
}

// The page preloads the faces its first screen sets text in: every preload
// names a font in the table (a stale name would be answered with the HTML),
// and the body face is among them.
TEST(Assets, PagePreloadsFontsFromTheTable) {
  auto table = embedded_assets();
  auto index = serve_asset(table, "/", "p");
  ASSERT_TRUE(index);
  const std::string& html = index->body;
  std::vector<std::string> hrefs;
  for (auto at = html.find("<link rel=\"preload\""); at != std::string::npos; at = html.find("<link rel=\"preload\"", at + 1)) {
    const auto end = html.find('>', at);
    const std::string tag = html.substr(at, end - at);
    EXPECT_NE(tag.find("as=\"font\""), std::string::npos) << tag;
    EXPECT_NE(tag.find("crossorigin"), std::string::npos) << tag;
    const auto h = tag.find("href=\"");
    ASSERT_NE(h, std::string::npos) << tag;
    // Six is the length of href=" including its quote; the value runs from there to the next
    // quote.
    hrefs.push_back(tag.substr(h + 6, tag.find('"', h + 6) - (h + 6)));
  }
  bool body_face = false;
  for (const auto& href : hrefs) {
    // Looks in the table directly, because serve_asset would answer a missing path with the root
    // page and hide it.
    EXPECT_NE(find_asset(table, href), nullptr) << href;
    EXPECT_EQ(content_type_for(href), "font/woff2") << href;
    // The prefix stops before the part of the name that changes with the build. With no preloads
    // at all the flag stays false and the test fails below.
    body_face = body_face || href.starts_with("/assets/inter-latin-400-normal-");
  }
  EXPECT_TRUE(body_face) << "no preload of the body face";
}

TEST(AssetScope, OnlyGrantedFolders) {
  halm::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "data" / "sub");
  fs::create_directories(root / "other");
  std::ofstream(root / "data" / "sub" / "a.png") << "a";
  std::ofstream(root / "other" / "b.png") << "b";
  fs::create_symlink(root / "other" / "b.png", root / "data" / "link.png");
  AssetScope s;
  s.allow(root / "data");
  EXPECT_TRUE(s.contains(root / "data" / "sub" / "a.png"));
  EXPECT_FALSE(s.contains(root / "other" / "b.png"));
  EXPECT_FALSE(s.contains(root / "data" / ".." / "other" / "b.png"));
  EXPECT_FALSE(s.contains(root / "data" / "link.png"));  // a link does not lead out
  EXPECT_FALSE(s.contains(root / "data"));                 // the root itself is no file
  EXPECT_FALSE(s.contains("data/sub/a.png"));              // relative paths never
  // "data2" begins with the letters of the granted "data", so containment must go by whole path
  // components and not by string prefix.
  EXPECT_FALSE(s.contains(root / "data2" / "x"));
  s.allow(root / "other");
  EXPECT_TRUE(s.contains(root / "other" / "b.png"));
}

TEST(AssetScope, NamedPartsJoinAndLeaveBesideTheGrantedFolders) {
  halm::testing::TempDir dir;
  const fs::path root = dir.path();
  for (const char* d : {"data", "pics", "more"}) fs::create_directories(root / d);
  for (const char* f : {"data/a.png", "pics/p.jpg", "more/m.jpg"}) std::ofstream(root / f) << "x";
  AssetScope s;
  s.allow(root / "data");
  // The relative entry is dropped: the three roots counted below are data, pics and more.
  s.set_part("photos", {root / "pics", root / "more", "relative/never"});
  EXPECT_TRUE(s.contains(root / "pics" / "p.jpg"));
  EXPECT_TRUE(s.contains(root / "more" / "m.jpg"));
  EXPECT_EQ(s.roots().size(), 3u);
  // A new listing replaces the part; the granted folder stays.
  s.set_part("photos", {root / "more"});
  EXPECT_FALSE(s.contains(root / "pics" / "p.jpg"));
  EXPECT_TRUE(s.contains(root / "more" / "m.jpg"));
  // An empty list takes the whole part away.
  s.set_part("photos", {});
  EXPECT_FALSE(s.contains(root / "more" / "m.jpg"));
  EXPECT_TRUE(s.contains(root / "data" / "a.png"));
}

TEST(AssetScope, OpensOnlyRegularFilesInsideTheScope) {
  halm::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "data" / "sub");
  fs::create_directories(root / "other");
  std::ofstream(root / "data" / "sub" / "a.png") << "abc";
  std::ofstream(root / "other" / "b.png") << "b";
  fs::create_symlink(root / "other" / "b.png", root / "data" / "link.png");
  // Both links lie in the granted folder, and the target decides: link.png ends outside and is
  // refused, inner.png ends inside and opens with the content of a.png.
  fs::create_symlink(root / "data" / "sub" / "a.png", root / "data" / "inner.png");
  // A pipe opened for reading would wait for a writer forever.
  ASSERT_EQ(::mkfifo((root / "data" / "pipe.png").c_str(), 0600), 0);
  AssetScope s;
  s.allow(root / "data");

  // When content is set the open must succeed, and error is then just a filler that is not looked
  // at.
  struct Case {
    fs::path path;
    std::optional<std::string> content;  // what the descriptor reads, or
    ScopedOpenError error;               // the refusal
  };
  const Case cases[] = {
      {root / "data" / "sub" / "a.png", "abc", {}},
      {root / "data" / "inner.png", "abc", {}},
      {root / "other" / "b.png", std::nullopt, ScopedOpenError::outside},
      {root / "data" / ".." / "other" / "b.png", std::nullopt, ScopedOpenError::outside},
      {root / "data" / "link.png", std::nullopt, ScopedOpenError::outside},
      {"data/sub/a.png", std::nullopt, ScopedOpenError::outside},
      {root / "data" / "missing.png", std::nullopt, ScopedOpenError::not_found},
      {root / "data" / "sub", std::nullopt, ScopedOpenError::not_found},
      {root / "data" / "pipe.png", std::nullopt, ScopedOpenError::not_found},
  };
  for (const auto& c : cases) {
    auto f = s.open(c.path);
    if (c.content) {
      ASSERT_TRUE(f) << c.path;
      EXPECT_EQ(f->size, c.content->size()) << c.path;
      std::string got(64, '\0');
      // The buffer is larger than the test files, so one read gets everything. The result is kept
      // and checked after the close, so that a failing check does not leak the descriptor, which
      // belongs to the caller.
      const auto n = ::read(f->fd, got.data(), got.size());
      ::close(f->fd);
      ASSERT_GE(n, 0) << c.path;
      got.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(got, *c.content) << c.path;
    } else {
      ASSERT_FALSE(f) << c.path;
      EXPECT_EQ(f.error(), c.error) << c.path;
    }
  }
}
