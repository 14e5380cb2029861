#pragma once
// Where a problem's text points, handed on beside the text by the code that words it.
#include <filesystem>
#include <string>

namespace kestrune::fs {

// The entry at fault and the command the text gives to type in a terminal ("" when it gives none), so
// that no one reads them back out of the text (a place may hold " — " or «»).
struct ProblemWhere {
  std::filesystem::path place;
  std::string command;
};

}  // namespace kestrune::fs
