#pragma once
// Whether a connected project folder is there to work in. A folder can go away while the program
// runs (moved, renamed, its disk unplugged): every place that needs it says so from this one
// judgement, with the place, the cause and what to do, never with a bare system text.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace kestrune::workspace {

// What the user is about to do with the folder, for the words on what to do about it.
enum class ProjectUse {
  Shown,   // the status: the header, the projects panel, the sidebar
  Run,     // a task that works in the project
  Accept,  // a waiting file that goes into the project
};

// Why the connected folder cannot be worked in now: "Папка проекта недоступна: PATH — CAUSE." and
// what to do for `use`; none when it is a folder the program can enter and read. Looks at the disk
// (one stat and one access check): call it off the main thread.
std::optional<std::string> project_folder_problem(const config::ProjectFolder& folder,
                                                  ProjectUse use = ProjectUse::Shown);

// For each connected folder that cannot be worked in now, its id and project_folder_problem's text.
std::map<std::string, std::string> unavailable_projects(const std::vector<config::ProjectFolder>& folders);

}  // namespace kestrune::workspace
