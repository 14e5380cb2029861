#pragma once
// The grep tool's answer, put together from what each file gives in the walk's order.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "tools/fs/closed.hpp"
#include "tools/fs/walk.hpp"

namespace kestrune::tools::fs {

inline constexpr std::size_t kMatchLimit = 150;
inline constexpr const char* kStopNotice = "…остановился на 150 совпадениях";
inline constexpr const char* kNoMatches = "совпадений нет";

// The lines one file adds to the result, in order, then what ended its search early, if anything.
struct FileResult {
  std::vector<std::string> lines;
  std::optional<std::string> error;  // the search failed after `lines`
  std::exception_ptr exception;
  bool denied = false;  // the system would not let the file be read
};

// Collects the result lines in the walk's order and ends the search at the limit or a failure.
class Collector {
 public:
  // False once the search has ended.
  // `item` is the file `file` came from.
  bool take(FileResult& file, const WalkItem& item) {
    if (file.exception) std::rethrow_exception(file.exception);
    if (file.denied && denied_++ == 0) first_denied_ = item;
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
  // Nothing matched, and nothing failed.
  bool found_nothing() const { return results_.empty() && !error_; }

  Result<std::string> answer() {
    if (error_) return fail(*error_);
    std::string out;
    for (std::size_t k = 0; k < results_.size(); ++k) {
      if (k > 0) out += '\n';
      out += results_[k];
    }
    if (results_.empty()) out = kNoMatches;
    // Files the user may not read were not searched: said, with the first of them, in a search that
    // went through them all.
    if (denied_ > 0 && !limited_) {
      const std::string& shown = first_denied_.display;
      out += denied_ == 1 ? "\n…не удалось прочитать файл «" + shown + "»: "
                          : "\n…не удалось прочитать файлы (всего " + std::to_string(denied_) +
                                "), первый — «" + shown + "»: ";
      auto closed = closed_entry(first_denied_.path, shown, R_OK);
      out += (closed ? closed_words(*closed, shown) : kestrune::fs::os_error_text(EACCES)) + ".";
    }
    return out;
  }

 private:
  std::vector<std::string> results_;
  std::optional<std::string> error_;
  bool limited_ = false;
  std::size_t denied_ = 0;
  WalkItem first_denied_;
};

}  // namespace kestrune::tools::fs
