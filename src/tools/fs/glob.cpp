#include "tools/fs/glob.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tools/fs/fs_tools.hpp"
#include "tools/fs/support.hpp"
#include "tools/fs/walk.hpp"
#include "tools/fs/walk_parallel.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::fs {
namespace {

constexpr std::size_t kMaxShown = 200;

std::string code_point(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

class Translator {
 public:
  explicit Translator(std::string_view pattern) : source_(pattern), chars_(text::decode(pattern)) {}

  Result<std::string> run() {
    std::string out;  // what is finished: everything before the current segment
    bool in_group = false;
    bool group_at_start = false;
    std::vector<std::string> alternatives;
    // The segment being built: the whole pattern, or one alternative of a group. "**" looks at what came
    // before it in the segment: nothing at all, or a literal "/".
    std::string segment;
    bool at_start = true;
    bool after_slash = false;

    auto emit = [&](const std::string& re, bool slash) {
      segment += re;
      at_start = false;
      after_slash = slash;
    };

    for (std::size_t i = 0; i < chars_.size(); ++i) {
      char32_t c = chars_[i];
      switch (c) {
        case '?':
          emit(".", false);
          break;
        case '*': {
          std::size_t run = 1;
          while (i + run < chars_.size() && chars_[i + run] == '*') ++run;
          i += run - 1;
          if (run < 2) {
            emit(".*", false);
            break;
          }
          bool at_end = i + 1 == chars_.size() || (in_group && (chars_[i + 1] == ',' || chars_[i + 1] == '}'));
          bool slash_next = i + 1 < chars_.size() && chars_[i + 1] == '/';
          if (at_start && at_end) {
            emit(".*", false);
          } else if (at_start && slash_next) {
            ++i;  // "**/" first: any folders, none included
            emit("(?:|.*/)", false);
          } else if (after_slash && at_end) {
            segment.pop_back();  // "/**" last: everything below the folder
            emit("/.*", false);
          } else if (after_slash && slash_next) {
            ++i;
            segment.pop_back();  // "/**/": one "/" or folders between two
            emit("(?:/|/.*/)", false);
          } else {
            emit(".*", false);  // not a whole component: acts as "*"
          }
          break;
        }
        case '[': {
          auto cls = TRY(read_class(i));
          emit(cls, false);
          break;
        }
        case '{':
          if (in_group) return fault("nested alternate groups are not allowed");
          in_group = true;
          group_at_start = at_start;
          out += segment;
          segment.clear();
          alternatives.clear();
          after_slash = false;
          break;
        case ',':
          if (!in_group) {
            emit(",", false);
            break;
          }
          alternatives.push_back(std::move(segment));
          segment.clear();
          at_start = group_at_start;
          after_slash = false;
          break;
        case '}':
          if (!in_group) {
            emit("\\}", false);
            break;
          }
          alternatives.push_back(std::move(segment));
          segment.clear();
          in_group = false;
          out += "(?:";
          for (std::size_t k = 0; k < alternatives.size(); ++k) {
            if (k > 0) out += '|';
            out += alternatives[k];
          }
          out += ')';
          at_start = false;
          after_slash = false;
          break;
        case '\\':
          if (i + 1 == chars_.size()) return fault("dangling '\\'");
          ++i;
          emit(chars_[i] == '/' ? std::string("/") : code_point(chars_[i]), chars_[i] == '/');
          break;
        default:
          emit(c == '/' ? std::string("/") : code_point(c), c == '/');
          break;
      }
    }
    if (in_group) return fault("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    out += segment;
    return out;
  }

 private:
  std::unexpected<std::string> fault(std::string_view what) const {
    return fail(fmt::format("error parsing glob '{}': {}", source_, what));
  }

  // A class from the "[" at `i`; leaves `i` on its "]".
  Result<std::string> read_class(std::size_t& i) {
    std::size_t j = i + 1;
    bool negated = false;
    if (j < chars_.size() && (chars_[j] == '!' || chars_[j] == '^')) {
      negated = true;
      ++j;
    }
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool first = true;
    for (;; first = false) {
      if (j >= chars_.size()) return fault("unclosed character class; missing ']'");
      char32_t c = chars_[j];
      if (c == ']' && !first) break;
      // "a-z" is a range; a "-" first or last stands for itself.
      if (j + 2 < chars_.size() && chars_[j + 1] == '-' && chars_[j + 2] != ']') {
        char32_t end = chars_[j + 2];
        if (end < c) {
          std::string a, b;
          text::append_utf8(a, c);
          text::append_utf8(b, end);
          return fault(fmt::format("invalid range; '{}' > '{}'", a, b));
        }
        ranges.emplace_back(c, end);
        j += 3;
        continue;
      }
      ranges.emplace_back(c, c);
      ++j;
    }
    i = j;
    std::string out = negated ? "[^" : "[";
    for (auto [a, b] : ranges) {
      out += code_point(a);
      if (b != a) out += "-" + code_point(b);
    }
    out += ']';
    return out;
  }

  std::string_view source_;
  std::u32string chars_;
};

}  // namespace

Result<std::string> glob_to_regex(std::string_view pattern) { return Translator(pattern).run(); }

Result<GlobMatcher> GlobMatcher::compile(std::string_view pattern) {
  // No name holds a NUL byte; a pattern with one is a path cut short, said as such.
  TRY_VOID(kestrune::fs::refuse_nul(pattern, "недопустимый шаблон: "));
  std::string body = TRY(glob_to_regex(pattern));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  auto re = std::make_shared<const RE2>("(?s)" + body, options);
  if (!re->ok()) return fail(fmt::format("error parsing glob '{}': {}", pattern, re->error()));
  GlobMatcher matcher;
  matcher.re_ = std::move(re);
  return matcher;
}

bool GlobMatcher::matches(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::string_view file_name_of(std::string_view display) {
  std::size_t slash = display.rfind('/');
  return slash == std::string_view::npos ? display : display.substr(slash + 1);
}

Result<std::string> glob_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  std::string pattern = TRY(arg_str(args, "pattern"));
  GlobMatcher matcher = TRY(GlobMatcher::compile(pattern));
  bool by_name = pattern.find('/') == std::string::npos;

  struct Match {
    std::int64_t modified_ns;
    std::string display;
  };
  std::vector<Match> matches;
  // The folders are listed on several threads; the files come in the walk's order all the same.
  std::size_t cores = std::min<std::size_t>(usable_cores(), 12);
  ParallelWalk walk(workspace, WalkTuning{.threads = cores > 1 ? cores : 0});
  WalkItem item;
  while (walk.next(item)) {
    if (!matcher.matches(item.display) && !(by_name && matcher.matches(file_name_of(item.display)))) continue;
    // One stat per match, not per walked file; an unreadable time counts as the Unix epoch.
    struct stat st;
    std::int64_t modified = 0;
    if (::stat(item.path.c_str(), &st) == 0) {
      modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    matches.push_back({modified, std::move(item.display)});
  }
  // A file in a folder the walk did not open would be missing without a word: the answer says which.
  if (matches.empty()) return "ничего не найдено" + walk.gaps().text();
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.modified_ns > b.modified_ns; });
  std::string out;
  std::size_t shown = std::min(matches.size(), kMaxShown);
  for (std::size_t k = 0; k < shown; ++k) {
    if (k > 0) out += '\n';
    out += matches[k].display;
  }
  if (matches.size() > kMaxShown) out += fmt::format("\n…и ещё {}", matches.size() - kMaxShown);
  return out + walk.gaps().text();
}

Result<std::string> glob_execute(const ToolContext& context, const json::Json& args) {
  return glob_in(context.workspace, args);
}

}  // namespace kestrune::tools::fs
