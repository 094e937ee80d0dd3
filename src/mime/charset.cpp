/*
 * Converts bytes in a labelled character set to UTF-8. decode_charset normalises the label and
 * first tries the sets that need no iconv: the windows-1252 family, UTF-8 and Latin-1. Other
 * labels must pass plain_label before an Iconv object is opened for them and run over the bytes.
 * Errors come from the label alone, not from the bytes.
 */
#include "mime/charset.h"

#include <cerrno>
#include <iconv.h>

#include "common/text.h"

namespace halm::mime {

namespace {

// Indexed by the byte minus 0x80, and covers 0x80 to 0x9F only.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool is_cp1252_label(std::string_view l) {
  return l.empty() || l == "us-ascii" || l == "ascii" || l == "windows-1252" || l == "cp1252" ||
         l == "x-cp1252" || l == "ansi_x3.4-1968" || l == "us";
}

bool is_utf8_label(std::string_view l) { return l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8"; }

// iconv reads its own suffixes ("//TRANSLIT", "//IGNORE") out of the name, so a
// label from a message may only be a plain charset name.
bool plain_label(std::string_view l) {
  // A slash fails this test, which keeps the suffixes out. So does a NUL, which would cut the name
  // short once it is passed as a C string.
  for (char c : l) {
    auto u = static_cast<unsigned char>(c);
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
              c == ':' || (c >= 'A' && c <= 'Z');
    if (!ok || u >= 0x80) return false;
  }
  return !l.empty() && l.size() <= 64;
}

// Owns one conversion descriptor. Copying is deleted because two owners would close it twice. Call
// run() only when ok() is true.
class Iconv {
 public:
  explicit Iconv(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string run(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[4096];
    while (true) {
      char* o = buf;
      std::size_t o_left = sizeof buf;
      // iconv moves in and in_left past what it consumed, so each round resumes where the last one
      // stopped. With no input left, as for empty bytes or after a bad last byte, the null input
      // asks for the closing shift sequence instead.
      std::size_t r = in_left > 0 ? iconv(cd_, &in, &in_left, &o, &o_left)
                                  : iconv(cd_, nullptr, nullptr, &o, &o_left);
      out.append(buf, o - buf);
      if (r != static_cast<std::size_t>(-1)) {
        if (in_left == 0) {
          // Flush any shift state, then done.
          char* o2 = buf;
          std::size_t o2_left = sizeof buf;
          iconv(cd_, nullptr, nullptr, &o2, &o2_left);
          out.append(buf, o2 - buf);
          return out;
        }
        continue;
      }
      // The buffer is full, not the input bad; its content is already in out, so the next round
      // reuses it.
      if (errno == E2BIG) continue;
      // EILSEQ: an invalid sequence; EINVAL: a truncated one at the end.
      out += "\xEF\xBF\xBD";
      if (errno == EINVAL) return out;
      // Skips one byte of the bad sequence and resets the descriptor before going on, so each
      // rejected position gives one U+FFFD.
      ++in;
      --in_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    // Each byte has a result, so this cannot fail. From 0xA0 up the byte value is itself the code
    // point.
    if (b < 0x80) out += ch;
    else if (b < 0xA0) text::append_utf8(out, kCp1252High[b - 0x80]);
    else text::append_utf8(out, b);
  }
  return out;
}

std::expected<std::string, std::string> decode_charset(std::string_view bytes, std::string_view label) {
  // The label of an encoded word is raw header bytes.
  std::string l = text::ascii_lower(text::trim_bytes(label));
  if (is_cp1252_label(l)) {
    if (text::is_ascii(bytes)) return std::string(bytes);
    return decode_windows_1252(bytes);
  }
  if (is_utf8_label(l)) return text::lossy_utf8(bytes);
  if (l == "iso-8859-1" || l == "latin1" || l == "latin-1" || l == "iso8859-1" || l == "l1")
    return text::latin1_to_utf8(bytes);
  if (!plain_label(l)) return std::unexpected("unsupported charset " + l);
  Iconv cv(l);
  if (!cv.ok()) return std::unexpected("unsupported charset " + l);
  return cv.run(bytes);
}

}  // namespace halm::mime
