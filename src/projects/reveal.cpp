// Showing a project folder in the desktop's file manager.
#include "app/reveal.h"
#include "common/try.h"
#include "projects/paths.h"

namespace halm::projects {

std::expected<void, std::string> show_in_folder(std::string_view folder_path) {
  auto folder = HALM_TRY(check_project_folder(folder_path));
  return reveal::show_folder(folder);
}

}  // namespace halm::projects
