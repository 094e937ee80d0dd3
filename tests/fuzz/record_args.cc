// Command arguments, structure-aware: the mutator reads the input as JSON and
// changes one value of the tree (its kind, a number's edge, a string's bytes,
// a member dropped, repeated or renamed), so most inputs stay valid JSON and
// reach the record readers' field checks rather than the parser's refusals.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "command_args.h"

// The fuzzing engine calls the custom mutator to derive an input and the test entry to run one,
// and both parse the bytes with the same JSON reader. The mutator lists the tree's nodes, edits
// one to three picked at random and writes the tree back in compact form. Input that does not
// parse, or a result too big for the buffer, goes to the engine's byte-level mutator instead.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using halm::wire::Value;

// Parent first, then children. The pointers aim into the tree itself, so they hold only until an
// edit moves or frees a container's elements.
void collect(Value& v, std::vector<Value*>& out) {
  out.push_back(&v);
  if (v.is_array())
    for (auto& k : std::get<halm::wire::Array>(v.v)) collect(k, out);
  if (v.is_object())
    for (auto& m : std::get<halm::wire::Object>(v.v)) collect(m.second, out);
}

std::string mutated_bytes(std::string s, std::size_t cap) {
  // Makes room to grow: 3 bytes become a buffer of 14, of which the mutator sees 7 (the text and
  // four NULs) and may fill all 14. An empty string still offers 5 bytes.
  s.resize(std::max<std::size_t>(s.size(), 1) * 2 + 8);
  s.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(s.data()), s.size() / 2, std::min(s.size(), cap)));
  return s;
}

const char* const kKeys[] = {"e", "filter", "attachments", "p", "proposal", "scaffold", "corpus", "ir", "media",
                             "name", "id", "path", "kind", "version", "blocks", "text", "limit", "offset"};

// Cases 0 to 7 replace or wrap any node; 8 to 11 change nothing when the node is of another kind
// or empty.
void mutate(Value& v, std::mt19937_64& rng) {
  switch (rng() % 12) {
    case 0: v = Value(); break;
    case 1: v = Value(static_cast<bool>(rng() & 1)); break;
    case 2: {
      static const std::int64_t edges[] = {0, -1, 1, 255, 256, 65535, 65536, INT32_MAX, INT32_MIN,
                                           std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min()};
      v = Value(edges[rng() % std::size(edges)]);
      break;
    }
    case 3: v = Value(std::numeric_limits<std::uint64_t>::max() - rng() % 3); break;
    case 4: {
      static const double edges[] = {0.5, -0.0, 1e300, -1e-300, 3.4028235e38, 1e16, 4294967296.5};
      v = Value(edges[rng() % std::size(edges)]);
      break;
    }
    case 5: v = Value(mutated_bytes(v.is_string() ? std::get<std::string>(v.v) : std::string(), 4096)); break;
    case 6: v = Value(halm::wire::Array{v}); break;
    case 7: v = Value(halm::wire::Object{{kKeys[rng() % std::size(kKeys)], v}}); break;
    case 8:
      if (v.is_object() && !v.obj().empty()) v.obj().erase(v.obj().begin() + rng() % v.obj().size());
      break;
    case 9:
      // The copy goes to the end under the same key, so the object then holds a duplicate member.
      if (v.is_object() && !v.obj().empty()) v.obj().push_back(v.obj()[rng() % v.obj().size()]);
      break;
    case 10:
      if (v.is_object() && !v.obj().empty())
        v.obj()[rng() % v.obj().size()].first = kKeys[rng() % std::size(kKeys)];
      break;
    case 11:
      if (v.is_array()) {
        auto& a = std::get<halm::wire::Array>(v.v);
        if (!a.empty()) a.push_back(a[rng() % a.size()]);
      }
      break;
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  auto v = halm::wire::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return LLVMFuzzerMutate(data, size, max_size);
  std::mt19937_64 rng(seed);
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    // Collected anew each round, since the previous edit may have freed nodes the old pointers
    // named.
    std::vector<Value*> nodes;
    collect(*v, nodes);
    mutate(*nodes[rng() % nodes.size()], rng);
  }
  const std::string out = halm::wire::write_compact(*v);
  // Checked before the copy, so data still holds the original input for the fallback.
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = halm::wire::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) fuzz_args::read_all(std::move(*v));
  return 0;
}
