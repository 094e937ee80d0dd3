// A hostile IMAP server's byte stream: cut into responses the way the client
// reads them (lines ending CR LF or LF, a "{n}" at a line's end announcing n
// literal bytes), then every response goes through the value parser and the
// readers the mail commands use (FETCH with ENVELOPE and BODY[], SEARCH,
// LIST, EXISTS; BODYSTRUCTURE and THREAD as parsed values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "email/imap_wire.h"

using namespace halm::email;

namespace {

void read_one(const imap::Response& r) {
  (void)imap::head_words(r, 3);
  (void)imap::text_after_words(r, 2);
  for (std::size_t skip = 0; skip < 3; ++skip) {
    auto v = imap::parse_values(r, skip);
    if (!v && v.error().empty()) std::abort();
  }
  if (auto f = imap::read_fetch(r); f && !*f && (*f).error().empty()) std::abort();
  (void)imap::read_exists(r);
  if (auto s = imap::read_search(r); s && !*s && (*s).error().empty()) std::abort();
  if (auto l = imap::read_list(r); l && !*l && (*l).error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    imap::Response r;
    for (;;) {
      const std::size_t lf = in.find('\n');
      std::string_view line = in.substr(0, lf);
      in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      r.text.emplace_back(line);
      const auto lit = imap::trailing_literal(line);
      if (!lit || *lit > imap::kMaxLiteralBytes) break;
      const std::size_t n = std::min<std::size_t>(*lit, in.size());
      r.literals.emplace_back(in.substr(0, n));
      in.remove_prefix(n);
      // The client fails a stream that ends inside a literal: nothing is parsed.
      if (r.literals.back().size() < *lit) return 0;
    }
    read_one(r);
    // What the client sends is checked before it goes out.
    (void)imap::valid_sequence_set(r.text.front());
    (void)imap::valid_single_uid(r.text.front());
    if (auto a = imap::astring_arg(r.text.front()); a && !a->literal) (void)imap::quoted(r.text.front());
  }
  return 0;
}
