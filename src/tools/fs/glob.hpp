#pragma once
// Glob patterns over paths as their raw bytes (display paths before the shown form): "*" and "?" also
// match "/", "**" stands for any number of folders where it makes a whole component ("**/x", "a/**",
// "a/**/b"; elsewhere it acts as "*"), "[...]" is a class ("[!...]" and "[^...]" negate), "{a,b}"
// alternatives (not nested). The pattern reads escapes as a shown name does: "\xHH" is the byte HH,
// "\\" a backslash, and "\" before any other character makes it stand for itself ("\*"). So a shown
// name used as a pattern finds exactly its file. Letter case counts. A pattern becomes one RE2
// expression, so matching takes linear time.
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace re2 {
class RE2;
}

namespace kestrune::tools::fs {

// The RE2 expression (without anchors) for a glob, or the fault: "error parsing glob 'P': ...".
Result<std::string> glob_to_regex(std::string_view pattern);

class GlobMatcher {
 public:
  static Result<GlobMatcher> compile(std::string_view pattern);
  // The whole of a raw path (bytes as on disk) must match.
  bool matches(std::string_view raw) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// The text after the last "/" (the whole text without one).
std::string_view file_name_of(std::string_view display);

}  // namespace kestrune::tools::fs
