#include "tools/fs/glob.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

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

// Names are matched as their own bytes, so that a name shown with an escape ("q\xFF.txt", "a\x20")
// and used as a pattern finds that very file. The expression runs over bytes (RE2's Latin-1 mode) on
// a unit text: a name's valid UTF-8 as it is, and each byte that is no part of valid UTF-8 as 0xFF
// (which valid UTF-8 never holds) followed by that byte. The unit text splits into characters and
// stray bytes in only one way, so "?" and classes take one whole character or one stray byte.

// The length of the valid UTF-8 sequence at `pos` and its code point; 0 for a stray byte.
std::size_t utf8_at(std::string_view s, std::size_t pos, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  auto cont = [&](std::size_t k) { return pos + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0) return 0;
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (!cont(k)) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

constexpr unsigned char kStray = 0xFF;

std::string byte_re(unsigned char b) {
  return fmt::format("\\x{:02x}", b);
}

std::string utf8_re(char32_t c) {
  std::string bytes, out;
  text::append_utf8(bytes, c);
  for (unsigned char b : bytes) out += byte_re(b);
  return out;
}

// The byte-level alternatives for the code points lo..hi (all of one encoded length, no surrogates).
void utf8_range_re(char32_t lo, char32_t hi, std::vector<std::string>& alts) {
  static constexpr char32_t kEnds[] = {0x7F, 0x7FF, 0xFFFF};
  for (char32_t end : kEnds) {
    if (lo <= end && hi > end) {
      utf8_range_re(lo, end, alts);
      utf8_range_re(end + 1, hi, alts);
      return;
    }
  }
  if (hi < 0x80) {
    alts.push_back(lo == hi ? byte_re(lo) : "[" + byte_re(lo) + "-" + byte_re(hi) + "]");
    return;
  }
  std::string a, b;
  text::append_utf8(a, lo);
  text::append_utf8(b, hi);
  for (std::size_t i = 1; i < a.size(); ++i) {
    char32_t m = (char32_t{1} << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        utf8_range_re(lo, lo | m, alts);
        utf8_range_re((lo | m) + 1, hi, alts);
        return;
      }
      if ((hi & m) != m) {
        utf8_range_re(lo, (hi & ~m) - 1, alts);
        utf8_range_re(hi & ~m, hi, alts);
        return;
      }
    }
  }
  std::string out;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto x = static_cast<unsigned char>(a[k]);
    auto y = static_cast<unsigned char>(b[k]);
    out += x == y ? byte_re(x) : "[" + byte_re(x) + "-" + byte_re(y) + "]";
  }
  alts.push_back(std::move(out));
}

void code_points_re(char32_t lo, char32_t hi, std::vector<std::string>& alts) {
  if (lo <= 0xD7FF && hi >= 0xD800) {
    if (lo <= 0xD7FF) utf8_range_re(lo, 0xD7FF, alts);
    if (hi >= 0xE000) utf8_range_re(0xE000, hi, alts);
    return;
  }
  if (lo >= 0xD800 && hi <= 0xDFFF) return;
  if (lo >= 0xD800 && lo <= 0xDFFF) lo = 0xE000;
  if (hi >= 0xD800 && hi <= 0xDFFF) hi = 0xD7FF;
  if (lo <= hi) utf8_range_re(lo, hi, alts);
}

// One character or one stray byte.
const std::string& any_unit_re() {
  static const std::string re = [] {
    std::vector<std::string> alts;
    code_points_re(0, 0x10FFFF, alts);
    std::string out = "(?:";
    for (const auto& a : alts) out += a + "|";
    return out + byte_re(kStray) + "[\\x80-\\xff])";
  }();
  return re;
}

// A unit of the pattern: a character or a stray byte, and whether an escape made it stand for itself.
struct Unit {
  char32_t c = 0;
  bool stray = false;
  bool literal = false;
  bool is(char32_t m) const { return !stray && !literal && c == m; }
};

// The signs a pattern reads as glob syntax, which a backslash before them makes stand for themselves.
bool is_glob_sign(char c) {
  return std::string_view("*?[]{},").find(c) != std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : source_(pattern) {}

  Result<std::string> run() {
    TRY_VOID(read_units());
    std::string out;  // what is finished: everything before the current segment
    bool in_group = false;
    bool group_at_component = false;
    std::vector<std::string> alternatives;
    // The segment being built: the whole pattern, or one alternative of a group. "**" makes a whole
    // component where it begins one: at the start, after a "/", after a "**/" (which ends with a folder
    // of its own), and at the start of an alternative that itself begins a component ("{**/a,b}").
    std::string segment;
    bool at_component = true;

    auto emit = [&](const std::string& re, bool component) {
      segment += re;
      at_component = component;
    };

    for (std::size_t i = 0; i < units_.size(); ++i) {
      const Unit& u = units_[i];
      if (u.stray) {
        emit(byte_re(kStray) + byte_re(static_cast<unsigned char>(u.c)), false);
        continue;
      }
      if (u.literal) {
        emit(u.c == '/' ? std::string("/") : utf8_re(u.c), u.c == '/');
        continue;
      }
      switch (u.c) {
        case '?':
          emit(any_unit_re(), false);
          break;
        case '*': {
          std::size_t run = 1;
          while (i + run < units_.size() && units_[i + run].is('*')) ++run;
          i += run - 1;
          if (run < 2) {
            emit(".*", false);
            break;
          }
          bool at_end =
              i + 1 == units_.size() || (in_group && (units_[i + 1].is(',') || units_[i + 1].is('}')));
          bool slash_next = i + 1 < units_.size() && units_[i + 1].is('/');
          if (at_component && at_end) {
            emit(".*", false);  // "**" last: everything below
          } else if (at_component && slash_next) {
            ++i;  // "**/": any folders, none included; the "/" before it, if any, is already there
            emit("(?:|.*/)", true);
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
          group_at_component = at_component;
          out += segment;
          segment.clear();
          alternatives.clear();
          break;
        case ',':
          if (!in_group) {
            emit(",", false);
            break;
          }
          alternatives.push_back(std::move(segment));
          segment.clear();
          at_component = group_at_component;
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
          at_component = false;
          break;
        default:
          emit(u.c == '/' ? std::string("/") : utf8_re(u.c), u.c == '/');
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

  // The pattern read the way a shown name is read back (fs::raw_of_shown): "\\" is a backslash and
  // "\xHH" the byte HH, both standing for themselves; "\" before a glob sign makes the sign stand for
  // itself ("a\*b.txt"), which no shown name holds (its backslashes are all "\\" or "\xHH"); "\"
  // before any other character is a "/", as a path typed the Windows way is read. The bytes are then
  // taken as characters where they are valid UTF-8 and as stray bytes where not, as a name's bytes are.
  Status read_units() {
    std::string bytes;
    std::vector<bool> literal;
    auto put = [&](char b, bool lit) {
      bytes += b;
      literal.push_back(lit);
    };
    for (std::size_t i = 0; i < source_.size(); ++i) {
      char c = source_[i];
      if (c != '\\') {
        put(c, false);
        continue;
      }
      if (i + 1 == source_.size()) return fault("dangling '\\'");
      char next = source_[i + 1];
      int hi = 0, lo = 0;
      if (next == '\\') {
        put('\\', true);
        ++i;
        continue;
      }
      if (is_glob_sign(next)) {
        put(next, true);
        ++i;
        continue;
      }
      if (next == 'x' && i + 3 < source_.size() && (hi = hex_digit(source_[i + 2])) >= 0 &&
          (lo = hex_digit(source_[i + 3])) >= 0) {
        char b = static_cast<char>(hi * 16 + lo);
        // No name holds a NUL byte; a pattern that asks for one is refused as one that holds it.
        if (b == '\0') {
          std::string as_given(source_.substr(0, i));
          as_given += '\0';
          as_given += source_.substr(i + 4);
          return kestrune::fs::refuse_nul(as_given, "недопустимый шаблон: ");
        }
        put(b, true);
        i += 3;
        continue;
      }
      put('/', true);  // the character after it is read as any other
    }
    for (std::size_t pos = 0; pos < bytes.size();) {
      char32_t cp = 0;
      std::size_t len = utf8_at(bytes, pos, cp);
      if (len == 0) {
        units_.push_back({static_cast<unsigned char>(bytes[pos]), true, true});
        ++pos;
        continue;
      }
      bool lit = false;
      for (std::size_t k = 0; k < len; ++k) lit = lit || literal[pos + k];
      units_.push_back({cp, false, lit});
      pos += len;
    }
    return {};
  }

  // A class from the "[" at `i`; leaves `i` on its "]". Its members are characters and stray bytes.
  Result<std::string> read_class(std::size_t& i) {
    std::size_t j = i + 1;
    bool negated = false;
    if (j < units_.size() && (units_[j].is('!') || units_[j].is('^'))) {
      negated = true;
      ++j;
    }
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<bool> strays(256, false);
    bool first = true;
    for (;; first = false) {
      if (j >= units_.size()) return fault("unclosed character class; missing ']'");
      const Unit& c = units_[j];
      if (c.is(']') && !first) break;
      // "a-z" is a range; a "-" first or last stands for itself.
      if (j + 2 < units_.size() && units_[j + 1].is('-') && !units_[j + 2].is(']')) {
        const Unit& end = units_[j + 2];
        if (end.stray != c.stray || end.c < c.c) {
          auto shown = [](const Unit& u) {
            if (u.stray) return fmt::format("\\x{:02X}", static_cast<unsigned>(u.c));
            std::string s;
            text::append_utf8(s, u.c);
            return s;
          };
          return fault(fmt::format("invalid range; '{}' > '{}'", shown(c), shown(end)));
        }
        if (c.stray) {
          for (char32_t b = c.c; b <= end.c; ++b) strays[b] = true;
        } else {
          ranges.emplace_back(c.c, end.c);
        }
        j += 3;
        continue;
      }
      if (c.stray) {
        strays[c.c] = true;
      } else {
        ranges.emplace_back(c.c, c.c);
      }
      ++j;
    }
    i = j;
    if (negated) {
      std::sort(ranges.begin(), ranges.end());
      std::vector<std::pair<char32_t, char32_t>> rest;
      char32_t next = 0;
      for (auto [a, b] : ranges) {
        if (a > next) rest.emplace_back(next, a - 1);
        next = std::max<char32_t>(next, b + 1);
      }
      if (next <= 0x10FFFF) rest.emplace_back(next, 0x10FFFF);
      ranges = std::move(rest);
      for (std::size_t b = 0x80; b < 256; ++b) strays[b] = !strays[b];
    }
    std::vector<std::string> alts;
    for (auto [a, b] : ranges) code_points_re(a, b, alts);
    std::string stray_set;
    for (std::size_t b = 0x80; b < 256; ++b) {
      if (strays[b]) stray_set += byte_re(static_cast<unsigned char>(b));
    }
    if (!stray_set.empty()) alts.push_back(byte_re(kStray) + "[" + stray_set + "]");
    if (alts.empty()) return std::string("[^\\x00-\\xff]");  // matches nothing
    std::string out = "(?:";
    for (std::size_t k = 0; k < alts.size(); ++k) {
      if (k > 0) out += '|';
      out += alts[k];
    }
    return out + ")";
  }

  std::string_view source_;
  std::vector<Unit> units_;
};

}  // namespace

Result<std::string> glob_to_regex(std::string_view pattern) {
  return Translator(pattern).run();
}

std::optional<std::string> name_of_pattern(std::string_view pattern) {
  // "\*" is "*" here as in the glob; the rest as fs::raw_of_shown reads it ("\\", "\xHH", any other
  // backslash a "/").
  std::string shown;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == '\\') {
        shown += "\\\\";
        ++i;
        continue;
      }
      if (is_glob_sign(next)) {
        shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(next));
        ++i;
        continue;
      }
    }
    shown += pattern[i];
  }
  auto raw = kestrune::fs::raw_of_shown(shown);
  if (!raw || raw->empty()) return std::nullopt;
  return std::move(*raw);
}

Result<GlobMatcher> GlobMatcher::compile(std::string_view pattern) {
  std::string unread;
  GlobMatcher matcher = TRY(compile_or_name(pattern, &unread));
  if (!unread.empty()) return fail(unread);
  return matcher;
}

Result<GlobMatcher> GlobMatcher::compile_or_name(std::string_view pattern, std::string* unread) {
  // No name holds a NUL byte; a pattern with one is a path cut short, said as such.
  TRY_VOID(kestrune::fs::refuse_nul(pattern, "недопустимый шаблон: "));
  // Compiling a pattern many times longer than any path takes seconds and says nothing: refused by its
  // length, never repeated back (the tools' reader refuses it first; this holds for any other caller).
  if (pattern.size() > kGlobBytesMax)
    return fail(
        fmt::format("Слишком длинный шаблон: в нём {} байт, а принимаются шаблоны не длиннее {} байт. "
                    "Сократи шаблон.",
                    pattern.size(), kGlobBytesMax));
  GlobMatcher matcher;
  // The pattern read as a shown name: the entry it names is found too, whatever glob signs its name
  // holds ("Отчёт [финал].docx", whose brackets make a class, or "unbal[.txt", which makes no glob).
  if (auto literal = name_of_pattern(pattern)) matcher.literal_ = std::move(*literal);
  auto body = glob_to_regex(pattern);
  std::string fault;
  if (body) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_dot_nl(true);
    auto re = std::make_shared<const RE2>("(?s)" + *body, options);
    if (re->ok())
      matcher.re_ = std::move(re);
    else
      fault = fmt::format("error parsing glob '{}': {}", pattern, re->error());
  } else {
    fault = body.error();
  }
  if (fault.empty()) return matcher;
  // A pattern the glob syntax cannot read matches only the entry it names, when it names one.
  if (unread == nullptr || matcher.literal_.empty()) return fail(fault);
  *unread = std::move(fault);
  return matcher;
}

bool GlobMatcher::matches(std::string_view raw) const {
  if (!literal_.empty() && raw == literal_) return true;
  if (!re_) return false;
  // The usual name is valid UTF-8 and is its own unit text; only a name with stray bytes is copied.
  if (kestrune::fs::valid_utf8(raw)) return RE2::FullMatch(re2::StringPiece(raw.data(), raw.size()), *re_);
  thread_local std::string units;
  units.clear();
  for (std::size_t pos = 0; pos < raw.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_at(raw, pos, cp);
    if (len == 0) {
      units += static_cast<char>(kStray);
      units += raw[pos++];
      continue;
    }
    units.append(raw.substr(pos, len));
    pos += len;
  }
  return RE2::FullMatch(re2::StringPiece(units.data(), units.size()), *re_);
}

std::string_view file_name_of(std::string_view display) {
  std::size_t slash = display.rfind('/');
  return slash == std::string_view::npos ? display : display.substr(slash + 1);
}

Result<std::string> glob_body(const session::WorkspaceContext& workspace, const ToolArgs& args) {
  std::string pattern = TRY(args.one("pattern")).raw;
  // A pattern the glob syntax cannot read is read as the name it may be: a shown name finds its file.
  std::string unread;
  GlobMatcher matcher = TRY(GlobMatcher::compile_or_name(pattern, &unread));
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
    if (!matcher.matches(item.raw) && !(by_name && matcher.matches(file_name_of(item.raw)))) continue;
    // One stat per match, not per walked file; an unreadable time counts as the Unix epoch.
    struct stat st;
    std::int64_t modified = 0;
    if (::stat(item.path.c_str(), &st) == 0) {
      modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    matches.push_back({modified, std::move(item.display)});
  }
  // A file in a folder the walk did not open would be missing without a word: the answer says which.
  // Nothing found where a folder to search has gone away is no answer that nothing is there: said as
  // list and read say it.
  if (matches.empty() && !walk.gaps().gone.empty()) return fail(walk.gaps().gone_text());
  // Read as a name, it named nothing: the fault in the pattern is the answer.
  if (matches.empty() && !unread.empty()) return fail(unread);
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

Result<std::string> glob_in(const session::WorkspaceContext& workspace, const json::Json& args) {
  return glob_body(workspace, TRY(read_tool_args("glob", args)));
}

Result<std::string> glob_execute(const ToolContext& context, const ToolArgs& args) {
  return glob_body(context.workspace, args);
}

}  // namespace kestrune::tools::fs
