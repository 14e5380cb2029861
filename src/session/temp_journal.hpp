#pragma once
// Temporary files that the program makes in the user's own folders (a prepared file staged beside
// its destination while it is accepted) are recorded in the workspace's hidden folder before they
// are made, and the record is cleared once they are gone. A crash in between leaves the record, and
// the next start settles what it names: a staged copy is removed, a prepared file that was moved
// there whole goes back into its out folder. Only a file that still bears the program's temporary
// name (fs::is_temp_file_name) is touched, so a user's file that merely looks alike, which nothing
// recorded, stays; and the user's folders themselves are never walked.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::session {

// W/.kestrune/temp-journal: one small file per temporary file in the making.
std::filesystem::path temp_journal_dir(const std::filesystem::path& workspace);

// One record, held (locked) for as long as the object lives and cleared when it goes, so a start of
// another instance meanwhile leaves it and its file alone.
class TempRecord {
 public:
  // Records `temp` (a path with the program's temporary name) before it is created. `moved_from`,
  // when not empty, is the prepared file that may be renamed to `temp`: after a crash a file at
  // `temp` while nothing is at `moved_from` is that file and is put back.
  static Result<TempRecord> make(const std::filesystem::path& workspace, const std::filesystem::path& temp,
                                 const std::filesystem::path& moved_from = {});
  TempRecord(TempRecord&& other) noexcept;
  TempRecord& operator=(TempRecord&&) = delete;
  TempRecord(const TempRecord&) = delete;
  ~TempRecord();

 private:
  TempRecord(int fd, fs::Fd dir, std::string entry)
      : fd_(fd), dir_(std::move(dir)), entry_(std::move(entry)) {}
  int fd_ = -1;
  fs::Fd dir_;  // the journal, reached without a link when the record was made
  std::string entry_;
};

// Settles the records left before `before` that no live process holds, then removes them. Gives
// how many temporary files went (removed or put back). `known` holds the folders the program was
// configured with: the workspace, whose hidden folder holds the journal and the out folders, and the
// connected folders. A record is read as a claim, never as a fact: its temporary file must lie in one
// of those folders and its prepared file in that hidden folder, each reached from its folder without
// following a link; a record that names anything else is spent with its files left, and the
// application log says why. Only a plain file is a record: a link, a FIFO or a device under a
// record's name is never opened (nothing blocks), and is left in place with a line in the log.
std::size_t sweep_temp_journal(const WorkspaceContext& known, std::chrono::system_clock::time_point before);

}  // namespace kestrune::session
