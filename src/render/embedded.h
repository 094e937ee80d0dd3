// Files built into the program: the four templates, the engine driver and the
// font faces. Nothing of them is read from disk at run time.
#pragma once

#include <string_view>
#include <vector>

namespace halm::render {

// "templates/doc.typ", "templates/shared.typ", "driver.js", ...; empty when absent.
std::string_view embedded_file(std::string_view name);
// The font files in their fixed order: Inter, Playfair Display, Lora,
// JetBrains Mono, each Regular then Bold.
std::vector<std::string_view> embedded_fonts();

}  // namespace halm::render
