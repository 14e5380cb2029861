#pragma once
// Glob patterns over paths as their raw bytes (display paths before the shown form): "*" and "?" also
// match "/", "**" stands for any number of folders where it makes a whole component ("**/x", "a/**",
// "a/**/b", "**/**/x", "{**/a,b}"; elsewhere it acts as "*"), "[...]" is a class ("[!...]" and "[^...]"
// negate), "{a,b}" alternatives (not nested). The pattern reads backslashes as every shown name is read
// back (fs::raw_of_shown): "\xHH" is the byte HH and "\\" a backslash; "\" before a glob sign
// (* ? [ ] { } ,) is that sign as itself ("a\*b.txt"), and before any other character a "/". A path
// matches when the glob matches it or when it is the very entry the pattern names read as a shown name,
// so a shown name used as a pattern finds its file even where its brackets or stars read as glob signs,
// or make no glob at all ("unbal[.txt"). Letter case counts. A pattern becomes one RE2 expression, so
// matching takes linear time; one over kGlobBytesMax is refused by its length.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace re2 {
class RE2;
}

namespace kestrune::tools::fs {

// The RE2 expression (without anchors) for a glob, or the fault: "error parsing glob 'P': ...".
Result<std::string> glob_to_regex(std::string_view pattern);

// The longest glob taken (the tools' reader's limit for patterns).
inline constexpr std::size_t kGlobBytesMax = 4096;

class GlobMatcher {
 public:
  static Result<GlobMatcher> compile(std::string_view pattern);
  // The same, but a pattern the glob syntax cannot read ("unbal[.txt") is read as a shown name alone,
  // matching only the entry it names; `unread` gets the fault. A pattern that names nothing either way
  // gives the fault.
  static Result<GlobMatcher> compile_or_name(std::string_view pattern, std::string* unread);
  // The whole of a raw path (bytes as on disk) must match.
  bool matches(std::string_view raw) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string literal_;  // the pattern read as a shown name
};

// The raw path a pattern names read as a shown name (fs::raw_of_shown), a backslash before a glob sign
// taken as that sign, as the glob takes it; none when it names no path.
std::optional<std::string> name_of_pattern(std::string_view pattern);

// The text after the last "/" (the whole text without one).
std::string_view file_name_of(std::string_view display);

}  // namespace kestrune::tools::fs
