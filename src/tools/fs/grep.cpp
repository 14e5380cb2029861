#include "tools/fs/grep.hpp"

#include <re2/re2.h>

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
#include "tools/fs/grep_pattern.hpp"
#include "tools/fs/grep_result.hpp"
#include "tools/fs/support.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::fs {

Result<std::string> grep_in_tuned(const session::WorkspaceContext& workspace, const json::Json& args,
                                  const GrepTuning& tuning, const std::atomic<bool>* stop) {
  std::string pattern = TRY(arg_str(args, "pattern"));
  GrepPattern translated = translate_pattern(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  // The pattern as written is checked first, so an error text quotes the model's own pattern; the
  // Unicode form can still fail alone, on RE2's size limit.
  {
    RE2 syntax(translated.syntax, options);
    if (!syntax.ok()) return fail(syntax.error());
  }
  RE2 line_re(translated.re2, options);
  if (!line_re.ok()) return fail(line_re.error());
  // A pattern that RE2 cannot decide alone goes to the linear matcher too, which may still refuse it
  // (its size limit): then its error text is the answer.
  std::unique_ptr<LinearPattern> exact;
  std::unique_ptr<LinearMatcher> own_exact;
  if (!translated.exact.empty()) {
    exact = TRY(LinearPattern::compile(translated.exact));
    own_exact = TRY(LinearMatcher::create(*exact));
  }

  std::optional<GlobMatcher> include;
  if (auto glob = arg_opt_str(args, "include")) include = TRY(GlobMatcher::compile(*glob));

  std::optional<RE2> file_re;
  if (whole_file_search_is_safe(pattern)) {
    file_re.emplace("(?m)" + translated.re2, options);
    if (!file_re->ok()) file_re.reset();
  }
  // The literal of the RE2 form serves the patterns that the linear matcher decides too: every line
  // that it is asked about holds it.
  std::optional<FoldedLiteral> literal;
  if (tuning.literal_prefilter) literal = FoldedLiteral::from_pattern(translated.re2);

  Matchers matchers{.line_re = line_re,
                    .file_re = file_re ? &*file_re : nullptr,
                    .exact = exact.get(),
                    .literal = literal ? &*literal : nullptr,
                    .whole_buffer = tuning.whole_buffer,
                    .stop = stop};
  FileSearch own(matchers, std::move(own_exact));
  Collector collector;
  Files files(workspace, include, matchers);
  std::size_t threads = tuning.threads;
  if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 12);
  if (threads <= 1) {
    WalkItem item;
    while (files.next(item)) {
      FileResult result;
      own.run(item, result);
      if (!collector.take(result)) break;
    }
  } else {
    ParallelSearch search(matchers, threads, tuning.window);
    search.run(files, collector, own, tuning.inline_files);
  }
  // A stopped search may have left files out: what it found is not the answer.
  if (matchers.stopped()) return fail(kCallCancelled);
  return collector.answer();
}

Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return grep_in_tuned(workspace, args, GrepTuning{});
}

Result<std::string> grep_in(const session::WorkspaceContext& workspace, const json::Json& args,
                            const std::atomic<bool>* stop) {
  return grep_in_tuned(workspace, args, GrepTuning{}, stop);
}

Result<std::string> grep_execute(const ToolContext& context, const json::Json& args) {
  return grep_in(context.workspace, args, &context.stop);
}

}  // namespace kestrune::tools::fs
