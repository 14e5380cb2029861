#pragma once
// A request's own body, still on its connection, handed to the command it was sent to.
//
// The bytes are read only when the command asks for them, and go straight from the connection to
// the command's sink (a pasted file to its inbox file) without a buffer of the whole body: a paste of
// tens of megabytes held in memory and copied on cost more than the rest of its way together. The
// connection can be read only on the request's own worker, so `read` hands the sink over to it and
// waits there until the body has gone through.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrune::shell {

class BodyStream {
 public:
  // Takes each piece in order; false stops the reading (the rest is read and dropped).
  using Sink = std::function<bool(std::string_view piece)>;
  // Reads the body from the connection into the given function, on the request's worker: true when
  // the whole body came.
  using Reader = std::function<bool(const std::function<bool(const char*, std::size_t)>&)>;

  // `length` is the announced length, none for a body sent in chunks.
  explicit BodyStream(std::optional<std::uint64_t> length) : length_(length) {}
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  std::optional<std::uint64_t> length() const { return length_; }

  // Runs `sink` over the body's pieces and returns once the body has been read: true when it came
  // whole and the sink took every piece; false when it ended short, its connection broke or the sink
  // refused a piece. Only the first call reads; a later one, or one after the body was dropped,
  // gives false.
  bool read(Sink sink);

  // The request's side. `drop` says the command will not ask any more (it has been answered).
  // `serve` waits until the command asks for the body or it is dropped, then reads it through
  // `reader`, into the command's sink or nowhere: the connection is left at the end of the request
  // either way, ready for the next one.
  void drop();
  void serve(const Reader& reader);

 private:
  enum class State { Waiting, Asked, Done, Dropped };
  std::optional<std::uint64_t> length_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
  Sink sink_;
  bool whole_ = false;
};

}  // namespace kestrune::shell
