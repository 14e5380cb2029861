#pragma once
// What the store's files share: the session file's place and how it is reached, the texts of a session
// that cannot be used, and the reading of a session from its open folder. Internal to the store.
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "session/session.hpp"

namespace kestrune::session::store_detail {

namespace stdfs = std::filesystem;

// The sessions folder of `workspace`, reached from it without following a link; invalid with errno set.
fs::Fd open_sessions_folder(const stdfs::path& workspace);
std::string name_of(const stdfs::path& file);
// Whether anything at all lies at `name` in the open folder `dir` (a link or a FIFO included).
bool entry_exists(int dir, const std::string& name);
// The session file of `id` as the page names it: relative to the workspace.
std::string shown_session_file(const std::string& id);
// How many prepared files the sandbox of session `id` holds.
std::size_t staged_count(const stdfs::path& workspace, const std::string& id);
// The text of a sandbox whose session file is gone while it still holds `staged` prepared files.
std::string orphan_text(const std::string& id, std::size_t staged);
// What deleting a session that cannot be used does with its prepared files, "" when it has none.
std::string staged_note(const stdfs::path& workspace, const std::string& id);
// The session `id` of the open sessions folder `dir` of `workspace` (see its definition).
Result<Session> read_session_at(int dir, const stdfs::path& workspace, const std::string& id, int& err,
                                bool with_title = true);

}  // namespace kestrune::session::store_detail
