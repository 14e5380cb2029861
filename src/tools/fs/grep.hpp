#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "tools/mod/tool_args.hpp"

namespace kestrune::tools::fs {

// How a search goes about its work; the answer is the same whatever is chosen. The defaults are the
// fast ones; the tests compare them with the plain way.
struct GrepTuning {
  // Skip to the lines that hold the pattern's literal in some letter case (see grep_literal.hpp).
  bool literal_prefilter = true;
  // Run the line form of the expression over a whole file at once, rather than the expression over
  // each line.
  bool whole_buffer = true;
  // Threads that read and search files, and as many that list folders for the walk: 0 for one per core
  // this process may run on (at most 12); 1 for the calling thread alone, which walks as well.
  std::size_t threads = 0;
  // How many files the walk may run ahead of the oldest file whose lines are not yet taken.
  std::size_t window = 1024;
  // A search stays on the calling thread for its first files (and at most 2 ms), so that a small
  // workspace is searched without starting threads.
  std::size_t inline_files = 32;
  // The walk with threads (walk_parallel.hpp): how many folders it may list ahead, how many entries of
  // a folder at a time, how many folders the calling thread lists before it decides on threads, and the
  // mean of files a folder below which they start (0: whatever the folders hold).
  std::size_t walk_ahead = 256;
  std::size_t walk_chunk = 1024;
  std::size_t inline_folders = 32;
  std::size_t walk_files_per_folder = 8;
};

// `stop`, when given, ends the search soon after it is set, with the text of a cancelled call.
Result<std::string> grep_in_tuned(const session::WorkspaceContext& workspace, const json::Json& args,
                                  const GrepTuning& tuning, const std::atomic<bool>* stop = nullptr);
// The same for the arguments as the reader read them.
Result<std::string> grep_body(const session::WorkspaceContext& workspace, const ToolArgs& args,
                              const GrepTuning& tuning, const std::atomic<bool>* stop = nullptr);

}  // namespace kestrune::tools::fs
