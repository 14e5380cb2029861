#pragma once
// The data-work packages the delivered Python environment really holds, read from the package list
// shipped beside the program (pyenv.freeze). The python tool's description and the system prompt
// both name exactly these, so the model is never promised a package it would fail to import.
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools::python {

// The names, in a fixed order of usefulness, of the packages worth naming to the model that the
// freeze text lists (names compared the way pip does: case, "-", "_" and "." alike). A package that
// needs a hint to be used well carries it after its name.
std::vector<std::string> named_packages(std::string_view freeze);

// named_packages of `pyenv.freeze` in the resource folder, read once; empty when it cannot be read.
const std::vector<std::string>& environment_packages();

// The names joined by ", ".
std::string package_list_text(const std::vector<std::string>& packages);

// The python tool's description for the environment holding `packages`.
std::string python_description(const std::vector<std::string>& packages);

}  // namespace kestrune::tools::python
