/*
 * Looks up files in a table linked into the program, by full name or by the "fonts/" prefix. The
 * results are views into that table, so no bytes are copied.
 */
#include "render/embedded.h"

#include <cstddef>

namespace halm::render {
namespace detail {
struct EmbeddedFile {
  const char* name;
  const char* begin;
  const char* end;
};
extern const EmbeddedFile kEmbedded[];
extern const std::size_t kEmbeddedCount;
}  // namespace detail

std::string_view embedded_file(std::string_view name) {
  for (std::size_t i = 0; i < detail::kEmbeddedCount; ++i) {
    const auto& f = detail::kEmbedded[i];
    if (name == f.name) return std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin));
  }
  // A missing name and an empty file both give an empty view.
  return {};
}

// Keeps the table's order, so the font order callers see is set there.
std::vector<std::string_view> embedded_fonts() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < detail::kEmbeddedCount; ++i) {
    const auto& f = detail::kEmbedded[i];
    if (std::string_view(f.name).starts_with("fonts/"))
      out.emplace_back(f.begin, static_cast<std::size_t>(f.end - f.begin));
  }
  return out;
}

}  // namespace halm::render
