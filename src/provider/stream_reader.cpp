#include "provider/stream_reader.hpp"

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "provider/connection.hpp"

namespace kestrune::provider {
namespace {

std::optional<std::size_t> whole_index(const json::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("index");
  if (it == element.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;  // negative, fractional or not a number: a new entry
}

// White space removed at both ends; only the ends are looked at, so a long payload is not copied
// into wide characters to be trimmed.
std::string_view trim_ends(std::string_view s) {
  auto scalar_at = [](std::string_view t, std::size_t i, std::size_t len) {
    char32_t c = static_cast<unsigned char>(t[i]) & (len == 1 ? 0x7F : len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    return c;
  };
  auto length_of = [](unsigned char lead) -> std::size_t { return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2; };
  while (!s.empty()) {
    std::size_t len = length_of(static_cast<unsigned char>(s[0]));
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

}  // namespace

std::optional<ProviderEvent> StreamReader::feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view head = bytes.substr(0, nl);
    if (pending_.size() + head.size() > kMaxStreamLine) {
      return end(Error{std::string(kStreamBroken) + "stream line longer than " + std::to_string(kMaxStreamLine) + " bytes"});
    }
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return std::nullopt;
    }
    std::string_view whole = head;
    if (!pending_.empty()) {
      pending_.append(head);
      whole = pending_;
    }
    bytes.remove_prefix(nl + 1);
    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    auto result = line(whole);
    pending_.clear();
    if (result) return end(std::move(*result));
  }
  return std::nullopt;
}

ProviderEvent StreamReader::finish() {
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    std::string_view view = last;
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (auto result = line(view)) return end(std::move(*result));
  }
  if (finish_reason_.empty() || finish_reason_ == "unknown") return end(Error{kNoFinish});
  return end(reply());
}

ProviderEvent StreamReader::fail(std::string_view description) {
  if (cancel_.load()) return end(Error{kStopped});
  return end(Error{std::string(kStreamBroken) + std::string(description)});
}

ProviderEvent StreamReader::end(ProviderEvent event) {
  ended_ = true;
  return event;
}

ProviderEvent StreamReader::reply() {
  ProviderReply r;
  r.content = std::move(content_);
  r.reasoning = std::move(reasoning_);
  r.tool_calls = finish_tool_calls(std::move(tool_calls_));
  r.finish_reason = std::move(finish_reason_);
  r.usage = std::move(usage_);
  return Final{std::move(r)};
}

std::optional<ProviderEvent> StreamReader::line(std::string_view text) {
  if (cancel_.load()) return Error{kStopped};
  if (!fs::valid_utf8(text)) return Error{std::string(kStreamBroken) + "stream did not contain valid UTF-8"};
  if (text.size() < 5 || !text.starts_with("data:")) return std::nullopt;
  std::string_view payload = trim_ends(text.substr(5));  // the line is valid UTF-8 here
  if (payload == "[DONE]") return reply();
  auto doc = json::parse_strict(payload, {.depth_budget = kStreamJsonDepth + 1});
  if (!doc) return std::nullopt;  // a chunk that does not parse is skipped
  return chunk(doc->value);
}

std::optional<ProviderEvent> StreamReader::chunk(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto err = value.find("error"); err != value.end()) return Error{std::string(kProviderError) + json::dump(*err)};
  if (auto usage = value.find("usage"); usage != value.end() && !usage->is_null()) usage_ = *usage;
  const json::Json* choice = json_at(value, "/choices/0");
  if (!choice || !choice->is_object()) return std::nullopt;
  if (auto delta = choice->find("delta"); delta != choice->end() && delta->is_object()) {
    for (const char* key : {"reasoning_content", "reasoning"}) {
      auto it = delta->find(key);
      if (it == delta->end() || !it->is_string()) continue;
      const auto& piece = it->get_ref<const std::string&>();
      reasoning_ += piece;
      send_stream_delta(events_, cancel_, true, piece);
    }
    if (auto it = delta->find("content"); it != delta->end() && it->is_string()) {
      const auto& piece = it->get_ref<const std::string&>();
      content_ += piece;
      send_stream_delta(events_, cancel_, false, piece);
    }
    if (auto it = delta->find("tool_calls"); it != delta->end() && it->is_array()) {
      for (const auto& element : *it) {
        if (auto failed = merge_tool_call(element)) return failed;
      }
    }
  }
  if (auto it = choice->find("finish_reason"); it != choice->end() && it->is_string()) {
    finish_reason_ = it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<ProviderEvent> StreamReader::merge_tool_call(const json::Json& element) {
  std::size_t position = whole_index(element).value_or(tool_calls_.size());
  // The list is padded up to the index a provider names; a bound keeps an absurd index from
  // making us allocate without end.
  if (position > kMaxToolCallIndex) {
    return Error{std::string(kStreamBroken) + "tool call index " + std::to_string(position) + " is above " +
                 std::to_string(kMaxToolCallIndex)};
  }
  if (position >= tool_calls_.size()) tool_calls_.resize(position + 1);
  ToolCall& entry = tool_calls_[position];
  if (element.is_object()) {
    if (auto id = element.find("id"); id != element.end() && id->is_string()) entry.id = id->get<std::string>();
  }
  if (const std::string* name = string_at(element, "/function/name")) entry.name += *name;
  if (const std::string* args = string_at(element, "/function/arguments")) entry.arguments += *args;
  return std::nullopt;
}

}  // namespace kestrune::provider
