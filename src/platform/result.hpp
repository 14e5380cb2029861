#pragma once
// Failures are values: an operation gives its result or the error text the user sees.
#include <expected>
#include <string>

namespace kestrune {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace kestrune

// Propagates a failure to the caller; yields the value otherwise.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& _try_result = (expr);                                    \
    if (!_try_result) return ::kestrune::fail(std::move(_try_result).error()); \
    std::move(_try_result).value();                                 \
  })

#define TRY_VOID(expr)                                              \
  do {                                                              \
    auto&& _try_result = (expr);                                    \
    if (!_try_result) return ::kestrune::fail(std::move(_try_result).error()); \
  } while (0)
