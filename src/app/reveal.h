// Showing a folder in the desktop's file manager: the folder itself is opened,
// as a file manager started with the folder as its only argument does.
//
//   auto r = reveal::show_folder(dir);   // "explorer: ..." when nothing could show it
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace halm::reveal {

// Asks org.freedesktop.FileManager1 for ShowFolders with the folder's URI on
// the session bus; without a file manager there, the default handler of
// folders opens the URI (handed to GIO, never a command line). Nothing is
// waited for beyond the call itself. Failures read "explorer: " followed by
// both reasons.
std::expected<void, std::string> show_folder(const std::filesystem::path& folder);

}  // namespace halm::reveal
