/*
 * Turns the bytes of a streamed chat answer into provider events. StreamReader::feed cuts the
 * bytes into lines, keeping an unfinished line in a LineBuffer, and line reads each "data:" line
 * as one JSON chunk. chunk passes text and reasoning pieces through send_piece, which both
 * collects them and sends them as deltas, while merge_tool_call assembles tool calls by their
 * index. HalfJoiner rejoins UTF-16 surrogate halves that the JSON reader kept apart, even across
 * chunks. Once a Final or Error is returned, the reader is ended and feed ignores further bytes.
 */
#include "provider/stream_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/allocator.hpp"
#include "platform/fs.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "provider/connection.hpp"

namespace kestrune::provider {
namespace {

std::optional<std::size_t> whole_index(const json::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("index");
  if (it == element.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // An index parsed as a signed integer is still accepted when it is not negative; -1 or 1.5 give
  // nullopt, and the caller appends the call as a new entry.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;  // negative, fractional or not a number: a new entry
}

// White space removed at both ends; only the ends are looked at, so a long payload is not copied
// into wide characters to be trimmed.
std::string_view trim_ends(std::string_view s) {
  auto scalar_at = [](std::string_view t, std::size_t i, std::size_t len) {
    // Masks the lead byte down to its 7, 5, 4 or 3 payload bits, then shifts in six bits per
    // continuation byte: E3 80 80 gives 3, then 0xC0, then 0x3000.
    char32_t c = static_cast<unsigned char>(t[i]) & (len == 1 ? 0x7F : len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    return c;
  };
  auto length_of = [](unsigned char lead) -> std::size_t { return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2; };
  while (!s.empty()) {
    std::size_t len = length_of(static_cast<unsigned char>(s[0]));
    // The lead byte gives the sequence length; the size check stops at a sequence cut short at the
    // end.
    if (len > s.size() || !text::is_unicode_whitespace(scalar_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = s.size() - start;
    if (!text::is_unicode_whitespace(scalar_at(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

const std::string* string_at(const json::Json& value, std::string_view pointer) {
  const json::Json* v = json_at(value, pointer);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Half of a surrogate pair as the JSON reader keeps it: ED A0..AF xx (first) or ED B0..BF xx.
std::optional<std::uint32_t> half_at(std::string_view s, std::size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return std::nullopt;
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  // Only ED followed by A0..BF encodes U+D800..U+DFFF; ED 80..9F is an ordinary character below
  // U+D800 and gives nullopt.
  if (b1 < 0xA0 || b1 > 0xBF) return std::nullopt;
  // Rebuilds the 16-bit unit: ED A0 80 gives 0xD800 and ED B0 80 gives 0xDC00.
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
}

// Used only on units from half_at (0xD800..0xDFFF), so anything below 0xDC00 is a first half.
bool is_first_half(std::uint32_t unit) { return unit < 0xDC00; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_pair(std::string& out, std::uint32_t high, std::uint32_t low) {
  // Combines the halves: 0xD83D with 0xDE00 gives 0x3D << 10 = 0xF400, plus 0x200, plus 0x10000 =
  // 0x1F600, written as F0 9F 98 80.
  std::uint32_t c = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  out += static_cast<char>(0xF0 | (c >> 18));
  out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// A copy of a value whose strings and keys hold no lone halves.
json::Json settled(const json::Json& value) {
  if (value.is_string()) return settle_halves(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& v : value) out.push_back(settled(v));
    return out;
  }
  if (value.is_object()) {
    json::Json out = json::Json::object();
    // Keys are settled too, so two keys that settle to the same text end as one key, one value
    // overwriting the other.
    for (const auto& [k, v] : value.items()) out[settle_halves(k)] = settled(v);
    return out;
  }
  return value;
}

}  // namespace

std::string HalfJoiner::take(std::string_view piece) {
  std::string out;
  std::size_t i = 0;
  // A first half held from the previous piece is tried against this piece's opening bytes. A
  // second half completes the pair; anything else makes the held half U+FFFD, and the piece is
  // read from its start.
  if (high_ && !piece.empty()) {
    auto unit = half_at(piece, 0);
    if (unit && !is_first_half(*unit)) {
      append_pair(out, *high_, *unit);
      i = 3;
    } else {
      out += kReplacement;
    }
    high_.reset();
  }
  while (i < piece.size()) {
    // Bytes up to the next ED are copied unchanged, since only ED can begin a half.
    std::size_t at = piece.find('\xED', i);
    if (at == std::string_view::npos) at = piece.size();
    out.append(piece.substr(i, at - i));
    i = at;
    if (i >= piece.size()) break;
    auto unit = half_at(piece, i);
    if (!unit) {  // a character of U+D000..U+D7FF
      out += piece[i++];
      continue;
    }
    i += 3;
    if (!is_first_half(*unit)) {
      // A second half with no first half before it becomes U+FFFD.
      out += kReplacement;
      continue;
    }
    if (auto low = half_at(piece, i); low && !is_first_half(*low)) {
      append_pair(out, *unit, *low);
      i += 3;
    } else if (i == piece.size()) {
      // Only a first half at the very end of a piece is held; everywhere else an unmatched first
      // half is replaced.
      high_ = *unit;  // the other half may open the next piece
    } else {
      // The bytes after the replaced half are read normally on the next round.
      out += kReplacement;
    }
  }
  return out;
}

std::string HalfJoiner::take(std::string&& piece) {
  // With nothing held and no ED byte, the piece is returned by moving it, with no copy.
  if (!high_ && piece.find('\xED') == std::string::npos) return std::move(piece);  // nothing to join
  return take(std::string_view(piece));
}

std::string HalfJoiner::flush() {
  // A half still held becomes one U+FFFD, and the joiner is left empty for reuse.
  if (!high_) return {};
  high_.reset();
  return std::string(kReplacement);
}

std::string settle_halves(std::string_view text) {
  HalfJoiner joiner;
  // One text with no next piece, so a trailing first half also becomes U+FFFD.
  std::string out = joiner.take(text);
  return out + joiner.flush();
}

LineBuffer::~LineBuffer() { std::free(data_); }

void LineBuffer::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    // Growth at least doubles and starts at 4096 bytes: 10 bytes into a buffer of size 0 and
    // capacity 0 ask for max(10, 0, 4096) = 4096.
    std::size_t want = std::max({size_ + bytes.size(), capacity_ * 2, std::size_t{4096}});
    void* grown = std::realloc(data_, want);
    // realloc leaves the old block in place on failure, so data_ stays valid when bad_alloc is
    // thrown.
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = want;
    // A line this long is still coming: its room is taken in one call, not a fault per page.
    platform::populate(data_ + size_, capacity_ - size_);
  }
  // Skipped for empty input, since data_ may still be null then.
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

std::optional<ProviderEvent> StreamReader::feed(std::string_view bytes) {
  // Returns only the ending event (Final or Error); deltas go out over the channel while lines are
  // read. After an ending event the loop does not run again.
  while (!ended_ && !bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view head = bytes.substr(0, nl);
    // Counts the buffered part plus this piece up to the newline, so an overlong line fails as
    // soon as it passes kMaxStreamLine, before the rest of it arrives.
    if (pending_.size() + head.size() > kMaxStreamLine) {
      return end(Error{std::string(kStreamBroken) + "stream line longer than " + std::to_string(kMaxStreamLine) + " bytes"});
    }
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return std::nullopt;
    }
    std::string_view whole = head;
    // A line that lies wholly inside this piece is read in place; only a line spread over several
    // pieces is joined in pending_.
    if (!pending_.empty()) {
      pending_.append(head);
      whole = pending_.view();
    }
    bytes.remove_prefix(nl + 1);
    // A CRLF line loses its '\r'; a '\r' anywhere else stays.
    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    auto result = line(whole);
    // pending_ is cleared only after line has read whole, which may point into it.
    pending_.clear();
    if (result) return end(std::move(*result));
  }
  return std::nullopt;
}

ProviderEvent StreamReader::finish() {
  // Called when the body ends: a last line with no newline is still read.
  if (!pending_.empty()) {
    std::string_view view = pending_.view();
    if (view.back() == '\r') view.remove_suffix(1);
    auto result = line(view);
    pending_.clear();
    if (result) return end(std::move(*result));
  }
  // A body that ends without a finish_reason, or with only "unknown", fails with kNoFinish instead
  // of giving a partial Final.
  if (finish_reason_.empty() || finish_reason_ == "unknown") return end(Error{kNoFinish});
  return end(reply());
}

ProviderEvent StreamReader::fail(std::string_view description) {
  // A failure that comes after cancel was set is reported as kStopped, not as a broken stream.
  if (cancel_.load()) return end(Error{kStopped});
  return end(Error{std::string(kStreamBroken) + std::string(description)});
}

ProviderEvent StreamReader::end(ProviderEvent event) {
  ended_ = true;
  return event;
}

void StreamReader::send_piece(bool reasoning, HalfJoiner& joiner, std::string&& piece) {
  std::string text = joiner.take(std::move(piece));
  std::string& whole = reasoning ? reasoning_ : content_;
  // Only a large piece (at least platform::kOwnMapping bytes) that does not fit gets an explicit
  // doubling reserve with its new room populated; smaller pieces grow through ordinary appending.
  if (whole.capacity() - whole.size() < text.size() && text.size() >= platform::kOwnMapping) {
    whole.reserve(std::max(whole.size() + text.size(), whole.capacity() * 2));
    platform::populate(whole.data() + whole.size(), text.size());
  }
  whole += text;
  // The joined text, not the raw piece, is both collected and sent, so the deltas and the Final
  // hold the same characters.
  send_stream_delta(events_, cancel_, reasoning, std::move(text));
}

ProviderEvent StreamReader::reply() {
  // A half still waiting for its other half when the answer ends stays alone.
  for (HalfJoiner* joiner : {&reasoning_content_halves_, &reasoning_halves_}) {
    // Each flushed half is also sent as a delta, which keeps the streamed text equal to the
    // reply's text.
    if (std::string rest = joiner->flush(); !rest.empty()) {
      reasoning_ += rest;
      send_stream_delta(events_, cancel_, true, rest);
    }
  }
  if (std::string rest = content_halves_.flush(); !rest.empty()) {
    content_ += rest;
    send_stream_delta(events_, cancel_, false, rest);
  }
  // merge_tool_call resizes call_halves_ and tool_calls_ together, so the indexes match.
  for (std::size_t i = 0; i < call_halves_.size(); ++i) {
    tool_calls_[i].name += call_halves_[i].name.flush();
    tool_calls_[i].arguments += call_halves_[i].arguments.flush();
  }
  ProviderReply r;
  r.content = std::move(content_);
  r.reasoning = std::move(reasoning_);
  // Padding entries that never got a name are blank, so finish_tool_calls drops them here.
  r.tool_calls = finish_tool_calls(std::move(tool_calls_));
  r.finish_reason = std::move(finish_reason_);
  r.usage = std::move(usage_);
  return Final{std::move(r)};
}

std::optional<ProviderEvent> StreamReader::line(std::string_view text) {
  // Cancel is checked on every line, so a stop takes effect at the next line even in the middle of
  // a long answer.
  if (cancel_.load()) return Error{kStopped};
  if (!fs::valid_utf8(text))
    return Error{std::string(kStreamBroken) + "сервер прислал строку не в кодировке UTF-8"};
  // Non-data lines, including the blank lines between events, are ignored.
  if (text.size() < 5 || !text.starts_with("data:")) return std::nullopt;
  std::string_view payload = trim_ends(text.substr(5));  // the line is valid UTF-8 here
  // [DONE] gives a Final even when no finish_reason came; kNoFinish applies only to a body that
  // ends without [DONE].
  if (payload == "[DONE]") return reply();
  // Lone surrogate halves are kept: a server that cuts text by UTF-16 units sends the two halves
  // of one character in two chunks, and neither chunk may be lost for it.
  auto doc = json::parse_strict(payload, {.depth_budget = kStreamJsonDepth + 1, .keep_lone_surrogates = true});
  if (!doc) return std::nullopt;  // a chunk that does not parse is skipped
  // halves is true only when the reader kept at least one lone half, so settled copies are made
  // only then.
  return chunk(doc->value, doc->lone_surrogates > 0);
}

std::optional<ProviderEvent> StreamReader::chunk(json::Json& value, bool halves) {
  if (!value.is_object()) return std::nullopt;
  // Outside the streamed texts a lone half has nothing to join with.
  auto whole = [halves](const json::Json& v) { return halves ? settled(v) : v; };
  if (auto err = value.find("error"); err != value.end()) {
    // An error object at the chunk's top level ends the request. Its text is masked before it is
    // shown.
    return Error{std::string(kProviderError) + secrets::mask(json::dump(whole(*err)))};
  }
  // The last non-null usage seen is kept.
  if (auto usage = value.find("usage"); usage != value.end() && !usage->is_null()) usage_ = whole(*usage);
  // The chunk is this reader's own, so its texts may be moved out of it.
  auto* choice = const_cast<json::Json*>(json_at(value, "/choices/0"));
  if (!choice || !choice->is_object()) return std::nullopt;
  if (auto delta = choice->find("delta"); delta != choice->end() && delta->is_object()) {
    for (auto [key, joiner] : {std::pair{"reasoning_content", &reasoning_content_halves_},
                               std::pair{"reasoning", &reasoning_halves_}}) {
      auto it = delta->find(key);
      if (it == delta->end() || !it->is_string()) continue;
      // Both reasoning keys feed the one reasoning text but have their own joiners, so a half in
      // one never pairs with a half in the other.
      send_piece(true, *joiner, std::move(it->get_ref<std::string&>()));
    }
    if (auto it = delta->find("content"); it != delta->end() && it->is_string()) {
      send_piece(false, content_halves_, std::move(it->get_ref<std::string&>()));
    }
    if (auto it = delta->find("tool_calls"); it != delta->end() && it->is_array()) {
      for (const auto& element : *it) {
        // A bad tool-call index ends the request at once, and this chunk's finish_reason is not
        // read.
        if (auto failed = merge_tool_call(element)) return failed;
      }
    }
  }
  if (auto it = choice->find("finish_reason"); it != choice->end() && it->is_string()) {
    // Each finish_reason replaces the one before; finish treats "unknown" like none.
    finish_reason_ = settle_halves(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<ProviderEvent> StreamReader::merge_tool_call(const json::Json& element) {
  // An element with no usable index opens a new entry at the end, so more than kMaxToolCallIndex
  // such calls also run into the bound.
  std::size_t position = whole_index(element).value_or(tool_calls_.size());
  // The list is padded up to the index a provider names; a bound keeps an absurd index from
  // making us allocate without end.
  if (position > kMaxToolCallIndex) {
    return Error{std::string(kStreamBroken) + "tool call index " + std::to_string(position) + " is above " +
                 std::to_string(kMaxToolCallIndex)};
  }
  if (position >= tool_calls_.size()) {
    // Index 3 on an empty list makes four entries. Entries 0..2 stay empty until filled and are
    // dropped at the end if they never get a name.
    tool_calls_.resize(position + 1);
    call_halves_.resize(position + 1);
  }
  ToolCall& entry = tool_calls_[position];
  if (element.is_object()) {
    if (auto id = element.find("id"); id != element.end() && id->is_string()) {
      // A later id for the same index replaces the earlier one, while names and arguments are
      // appended because they arrive in pieces.
      entry.id = settle_halves(id->get_ref<const std::string&>());
    }
  }
  CallHalves& halves = call_halves_[position];
  // Each call has its own joiners for name and for arguments, so halves rejoin only within the
  // same field of the same call.
  if (const std::string* name = string_at(element, "/function/name")) entry.name += halves.name.take(*name);
  if (const std::string* args = string_at(element, "/function/arguments")) entry.arguments += halves.arguments.take(*args);
  return std::nullopt;
}

}  // namespace kestrune::provider
