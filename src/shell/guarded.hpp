#pragma once
// One lock around one part of the shared state. A holder that throws leaves the part poisoned: it is
// never repaired, and every later user fails with an internal fault instead of seeing a half-made
// change.
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kestrune::shell {

// An internal fault: a poisoned lock or a failed internal check. Not an expected failure, so it is
// an exception; the task runtime and the command thread turn it into the fault's text.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
class Guarded {
 public:
  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

  // Runs `f` with the value under the lock and gives its result.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    std::unique_lock lock(mutex_);
    check();
    try {
      return f(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  T copy() {
    return with([](T& v) { return v; });
  }

  void set(T v) {
    with([&](T& cur) { cur = std::move(v); });
  }

  bool poisoned() {
    std::unique_lock lock(mutex_);
    return poisoned_;
  }

 private:
  void check() {
    if (poisoned_) throw InternalFault("PoisonError: the lock of `" + name_ + "` was poisoned by a failed holder");
  }

  std::string name_;
  std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
};

// The reader-writer form: readers share the lock; a writer that throws poisons it.
template <class T>
class RwGuarded {
 public:
  explicit RwGuarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F, const T&> {
    std::shared_lock lock(mutex_);
    check();
    return f(static_cast<const T&>(value_));
  }

  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F, T&> {
    std::unique_lock lock(mutex_);
    check();
    try {
      return f(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  T copy() {
    return read([](const T& v) { return v; });
  }

  void set(T v) {
    write([&](T& cur) { cur = std::move(v); });
  }

 private:
  void check() {
    if (poisoned_) throw InternalFault("PoisonError: the lock of `" + name_ + "` was poisoned by a failed holder");
  }

  std::string name_;
  std::shared_mutex mutex_;
  T value_;
  bool poisoned_ = false;
};

}  // namespace kestrune::shell
