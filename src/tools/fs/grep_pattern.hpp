#pragma once
// The expression dialect of the grep tool is RE2's, with Unicode word characters, digits and white
// space: "\d", "\w", "\s", their negations (also inside a bracket class, as in "[^\W\d_]") and the
// word boundaries "\b" and "\B" all mean their Unicode forms (RE2 alone gives the ASCII ones), and
// "(?<name>...)" names a group as "(?P<name>...)" does. POSIX classes such as "[[:alpha:]]" stay ASCII,
// as RE2 has them; nested classes and class set operations ("[a&&b]", "[a--b]") are refused by RE2
// with its own error text.
//
// RE2 cannot express a Unicode "\b" or "\B" nor a negated class that leaves out a negated class
// ("[^\Wа-я]": word characters except "а" to "я"). Such a pattern is matched by PCRE2, with the same
// Unicode classes spelled out and the boundaries written as look-arounds; RE2 still checks its syntax
// (so its error texts are RE2's) and still finds the candidate lines, with a wider form of the pattern.
#include <string>
#include <string_view>

namespace kestrune::tools::fs {

struct GrepPattern {
  // The pattern as RE2 reads it, with only "(?<name>" rewritten: it decides whether the pattern is
  // well formed, and its error texts show the pattern as the model wrote it.
  std::string syntax;
  // The pattern for RE2 with the Unicode classes. When `pcre2` is set, a wider one: it matches every
  // text that the exact pattern matches, and perhaps more.
  std::string re2;
  // The exact pattern for PCRE2 (UTF mode) when RE2 cannot express it; empty when `re2` is exact.
  std::string pcre2;
};

GrepPattern translate_pattern(std::string_view pattern);

// True when a search over the whole file, "^" and "$" at line ends, finds a match wherever a line
// alone would: not so for "\A", "\z" or a group that switches multi-line mode off.
bool whole_file_search_is_safe(std::string_view pattern);

}  // namespace kestrune::tools::fs
