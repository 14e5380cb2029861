#pragma once
// The expression dialect of the grep tool on RE2: "\d", "\w", "\s" and their negations mean the
// Unicode classes (RE2 alone gives their ASCII forms), and "(?<name>...)" names a group as
// "(?P<name>...)" does. Not expressible on RE2 and left as RE2 has them: "\b" and "\B" are ASCII word
// boundaries, and "\D", "\W", "\S" inside a bracket class are ASCII; nested classes and class set
// operations ("[a&&b]", "[a--b]") are refused by RE2 with its own error text.
#include <string>
#include <string_view>

namespace kestrune::tools::fs {

std::string translate_pattern(std::string_view pattern);

}  // namespace kestrune::tools::fs
