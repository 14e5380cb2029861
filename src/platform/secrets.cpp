#include "platform/secrets.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrune::secrets {
namespace {

constexpr std::size_t kShortest = 8;

struct Held {
  std::mutex lock;
  std::vector<std::string> values;
};

Held& held() {
  static Held h;
  return h;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// --- Decoding ------------------------------------------------------------------------------------
//
// A server may repeat a credential the way it travelled or the way the server writes its own texts:
// percent-encoded as in a query or a form (all of it or only some characters, hex digits in either
// case), with the string escapes of JSON, JavaScript, Rust or C (\uXXXX, \u{X...}, \xHH, octal
// \NNN, \/), as HTML character references (by number, with any number of leading zeros and with or
// without the ";", or by name), any of these mixed, or one of these inside another (a JSON body
// holding a percent-encoded address). The text is decoded once per layer into plain bytes, each
// remembering where the piece of the text it came from begins; the credential is looked for in the
// text as it is and in two layers of decoding, and every piece of the text that a match came from is
// replaced whole.
//
// Backslashes need a second reading. An escaped backslash right before an escape uses up the
// escape's own backslash: "\\\\u0073" reads as two backslashes and "u0073", and only the third
// reading gives the "s"; each reading halves such a run. So the layers are also decoded with every
// run of backslashes that stands before an escape taken together with it as the escaped character,
// which is what enough readings make of it whatever the run's length.

using Offset = std::uint32_t;

// One layer of decoding: `text` is the decoded bytes, `from[i]` the offset in the layer below at
// which the piece that gave byte i begins; `from[text.size()]` is the size of the layer below. The
// pieces cover the layer below without gaps, in order, so `from` never decreases.
struct Layer {
  std::string text;
  std::vector<Offset> from;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hex digits at `at`, or -1.
long hex_run(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    int d = hex_value(s[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

struct Piece {
  std::size_t length = 0;  // bytes of the text it takes; 0: not an escape
  std::uint32_t code = 0;  // the character it stands for
  bool byte = false;       // `code` is a raw byte (percent-encoding), not a code point
};

// The code point of "\u{X...}" at s[i] == '\\' (any number of hex digits, as JavaScript and Rust
// write it), with the piece's length; {} when it is not one. The digits are read once, however many.
Piece braced_escape(std::string_view s, std::size_t i) {
  std::size_t k = i + 3;
  std::uint32_t cp = 0;
  for (int d; k < s.size() && (d = hex_value(s[k])) >= 0; ++k) {
    // Past the last code point the value only has to stay too large.
    if (cp <= 0x10FFFF) cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  if (k == i + 3 || k >= s.size() || s[k] != '}') return {};
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {k + 1 - i, cp};
}

// "\uXXXX", a surrogate pair of them, "\u{X...}", "\xHH", an octal "\NNN" or one of the short
// escapes of JSON, at s[i] == '\\'.
Piece backslash_escape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return {};
  switch (s[i + 1]) {
    case 'u': {
      if (i + 2 < s.size() && s[i + 2] == '{') return braced_escape(s, i);
      long cp = hex_run(s, i + 2, 4);
      if (cp < 0) return {};
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
          long low = hex_run(s, i + 8, 4);
          if (low >= 0xDC00 && low <= 0xDFFF)
            return {12, static_cast<std::uint32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00))};
        }
        return {};
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) return {};
      return {6, static_cast<std::uint32_t>(cp)};
    }
    case 'x': {
      long b = hex_run(s, i + 2, 2);
      if (b < 0) return {};
      return {4, static_cast<std::uint32_t>(b)};
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // One to three octal digits, a byte as C, the shells and git write them; three only while the
      // value stays within a byte ("\400" is "\40" and a "0"), as JavaScript reads them too.
      std::size_t most = s[i + 1] <= '3' ? 3 : 2;
      std::size_t k = i + 1;
      std::uint32_t b = 0;
      for (; k < s.size() && k - (i + 1) < most && s[k] >= '0' && s[k] <= '7'; ++k) b = b * 8 + (s[k] - '0');
      return {k - i, b, true};
    }
    case '/':
    case '\\':
    case '"':
    case '\'':
      return {2, static_cast<unsigned char>(s[i + 1])};
    case 'b':
      return {2, '\b'};
    case 'f':
      return {2, '\f'};
    case 'n':
      return {2, '\n'};
    case 'r':
      return {2, '\r'};
    case 't':
      return {2, '\t'};
    default:
      return {};
  }
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every name HTML gives a character a key can hold: the ASCII punctuation, blanks aside. HTML reads
// "hyphen" and "dash" as the typographic hyphen and "tilde" as the small tilde; they are read as a
// key's "-" and "~" here all the same, since an echo that writes them there shows the key to anyone
// who reads it.
struct Named {
  std::string_view name;
  char c;
};
constexpr Named kNamed[] = {
    {"excl", '!'},   {"quot", '"'},
    {"QUOT", '"'},   {"num", '#'},
    {"dollar", '$'}, {"percnt", '%'},
    {"amp", '&'},    {"AMP", '&'},
    {"apos", '\''},  {"lpar", '('},
    {"rpar", ')'},   {"ast", '*'},
    {"midast", '*'}, {"plus", '+'},
    {"comma", ','},  {"hyphen", '-'},
    {"dash", '-'},   {"period", '.'},
    {"sol", '/'},    {"colon", ':'},
    {"semi", ';'},   {"lt", '<'},
    {"LT", '<'},     {"equals", '='},
    {"gt", '>'},     {"GT", '>'},
    {"quest", '?'},  {"commat", '@'},
    {"lsqb", '['},   {"lbrack", '['},
    {"bsol", '\\'},  {"rsqb", ']'},
    {"rbrack", ']'}, {"Hat", '^'},
    {"lowbar", '_'}, {"UnderBar", '_'},
    {"grave", '`'},  {"lcub", '{'},
    {"lbrace", '{'}, {"verbar", '|'},
    {"vert", '|'},   {"VerticalLine", '|'},
    {"rcub", '}'},   {"rbrace", '}'},
    {"tilde", '~'},  {"DiacriticalGrave", '`'},
};
constexpr std::size_t longest_name() {
  std::size_t longest = 0;
  for (const auto& n : kNamed) longest = std::max(longest, n.name.size());
  return longest;
}
constexpr std::size_t kLongestName = longest_name();
// The names a page may still write without the closing ";", which HTML reads all the same.
constexpr Named kBare[] = {{"amp", '&'}, {"AMP", '&'}, {"lt", '<'},   {"LT", '<'},
                           {"gt", '>'},  {"GT", '>'},  {"quot", '"'}, {"QUOT", '"'}};

// A named reference at s[i] == '&'. The name is read no further than the longest one known, so a
// long run of letters costs no more than a short one.
Piece named_reference(std::string_view s, std::size_t i) {
  std::size_t k = i + 1;
  while (k < s.size() && k - (i + 1) <= kLongestName && is_alnum(s[k])) ++k;
  std::string_view name = s.substr(i + 1, k - (i + 1));
  if (k < s.size() && s[k] == ';') {
    for (const auto& n : kNamed) {
      if (n.name == name) return {name.size() + 2, static_cast<unsigned char>(n.c)};
    }
  }
  for (const auto& n : kBare) {
    if (name.starts_with(n.name)) return {n.name.size() + 1, static_cast<unsigned char>(n.c)};
  }
  return {};
}

// "&#NNN;", "&#xHH;" or a named reference, at s[i] == '&'. As in HTML, a number may have any number
// of leading zeros and may go without its ";" (it ends where its digits do).
Piece html_reference(std::string_view s, std::size_t i) {
  std::string_view rest = s.substr(i);
  if (rest.size() < 3) return {};
  if (rest[1] != '#') return named_reference(s, i);
  bool hex = rest[2] == 'x' || rest[2] == 'X';
  std::size_t k = hex ? 3 : 2;
  std::size_t digits_start = k;
  std::uint32_t cp = 0;
  for (; k < rest.size(); ++k) {
    int d = hex ? hex_value(rest[k]) : (rest[k] >= '0' && rest[k] <= '9' ? rest[k] - '0' : -1);
    if (d < 0) break;
    // Past the last code point the value only has to stay too large.
    if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  if (k == digits_start) return {};
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  if (k < rest.size() && rest[k] == ';') ++k;
  return {k, cp};
}

bool may_hold_escapes(std::string_view s) {
  return s.find_first_of("%\\&") != std::string_view::npos;
}

bool has_backslash_run(std::string_view s) { return s.find("\\\\") != std::string_view::npos; }

// One layer of decoding of `s` (whose size fits an Offset). With `whole_runs`, a run of backslashes
// followed by an escape is that escape's character, as one piece.
Layer decode(std::string_view s, bool whole_runs) {
  Layer layer;
  layer.text.reserve(s.size());
  layer.from.reserve(s.size() + 1);
  std::size_t i = 0;
  std::size_t plain_run_end = 0;  // the run of backslashes before here has no escape after it
  while (i < s.size()) {
    Piece piece;
    char c = s[i];
    if (c == '%') {
      long b = hex_run(s, i + 1, 2);
      if (b >= 0) piece = {3, static_cast<std::uint32_t>(b), true};
    } else if (c == '\\') {
      if (whole_runs && i >= plain_run_end) {
        // Each run is looked at once, from its start, so a long run costs one pass.
        std::size_t end = std::min(s.find_first_not_of('\\', i), s.size());
        if (end - i >= 2) {
          Piece escape = backslash_escape(s, end - 1);
          if (escape.length > 0) {
            piece = escape;
            piece.length += end - 1 - i;
          } else {
            plain_run_end = end;
          }
        }
      }
      if (piece.length == 0) piece = backslash_escape(s, i);
    } else if (c == '&') {
      piece = html_reference(s, i);
    }
    if (piece.length == 0) {
      layer.text += c;
      layer.from.push_back(static_cast<Offset>(i));
      ++i;
      continue;
    }
    std::size_t before = layer.text.size();
    if (piece.byte) {
      layer.text += static_cast<char>(piece.code);
    } else {
      text::append_utf8(layer.text, static_cast<char32_t>(piece.code));
    }
    layer.from.insert(layer.from.end(), layer.text.size() - before, static_cast<Offset>(i));
    i += piece.length;
  }
  layer.from.push_back(static_cast<Offset>(s.size()));
  return layer;
}

// --- Matching ------------------------------------------------------------------------------------

// A blank and "+" are one character here: a form encodes a blank as "+", and a server that decoded
// a query once has turned a key's "+" into a blank.
char fold(char c) { return c == ' ' ? '+' : c; }

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Every occurrence of `secret` in `text`, overlapping ones too, as [first byte, last byte + 1);
// Knuth-Morris-Pratt, so a text of repeated near-misses still costs one pass.
template <typename OnMatch>
void find_all(std::string_view text, std::string_view secret, const std::vector<std::size_t>& fail,
              OnMatch&& on_match) {
  const std::size_t m = secret.size();
  const char first = secret[0];
  // Between matches the search skips to the next byte that can begin one.
  const bool skip = first != ' ' && first != '+';
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (k == 0 && skip) {
      const void* next = std::memchr(text.data() + i, first, text.size() - i);
      if (!next) return;
      i = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
    }
    char c = fold(text[i]);
    while (k > 0 && fold(secret[k]) != c) k = fail[k - 1];
    if (fold(secret[k]) == c) ++k;
    if (k == m) {
      on_match(i + 1 - m, i + 1);
      k = fail[k - 1];
    }
  }
}

std::vector<std::size_t> failure_table(std::string_view secret) {
  std::vector<std::size_t> fail(secret.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < secret.size(); ++i) {
    while (k > 0 && fold(secret[i]) != fold(secret[k])) k = fail[k - 1];
    if (fold(secret[i]) == fold(secret[k])) ++k;
    fail[i] = k;
  }
  return fail;
}

// Where, in the original text, the decoded bytes [begin, end) came from. `from` maps a decoded byte
// to the offset its piece begins at; a piece ends where the next one begins.
Span original_span(const std::vector<Offset>& from, std::size_t begin, std::size_t end) {
  std::size_t last = end - 1;
  std::size_t next = last + 1;
  while (from[next] == from[last]) ++next;  // from.back() is past every piece: the loop stops
  return {from[begin], from[next]};
}

}  // namespace

void remember(std::string_view credential) {
  credential = trim_blanks(credential);
  if (credential.size() < kShortest) return;
  Held& h = held();
  std::lock_guard guard(h.lock);
  if (std::find(h.values.begin(), h.values.end(), credential) != h.values.end()) return;
  h.values.emplace_back(credential);
}

std::string_view credential_of_authorization(std::string_view value) {
  value = trim_blanks(value);
  auto space = value.find(' ');
  if (space == std::string_view::npos) return value;
  return trim_blanks(value.substr(space + 1));
}

std::string mask(std::string text) {
  std::vector<std::string> secrets;
  {
    Held& h = held();
    std::lock_guard guard(h.lock);
    secrets = h.values;
  }
  if (secrets.empty() || text.empty()) return text;

  std::vector<Span> spans;
  std::vector<std::vector<std::size_t>> tables;
  tables.reserve(secrets.size());
  for (const auto& s : secrets) tables.push_back(failure_table(s));
  auto search = [&](std::string_view layer_text, auto&& to_original) {
    for (std::size_t n = 0; n < secrets.size(); ++n) {
      find_all(layer_text, secrets[n], tables[n],
               [&](std::size_t b, std::size_t e) { spans.push_back(to_original(b, e)); });
    }
  };

  auto search_layer = [&](const Layer& layer) {
    search(layer.text, [&](std::size_t b, std::size_t e) { return original_span(layer.from, b, e); });
  };
  // The second layer, decoded from the first and mapped straight to the original text: each byte of
  // it, through the first.
  auto search_second = [&](const Layer& first, bool whole_runs) {
    if (!may_hold_escapes(first.text)) return;
    Layer twice = decode(first.text, whole_runs);
    for (Offset& f : twice.from) f = first.from[f];
    search_layer(twice);
  };

  search(text, [](std::size_t b, std::size_t e) { return Span{b, e}; });
  // Offsets are kept in 32 bits; a text of 4 GiB and more is searched as it is only.
  if (text.size() < std::numeric_limits<Offset>::max() && may_hold_escapes(text)) {
    Layer once = decode(text, false);
    search_layer(once);
    search_second(once, false);
    // Whole runs of backslashes read differently only where two backslashes stand together.
    if (has_backslash_run(text)) {
      Layer runs = decode(text, true);
      search_layer(runs);
      search_second(runs, true);
    } else if (has_backslash_run(once.text)) {
      search_second(once, true);
    }
  }
  if (spans.empty()) return text;

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t n = 0; n < spans.size();) {
    Span merged = spans[n++];
    // Overlapping and touching matches become one mask.
    while (n < spans.size() && spans[n].begin <= merged.end) merged.end = std::max(merged.end, spans[n++].end);
    out.append(text, copied, merged.begin - copied);
    out += kMask;
    copied = merged.end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace kestrune::secrets
