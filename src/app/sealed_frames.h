// Documents shown in sealed frames: each one is served on its own URL
// (halm-sealed://frame/<token>) with its own security policy as a response
// header, only to the app window that opened it. A srcdoc frame would take
// the app page's policy instead, under which an artifact's inline scripts can
// never run.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halm::sealed_frames {

inline constexpr std::string_view kUrlPrefix = "halm-sealed://frame/";
inline constexpr std::size_t kMaxPolicyBytes = 8 * 1024;
inline constexpr std::size_t kMaxDocumentBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxWindowBytes = 256u * 1024 * 1024;

struct Document {
  std::string html;
  std::string policy;
};

// Keeps the document for the window and answers its URL; refuses a policy
// that could split the header (CR, LF) or is over 8 KiB, a document over
// 64 MiB, and a window whose open documents would pass 256 MiB.
std::expected<std::string, std::string> open(const std::string& window, std::string html, std::string policy);

// Drops the window's document of that URL; false when the window holds none.
bool close(const std::string& window, std::string_view url);

// The document of a token (the URL's path without its slash), only for the
// window that opened it.
std::shared_ptr<const Document> find(const std::string& window, std::string_view token);

// Every document of a window, when it closes.
void drop_window(const std::string& window);

// Bytes held for a window (html and policy of its open documents).
std::size_t window_bytes(const std::string& window);

}  // namespace halm::sealed_frames
