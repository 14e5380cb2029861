#pragma once
// The configuration's problems with where they point, for the judge of kept places and the status: the
// texts of config_folder_problem and config_file_problem, and beside them the place each names first
// and the command it gives.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/problem_where.hpp"

namespace kestrune::config {

std::optional<std::string> config_folder_problem(const std::filesystem::path& path, fs::ProblemWhere* where);
std::optional<std::string> config_file_problem(const std::filesystem::path& path, fs::ProblemWhere* where);

}  // namespace kestrune::config
