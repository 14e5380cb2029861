#pragma once
// Reads a streamed chat completion (server-sent events) as its bytes arrive and assembles the reply.
//
// The body is cut into lines ("\n", one "\r" before it removed) without ever scanning a byte twice:
// only the unfinished tail of the last piece is kept between pieces, so the work is linear in the
// bytes received however the network cuts them. Only lines that begin with exactly "data:" carry a
// payload; each is one JSON chunk (or "[DONE]"). Text and reasoning pieces go to the channel at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/chat_client.hpp"

namespace kestrune::provider {

// A line longer than this ends the stream (a well-formed provider never comes near it).
inline constexpr std::size_t kMaxStreamLine = 64u << 20;

// Servers that cut text by UTF-16 units may end one chunk with the first half of a surrogate pair
// and start the next with the second. The chunk reader keeps such halves (as the JSON reader hands
// them over: three bytes ED A0..BF xx); one joiner per text stream pairs them up across pieces.
class HalfJoiner {
 public:
  // The piece as valid UTF-8: halves that pair up, also with a half kept from the last piece, become
  // their character; a first half at the very end of the piece is kept for the next one; any other
  // half becomes U+FFFD. An empty piece leaves a kept half waiting.
  std::string take(std::string_view piece);
  std::string take(std::string&& piece);  // the same; a piece with nothing to join is handed back
  // The stream ended: a kept half becomes U+FFFD; otherwise nothing.
  std::string flush();

 private:
  std::optional<std::uint32_t> high_;
};

// A whole text (not a piece of a stream): every lone half becomes U+FFFD.
std::string settle_halves(std::string_view text);

// The bytes of a line as they gather. It grows with realloc, which moves a large buffer's pages
// instead of copying them into a fresh buffer at every doubling; clearing keeps the room.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer();

  void append(std::string_view bytes);
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class StreamReader {
 public:
  StreamReader(const EventSender& events, std::atomic<bool>& cancel) : events_(events), cancel_(cancel) {}

  // The next bytes of the body. Gives the request's last event (Final or Error) once the stream
  // has ended it; nothing while it goes on. After an end, further bytes are ignored.
  std::optional<ProviderEvent> feed(std::string_view bytes);
  // The body ended: a last line without "\n" still counts, then the end without "[DONE]".
  ProviderEvent finish();
  // Reading the body failed with the client's description.
  ProviderEvent fail(std::string_view description);

  bool ended() const { return ended_; }

 private:
  std::optional<ProviderEvent> line(std::string_view line);
  std::optional<ProviderEvent> chunk(json::Json& chunk, bool halves);  // takes the texts out of it
  std::optional<ProviderEvent> merge_tool_call(const json::Json& element);
  ProviderEvent reply();
  ProviderEvent end(ProviderEvent event);

  void send_piece(bool reasoning, HalfJoiner& joiner, std::string&& piece);

  const EventSender& events_;
  std::atomic<bool>& cancel_;
  LineBuffer pending_;  // an unfinished line
  bool ended_ = false;

  std::string content_;
  std::string reasoning_;
  std::vector<ToolCall> tool_calls_;
  // One joiner per text stream: "reasoning_content", "reasoning", "content", and each tool call's
  // name and arguments.
  HalfJoiner reasoning_content_halves_;
  HalfJoiner reasoning_halves_;
  HalfJoiner content_halves_;
  struct CallHalves {
    HalfJoiner name;
    HalfJoiner arguments;
  };
  std::vector<CallHalves> call_halves_;
  std::string finish_reason_;
  std::optional<json::Json> usage_;
};

}  // namespace kestrune::provider
