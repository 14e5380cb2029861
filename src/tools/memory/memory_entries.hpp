#pragma once
// Entries of the memory files: one short lesson a line, "- " first and the date and author after
// it. Saving appends under the process-wide memory lock and refuses a lesson an entry already
// holds; searching matches every word anywhere in a line; forgetting rewrites the file without the
// matching entry lines.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "tools/memory/memory_files.hpp"

namespace kestrune::tools::memory {

inline constexpr const char* kSaved = "запомнил";
inline constexpr const char* kAlreadySaved = "такая запись уже есть";

// Today's local date as "YYYY-MM-DD", the date part of a new entry.
std::string today_ymd();

// Who wrote a new entry: the user's login name and the host name joined by "@", whichever of them is
// known alone, or an empty text.
std::string memory_author();

// An entry line: "- " once leading white space is removed. Every reader of entries uses this rule.
bool is_entry_line(std::string_view line);

// The words of a text split at Unicode white space, in order.
std::vector<std::string> collect_words(std::string_view text);

// Appends one entry; answers kSaved, or kAlreadySaved when nothing was written.
Result<std::string> memory_save_entry(const MemoryFile& file, std::string_view text,
                                      MemoryWriteLock& lock = memory_write_lock());

// The entry lines (trimmed) that hold every word of the query, in file order. Fails only with the
// hidden-folder text, for the workspace's file that is a link or no plain file (memory_file_entries).
Result<std::vector<std::string>> memory_search_entries(const MemoryFile& file, std::string_view query);

// Removes every entry line holding the sample; answers how many were removed.
Result<std::size_t> memory_forget_entries(const MemoryFile& file, std::string_view sample,
                                          MemoryWriteLock& lock = memory_write_lock());

}  // namespace kestrune::tools::memory
