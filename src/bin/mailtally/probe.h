// The raw probe of one message: a header scan that does not go through the
// mail reader, and a tally of the MIME tree the parser builds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mime/mime.h"

namespace halm::mailtally {

struct SurveyProbe {
  bool hdrTo = false;
  bool hdrCc = false;
  bool hdrToEmpty = false;
  bool hdrCcEmpty = false;
  bool hdrBcc = false;
  bool hdrDate = false;
  bool hdrRefs = false;
  bool hdrInReplyTo = false;
  bool hdrMessageId = false;
  bool hdrMime = false;
  bool encWordSubject = false;
  bool encWordAny = false;
  bool parseErr = false;
  std::string topCt;
  std::uint32_t parts = 0;
  std::uint32_t depth = 0;
  std::uint32_t plainLeaves = 0;
  std::uint32_t htmlLeaves = 0;
  std::uint32_t plainNonempty = 0;
  std::uint32_t htmlNonempty = 0;
  std::uint32_t calUnnamed = 0;
  std::uint32_t calNamed = 0;
  std::uint32_t otherTextualUnnamed = 0;
  std::vector<std::string> otherTextualTypes;
  std::uint32_t rfc822Parts = 0;
  std::uint32_t rfc822Unnamed = 0;
  std::uint32_t cidParts = 0;
  bool cidRefsInHtml = false;
  bool remoteRefsInHtml = false;
  bool scriptInHtml = false;
  std::uint32_t attachDecl = 0;
  std::uint32_t oversize = 0;
  std::vector<std::string> cte;
  std::vector<std::string> charsets;
  bool undeclNonAscii = false;
  bool formatFlowed = false;
  bool isSigned = false;  // written under the key "signed"
  bool encrypted = false;
  bool report = false;
};

inline constexpr std::uint64_t kOversizeBytes = 5242880;

SurveyProbe survey_probe(std::string_view raw);

// Fills the MIME fields of the probe from a parsed tree, visiting every part
// once in pre-order.
void survey_walk(const mime::ParsedMail& mail, SurveyProbe& probe);

void push_unique(std::vector<std::string>& list, std::string value);

}  // namespace halm::mailtally
