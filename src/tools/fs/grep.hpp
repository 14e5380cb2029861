#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "tools/fs/grep_pattern.hpp"

namespace kestrune::tools::fs {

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
  // The bounds on the processor time of the exact matcher (see FileSearch): of one file, and of the
  // lines it gives up on in the whole search. Unlike the fields above they change the answer, but only
  // where PCRE2 runs that long; tests shrink them.
  std::chrono::milliseconds exact_time_per_file{2000};
  std::chrono::milliseconds give_up_time_per_call{4000};
};

// `stop`, when given, ends the search soon after it is set, with the text of a cancelled call.
Result<std::string> grep_in_tuned(const session::WorkspaceContext& workspace, const json::Json& args,
                                  const GrepTuning& tuning, const std::atomic<bool>* stop = nullptr);

}  // namespace kestrune::tools::fs
