#pragma once
// The expression dialect of the grep tool is RE2's, with Unicode word characters, digits and white
// space: "\d", "\w", "\s", their negations (also inside a bracket class, as in "[^\W\d_]") and the
// word boundaries "\b" and "\B" all mean their Unicode forms (RE2 alone gives the ASCII ones), and
// "(?<name>...)" names a group as "(?P<name>...)" does. POSIX classes such as "[[:alpha:]]" stay ASCII,
// as RE2 has them. A class nests no class and has no set operations: as for RE2, "[" and "&&" in a
// class are characters of it, and "[a--b]" is refused with RE2's error text.
//
// RE2 cannot express a Unicode "\b" or "\B" nor a negated class that leaves out a negated class
// ("[^\Wа-я]": word characters except "а" to "я"). Such a pattern is decided by a matcher that never
// backtracks (grep_linear.hpp), to which the pattern is given in its own syntax; RE2 still checks its
// syntax (so its error texts are RE2's) and still finds the candidate lines, with a wider form of the
// pattern.
#include <string>
#include <string_view>

namespace kestrune::tools::fs {

struct GrepPattern {
  // The pattern as RE2 reads it, with only "(?<name>" rewritten: it decides whether the pattern is
  // well formed, and its error texts show the pattern as the model wrote it.
  std::string syntax;
  // The pattern for RE2 with the Unicode classes. When `exact` is set, a wider one: it matches every
  // text that the exact pattern matches, and perhaps more.
  std::string re2;
  // The exact pattern for the linear matcher, in the syntax of Rust's `regex` crate, when RE2 cannot
  // express it; empty when `re2` is exact.
  std::string exact;
};

GrepPattern translate_pattern(std::string_view pattern);

// True when a search over the whole file, "^" and "$" at line ends, finds a match wherever a line
// alone would: not so for "\A", "\z" or a group that switches multi-line mode off.
bool whole_file_search_is_safe(std::string_view pattern);

}  // namespace kestrune::tools::fs
