// Bodies and attachments of tricky generated messages, compared with what
// Python's email package reads from the same bytes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mime/reader.h"
#include "common/base64.h"

namespace halm::mime {
namespace {

namespace fs = std::filesystem;

// Ends every line with eol, the last one included, so a delimiter line can follow directly. Empty
// input gives an empty string, not a blank line.
std::string wrap76(const std::string& b64, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + eol;
  return out;
}

// Gives the same bytes on each run, so a failure can be repeated. The unsigned arithmetic wraps by
// definition, and the byte is taken from bits 16 to 23 because the lowest bits of such a generator
// repeat quickly. With a 32-bit unsigned, seed 7 steps to 3429651764 and the first byte is 108.
std::string binary_blob(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Maps a file name to raw message bytes: four shapes, each with both line ends, so eight entries.
// The test writes files under these names and later finds the bytes again by the name the script
// reports.
std::map<std::string, std::string> tricky_messages() {
  std::map<std::string, std::string> m;
  const std::string png = binary_blob(3000, 7);
  const std::string pdf = binary_blob(10000, 11);
  for (const std::string eol : {"\r\n", "\n"}) {
    const std::string tag = eol == "\r\n" ? "crlf" : "lf";
    // Ends each line with eol, so a list that closes with "" leaves the blank line between headers
    // and body, and raw body bytes can be appended right after it.
    auto L = [&](std::initializer_list<std::string> lines) {
      std::string out;
      for (const auto& l : lines) out += l + eol;
      return out;
    };
    // The PDF part carries both a name in Content-Type and a filename split into segments, so the
    // comparison also covers which of the two wins.
    m["nested-" + tag + ".eml"] =
        L({"From: s@example.com", "To: r@example.com", "MIME-Version: 1.0",
           "Content-Type: multipart/mixed;", "\tboundary=\"=_outer_boundary\"", "", "This is a preamble.",
           "--=_outer_boundary", "Content-Type: multipart/alternative; boundary=alt", "", "--alt",
           "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable", "",
           "Caf=C3=A9 au lait, a long line that is soft-wrapped by the encoder at seventy-=", "six characters.",
           "--alt", "Content-Type: multipart/related; boundary=\"rel\"", "", "--rel",
           "Content-Type: text/html; charset=\"iso-8859-1\"", "Content-Transfer-Encoding: QUOTED-PRINTABLE", "",
           "<p>Caf=E9 <img src=3D\"cid:logo\"></p>", "--rel", "Content-Type: image/png",
           "Content-Transfer-Encoding: base64", "Content-ID: <logo>", ""}) +
        wrap76(base64::encode(png), eol) +
        L({"--rel--", "--alt--", "--=_outer_boundary",
           "Content-Type: application/pdf; name=\"fallback.pdf\"",
           "Content-Disposition: attachment;", " filename*0*=utf-8''R%C3%A9sum%C3%A9;", " filename*1=\" final.pdf\"",
           "Content-Transfer-Encoding: Base64", ""}) +
        wrap76(base64::encode(pdf), eol) + L({"--=_outer_boundary--", "epilogue"});
    m["charsets-" + tag + ".eml"] =
        L({"From: s@example.com", "Content-Type: multipart/mixed; boundary=B", "", "--B",
           "Content-Type: text/plain; charset=koi8-r", "Content-Transfer-Encoding: 8bit", ""}) +
        "\xF0\xD2\xC9\xD7\xC5\xD4" + eol +
        L({"--B", "Content-Type: text/html; charset=windows-1252", "Content-Transfer-Encoding: quoted-printable", "",
           "=93quoted=94 =80 price", "--B", "Content-Type: text/plain", "Content-Disposition: attachment; filename=raw.txt",
           ""}) +
        "no charset but caf\xC3\xA9" + eol + L({"--B", "Content-Type: text/plain; charset=ISO-8859-1", ""}) +
        "last body caf\xE9" + eol + L({"--B--"});
    // The three lines after the first part's blank line merely resemble delimiters and stay in its
    // body, whereas "--b" with trailing blanks does split. The base64 has blanks inside and no
    // padding; it decodes to "hello world".
    m["boundaries-" + tag + ".eml"] =
        L({"From: s@example.com", "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b", "",
           "--bob is not a delimiter", "-- b neither", "--b-- tail neither", "--b   ",
           "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "",
           "aGVs bG8g", "d29y bGQ", "--b", "Content-Type: image/gif; name=\"a \\\"q\\\"; b.gif\"", "", "GIF89a",
           "--b--"});
    std::string deep = L({"From: s@example.com"});
    for (int i = 0; i < 12; ++i) deep += L({"Content-Type: multipart/mixed; boundary=lv" + std::to_string(i), "",
                                            "--lv" + std::to_string(i)});
    deep += L({"Content-Type: text/plain", "", "deep body"});
    // Closes from the innermost boundary outwards, since lv11 was opened last.
    for (int i = 11; i >= 0; --i) deep += L({"--lv" + std::to_string(i) + "--"});
    m["deep-" + tag + ".eml"] = deep;
  }
  return m;
}

TEST(PythonReference, BodiesAndAttachmentsAgree) {
  // The process id keeps test processes that run at the same time apart. The directory is removed
  // first in case an earlier process with the same id left one.
  fs::path dir = fs::temp_directory_path() / ("mail-pyref-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto messages = tricky_messages();
  // The stream is a temporary, so each file is flushed and closed at the end of its statement,
  // before the script starts. Binary mode keeps the two kinds of line end as built.
  for (const auto& [name, bytes] : messages) std::ofstream(dir / name, std::ios::binary) << bytes;

  std::string cmd = "python3 '" HALM_SOURCE_DIR "/tests/mime/pyref.py' '" + dir.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first, because pclose waits for the child and a child blocked on
  // a full pipe would not exit. A nonzero status ends the test here, before the directory is
  // removed.
  ASSERT_EQ(::pclose(p), 0);
  fs::remove_all(dir);

  std::size_t seen = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t lf = out.find('\n', pos);
    auto ref = nlohmann::json::parse(out.substr(pos, lf - pos));
    pos = lf + 1;
    ++seen;
    const std::string name = ref["name"];
    SCOPED_TRACE(name);
    auto parsed = parse_message(messages.at(name));
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& part : parsed->parts) {
      if (!part.children.empty() || part.mimetype.starts_with("multipart/")) continue;
      // Base64 on both sides lets arbitrary bytes be compared through JSON, which carries text.
      ours.emplace_back(part.mimetype, base64::encode(parsed->body_bytes(part).value()));
    }
    // The counts must agree before one index is used for both lists.
    ASSERT_EQ(ours.size(), ref["leaves"].size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].first, ref["leaves"][i]["type"]) << "leaf " << i;
      EXPECT_EQ(ours[i].second, ref["leaves"][i]["b64"]) << "leaf " << i;
    }
    auto msg = read_message(messages.at(name));
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->bodyText, ref["bodyText"]);
    EXPECT_EQ(msg->bodyHtml, ref["bodyHtml"]);
    ASSERT_EQ(msg->attachments.size(), ref["attachments"].size());
    for (std::size_t i = 0; i < msg->attachments.size(); ++i) {
      const auto& a = msg->attachments[i];
      const auto& r = ref["attachments"][i];
      EXPECT_EQ(a.filename, r["filename"]);
      EXPECT_EQ(a.mimeType, r["type"]);
      EXPECT_EQ(a.size, r["size"]);
      EXPECT_EQ(a.contentB64, r["b64"]);
    }
  }
  // Without this count, a script that printed nothing or left out a message would go unnoticed.
  EXPECT_EQ(seen, messages.size());
}

}  // namespace
}  // namespace halm::mime
