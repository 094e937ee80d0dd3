// The template data document "/ir.json": the only way a document's content
// reaches the templates, as data, never as markup.
#pragma once

#include <string>

#include "render/checks.h"

namespace halm::render {

// Writes into memory; every key is a string, so writing cannot fail.
std::string write_template_data(const ResolvedDoc& doc);

}  // namespace halm::render
