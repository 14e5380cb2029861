#pragma once
// The grep tool's answer, put together from what each file gives in the walk's order.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::tools::fs {

inline constexpr std::size_t kMatchLimit = 150;
inline constexpr const char* kStopNotice = "…остановился на 150 совпадениях";
inline constexpr const char* kNoMatches = "совпадений нет";

// The lines one file adds to the result, in order, then what ended its search early, if anything.
struct FileResult {
  std::vector<std::string> lines;
  std::optional<std::string> error;  // the search failed after `lines`
  std::exception_ptr exception;
};

// Collects the result lines in the walk's order and ends the search at the limit or a failure.
class Collector {
 public:
  // False once the search has ended.
  bool take(FileResult& file) {
    if (file.exception) std::rethrow_exception(file.exception);
    for (auto& line : file.lines) {
      results_.push_back(std::move(line));
      if (results_.size() >= kMatchLimit) {
        results_.push_back(kStopNotice);
        limited_ = true;
        return false;
      }
    }
    if (file.error) {
      error_ = std::move(file.error);
      return false;
    }
    return true;
  }

  // The search ended at the match limit: the files after the last one taken were not searched, so
  // what the walk passed over there is not the answer's to say (and a walk run ahead on other threads
  // would say more than one that stopped on time).
  bool limited() const { return limited_; }

  Result<std::string> answer() {
    if (error_) return fail(*error_);
    if (results_.empty()) return std::string(kNoMatches);
    std::string out;
    for (std::size_t k = 0; k < results_.size(); ++k) {
      if (k > 0) out += '\n';
      out += results_[k];
    }
    return out;
  }

 private:
  std::vector<std::string> results_;
  std::optional<std::string> error_;
  bool limited_ = false;
};

}  // namespace kestrune::tools::fs
