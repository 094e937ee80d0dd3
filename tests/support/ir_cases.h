// The shared table of document IR cases (tests/fixtures/pdf/ir_cases.json):
// JSON in, then the canonical text out or the refusal. Both IR readers run it:
// the export side on the parsed value, the renderer on the text.
//
// A case gives the whole IR ("ir"), or only one payload list ("blocks",
// "sheets", "slides") that goes into a small document of the matching profile;
// "want" / "want_<list>" is the canonical form, "refused" the export side's
// description, "text_refused" the renderer's where it words it otherwise.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/wire.h"

namespace halm::testing {

struct IrCase {
  std::string name;
  std::string input;                 // the IR text
  std::optional<std::string> want;   // canonical text, when it reads
  std::optional<std::string> refused;
  std::optional<std::string> text_refused;
};

inline std::vector<IrCase> load_ir_cases() {
  std::ifstream f(std::string(HALM_FIXTURES_DIR) + "/pdf/ir_cases.json");
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = wire::parse(ss.str());
  if (!doc || !doc->is_array()) {
    ADD_FAILURE() << "ir_cases.json does not read";
    return {};
  }
  const std::string page = R"("page":{"width":"a","height":"b","margins":{"top":"1","right":"2","bottom":"3","left":"4"}},"meta":{"title":"T"})";
  auto head = [&](const char* profile) { return std::string(R"({"version":1,"profile":")") + profile + "\"," + page; };
  std::vector<IrCase> out;
  for (const auto& c : doc->arr()) {
    IrCase k;
    auto text = [&](const char* key) -> std::optional<std::string> {
      const auto* v = c.find(key);
      if (!v || !v->is_string()) return std::nullopt;
      return v->str();
    };
    k.name = *text("name");
    k.refused = text("refused");
    k.text_refused = text("text_refused");
    if (auto ir = text("ir")) {
      k.input = *ir;
      k.want = text("want");
    } else {
      static const char* kLists[][2] = {{"blocks", "doc"}, {"sheets", "sheet"}, {"slides", "slides"}};
      for (auto& [list, profile] : kLists) {
        auto in = text(list);
        if (!in) continue;
        k.input = head(profile) + ",\"" + list + "\":" + *in + "}";
        if (auto w = text((std::string("want_") + list).c_str())) {
          std::string blocks = std::string(list) == "blocks" ? *w : "[]";
          std::string canon = head(profile) + ",\"blocks\":" + blocks;
          if (std::string(list) != "blocks" && *w != "[]") canon += ",\"" + std::string(list) + "\":" + *w;
          k.want = canon + ",\"media\":{}}";
        }
      }
    }
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace halm::testing
