// Files the user picked in the native open and save dialogs. A pick is the
// user's grant for that one file: the page may read or write it even when it
// lies outside every folder the page holds, the home folder itself included.
// Grants come from the dialogs' own results only, never from a path the page
// sends, and last for the process's life.
#pragma once

#include <filesystem>

namespace halm::picked_files {

// Records a file the user picked (an absolute path; anything else is ignored).
// Its folder is resolved now, so the grant names the real file chosen.
void grant(const std::filesystem::path& picked);

// Whether a resolved path (real folder plus file name) is a file the user picked.
bool granted(const std::filesystem::path& resolved);

// Forgets every pick (tests).
void forget_all();

}  // namespace halm::picked_files
