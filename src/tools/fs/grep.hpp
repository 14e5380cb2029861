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
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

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

// How a search goes about its work; the answer is the same whatever is chosen. The defaults are the
// fast ones; the tests compare them with the plain way.
struct GrepTuning {
  // Skip to the lines that hold the pattern's literal in some letter case (see grep_literal.hpp).
  bool literal_prefilter = true;
  // Run the expression over a whole file at once where it finds the same lines that way.
  bool whole_buffer = true;
  // Threads that read and search files: 0 for one per core (at most 12); 1 for the calling thread alone.
  std::size_t threads = 0;
  // How many files the walk may run ahead of the oldest file whose lines are not yet taken.
  std::size_t window = 1024;
  // A search stays on the calling thread for its first files (and at most 2 ms), so that a small
  // workspace is searched without starting threads.
  std::size_t inline_files = 32;
};

Result<std::string> grep_in_tuned(const session::WorkspaceContext& workspace, const json::Json& args,
                                  const GrepTuning& tuning);

}  // namespace kestrune::tools::fs
