// Whole mail messages as the mail reader (shared with mailtally) takes them:
// the MIME tree, every part's decoded body and text, and the extraction into
// the message record with its loss list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/mime.h"
#include "mime/reader.h"

using namespace halm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto m = mime::parse(raw)) {
    for (const auto& p : m->parts) {
      (void)m->body_bytes(p);
      (void)m->body_text(p);
    }
  } else if (m.error().empty()) {
    std::abort();
  }
  for (auto content : {mime::AttachmentContent::Inline, mime::AttachmentContent::SizeOnly}) {
    auto msg = mime::read_message(raw, content);
    if (msg) {
      std::string out;
      mime::write_json(out, *msg);
    } else if (msg.error().empty()) {
      std::abort();
    }
  }
  (void)mime::sniff_report_archive(raw, mime::AttachmentContent::SizeOnly);
  return 0;
}
