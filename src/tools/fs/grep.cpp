#include "tools/fs/grep.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "tools/fs/fs_tools.hpp"
#include "tools/fs/glob.hpp"
#include "tools/fs/grep_file_search.hpp"
#include "tools/fs/grep_linear.hpp"
#include "tools/fs/grep_literal.hpp"
#include "tools/fs/grep_parallel.hpp"
#include "tools/fs/grep_result.hpp"
#include "tools/fs/support.hpp"
#include "tools/fs/walk_parallel.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::fs {

Result<std::string> grep_body(const session::WorkspaceContext& workspace, const ToolArgs& args,
                              const GrepTuning& tuning, const std::atomic<bool>* stop) {
  std::string pattern = TRY(args.one("pattern")).raw;
  // The engine decides: a pattern that it refuses is refused with its own text, before the include
  // filter is looked at.
  std::unique_ptr<LinearPattern> engine = TRY(LinearPattern::compile(pattern));
  std::unique_ptr<LinearMatcher> own_engine = TRY(LinearMatcher::create(*engine));

  std::optional<GlobMatcher> include;
  if (auto glob = TRY(args.opt("include"))) include = TRY(GlobMatcher::compile(glob->raw));

  std::optional<FoldedLiteral> literal;
  if (tuning.literal_prefilter) literal = FoldedLiteral::from_runs(engine->literal_runs());

  Matchers matchers{.pattern = *engine,
                    .line_form = tuning.whole_buffer ? engine->line_form() : LineForm::None,
                    .literal = literal ? &*literal : nullptr,
                    .stop = stop};
  FileSearch own(matchers, std::move(own_engine));
  Collector collector;
  std::size_t threads = tuning.threads;
  if (threads == 0) threads = std::clamp<std::size_t>(usable_cores(), 1, 12);
  std::optional<WalkTuning> walk_tuning;
  if (threads > 1) {
    walk_tuning = WalkTuning{.threads = threads,
                             .ahead = tuning.walk_ahead,
                             .chunk = tuning.walk_chunk,
                             .inline_folders = tuning.inline_folders,
                             .files_per_folder = tuning.walk_files_per_folder};
  }
  Files files(workspace, include, matchers, walk_tuning);
  if (threads <= 1) {
    WalkItem item;
    while (files.next(item)) {
      FileResult result;
      own.run(item, result);
      if (!collector.take(result, item)) break;
    }
  } else {
    ParallelSearch search(matchers, threads, tuning.window);
    search.run(files, collector, own, tuning.inline_files);
  }
  // A stopped search may have left files out: what it found is not the answer.
  if (matchers.stopped()) return fail(kCallCancelled);
  // A match in a folder the walk did not open would be missing without a word: a search that went
  // through the whole walk says which.
  // Nothing found where a folder to search has gone away is no answer that nothing is there: said as
  // list and read say it.
  if (collector.found_nothing() && !files.gaps().gone.empty()) return fail(files.gaps().gone_text());
  auto answer = collector.answer();
  if (answer && !collector.limited()) *answer += files.gaps().text();
  return answer;
}

Result<std::string> grep_in_tuned(const session::WorkspaceContext& workspace, const json::Json& args,
                                  const GrepTuning& tuning, const std::atomic<bool>* stop) {
  return grep_body(workspace, TRY(read_tool_args("grep", args)), tuning, stop);
}

Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return grep_in_tuned(workspace, args, GrepTuning{});
}

Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args,
                            const std::atomic<bool>* stop) {
  return grep_in_tuned(workspace, args, GrepTuning{}, stop);
}

Result<std::string> grep_execute(const ToolContext& context, const ToolArgs& args) {
  return grep_body(context.workspace, args, GrepTuning{}, &context.stop);
}

}  // namespace kestrune::tools::fs
