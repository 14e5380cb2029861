#pragma once
// The state of an entry the program keeps for a workspace, judged in one place. The sessions list, a
// session's log, a run, review, the status and the way out (hidden_entry_clear) all ask here, so that
// what one of them says of an entry is what the others say and do: a run never acts on an entry the
// list shows in trouble, and the way out offered is the one that then really acts on it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "session/hidden_folder.hpp"

namespace kestrune::session {

// The entries the program keeps under a workspace.
enum class Kept {
  SessionsFolder,  // .kestrune/sessions
  SessionFile,     // .kestrune/sessions/ID.json
  SessionLog,      // .kestrune/sessions/ID.jsonl
  SessionTitle,    // .kestrune/sessions/ID.title
  SessionPin,      // .kestrune/sessions/ID.pin
  SessionArchive,  // .kestrune/sessions/ID.archive
  SessionOut,      // .kestrune/sessions/ID/out, the prepared files
  Trash,           // .kestrune/trash
  Inbox,           // W/inbox, the pasted and attached files
  Memory,          // .kestrune/memory.md
  UserFile,        // .kestrune/USER.md
  SkillsFolder,    // .kestrune/skills
  SkillFile,       // .kestrune/skills/NAME/SKILL.md, `id` naming the skill's folder
  // Entries the program keeps outside a workspace, judged by their path (judge_place).
  GlobalMemoryFolder,      // the global memory's folder (the configuration folder's "memory", or the one set)
  GlobalMemory,            // MEMORY.md in it
  ConfigFolder,            // the configuration folder
  ConfigFile,              // config.json in it
  ConfiguredSkillsFolder,  // a skills folder the settings name (skills_dirs), the user's own
};

// The word a kind of entry is named by where the page is handed a problem as fields
// (status.problem_places[].kind): "sessions_folder", "session", "memory", "user_file", "global_memory",
// "config", "skills_folder", "trash", "inbox", "skill", "skills_dir" (a skills folder the settings name).
const char* kept_kind_word(Kept kept);

struct EntryState {
  // Whether the program can use the entry as it stands. Nothing at all at its name is usable: the
  // program makes it when it needs it.
  bool usable = true;
  // The entry's place, in fs::shown_name's form.
  std::string place;
  // What was found, where, why, and what the user can do, in the page's words; "" when usable.
  std::string problem;
  // The address hidden_entry_clear takes for the way out the problem offers; "" when the only way out
  // is a command outside the program (or deleting the session).
  std::string clear;
  // The command in a terminal that gives another user's entry back; "" for an entry of the user's own.
  std::string command;
};

// What the judge read of an entry on the way, for a caller that would otherwise read it again: the
// text of the memory, USER.md or a title that it found usable (none when nothing lies there), or the
// errno of a read that failed; for the pin and the archive mark, `bytes` is set (empty) when the mark
// is a plain file, that is, when it is set.
struct KeptText {
  std::optional<std::string> bytes;
  int error = 0;
};

// Judges the entry `kept` of the workspace `look` took (the one the program was configured with), of
// session `id` where the entry is a session's, relative to the look's descriptors: nothing is looked
// up by the workspace's path. Looks without following a link, opening only what is a plain file with
// one name, and never blocks. `text` (when given) gets what the judgement read (KeptText).
EntryState judge_entry(const WorkspaceLook& look, Kept kept, const std::string& id = {},
                       KeptText* text = nullptr);
// The same with a look of its own at `workspace`, for a caller that judges one entry.
EntryState judge_entry(const std::filesystem::path& workspace, Kept kept, const std::string& id = {});

// What opening a kept entry gave: the judge's state and, when it is usable and there, the open handle
// (a file for reading, or for appending with `write`; a folder as a directory). A usable entry that is
// not there gives no handle (`fd` invalid) unless `write` made it.
struct OpenedEntry {
  EntryState state;
  fs::Fd fd;
};

// The one way to open an entry the program keeps in the workspace: judged first (as the list, the
// status and a run judge it), then opened beneath the workspace without following a link, without
// blocking, and only as the plain file or folder the judge let pass. An entry the judge refuses, or one
// swapped meanwhile, gives its problem with its place and way out, never a handle.
OpenedEntry open_entry(const WorkspaceLook& look, Kept kept, const std::string& id, bool write);
// The same with a look of its own at `workspace`.
OpenedEntry open_entry(const std::filesystem::path& workspace, Kept kept, const std::string& id, bool write);

// The writers of kept files go through these, never around them: each judges the entry first as
// judge_entry does (the list and the status say the same of it), refuses with that problem (its place
// and way out in the text) what it calls unusable, and then acts beneath the look's descriptors only,
// making missing folders below the hidden folder but never the workspace itself: one gone from its
// place is said (workspace_gone_text) and nothing is made at its path.
//
// Replaces the kept file `kept` (a session's file, its title, the memory, USER.md) whole with `bytes`:
// written beside it under a temporary name and renamed over it, only when nothing lies at its name or
// the plain file with one name the judge let pass. A session's file is judged by what lies at its name
// (a run saves it after every step; its text is the list's and the run's to judge).
Status replace_entry(const WorkspaceLook& look, Kept kept, const std::string& id, std::string_view bytes,
                     int mode = 0600);
// Sets or clears a session's mark (Kept::SessionPin, Kept::SessionArchive): a plain file at its name is
// the mark. Anything else there (a link, a FIFO, a socket, a folder) is refused as the list says it,
// never taken for the mark nor removed.
Status mark_entry(const WorkspaceLook& look, Kept kept, const std::string& id, bool on);
// Takes away the session's entry `kept` for its delete: a plain file of the user's own with one name
// goes; anything else at its name (a link, a FIFO, a socket, a folder, a second name of a file, another
// user's file) is moved into the trash as
// it lies, itself and never what it leads to, so that nothing the program did not make is ever deleted.
// With `keep`, even a plain file goes to the trash (a damaged session file the list said goes there).
Status remove_entry(const WorkspaceLook& look, Kept kept, const std::string& id, bool keep = false);

// The judge's readers for a door that holds a path below the workspace's hidden folder (the memory,
// USER.md, a session's log, a skill's file): opened beneath the workspace without a link at any part,
// only as a plain file with one name, without blocking on a FIFO or a device, and only for reading
// (writers go through replace_entry, mark_entry and remove_entry). Fail with the hidden-folder text
// (hidden_folder_error); `err` (when given) gets the errno, ENOENT for nothing at the name.
Result<std::string> read_kept(const std::filesystem::path& root, const std::filesystem::path& path,
                              int* err = nullptr);
Result<fs::Fd> open_kept_for_reading(const std::filesystem::path& root, const std::filesystem::path& path,
                                     int* err = nullptr);

// What a door does in a folder below the workspace's hidden folder that it takes from the judge.
enum class FolderUse {
  kRead,   // looks at and reads what lies there; a missing folder fails with ENOENT
  kWrite,  // makes, changes or removes entries there; a missing folder fails with ENOENT
  kMake,   // the same, and makes the folder (with those on the way below the hidden folder) when missing
};

// The one way for a door to open a folder below the workspace's hidden folder (`folder`, "" or
// root/.kestrune for the hidden folder itself), the workspace `root` being the one the program was
// configured with. Reached as every entry there is: the workspace as configured and never made (one
// gone from its place is said, workspace_gone_text), from there no link at any part and never leaving
// the hidden folder; a folder of the program's own closed to its owner gets the owner's rights back.
// Where the folder is, or lies in, a kept folder (the sessions folder, a session's out, the trash, the
// skills folder: kept_at), a writer (kWrite, kMake) is first judged as the status judges that entry,
// and a kept folder the judge calls unusable gives its problem (the same text, place and way out),
// never a handle; a reader gets the handle when the folder opens safely, else that same problem. The
// program's other work folders (the temp-file journal, a run's folders, the caches) are opened so
// alone. Fails with the hidden-folder text (hidden_folder_error) or the judge's; `err` (when given)
// gets the errno, ENOENT for a folder that is simply missing, the cause of the refusal for a judged one.
Result<fs::Fd> open_kept_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                                FolderUse use, int* err = nullptr);
// The same for a caller that tests the errno: an invalid Fd with errno set on failure.
fs::Fd kept_folder_fd(const std::filesystem::path& root, const std::filesystem::path& folder, FolderUse use);

// Fails with the hidden-folder text (the judge's, for a kept folder) unless the program can make
// entries in `folder` (taken as open_kept_folder gives it to a writer, made when missing with `create`;
// without it a missing folder passes): a folder of another user's may open and still take nothing
// (one run with sudo leaves root's 0755), and whatever is then fetched or written for it would fail
// with the bare system text. Hands out no handle.
Status require_hidden_folder_writable(const std::filesystem::path& root, const std::filesystem::path& folder,
                                      bool create);

// Judges an entry the program keeps outside a workspace (the global memory's folder and file, the
// configuration folder and file, a skills folder the settings name) at `path`, in the words the memory
// dialog, the skills set-up and the status use for it, with the place at fault and the command as the
// texts' own makers hand them on (never read back out of the text):
// another user's, closed, no plain file or no folder in its place, a link that leads in a circle or
// nowhere (nothing is written through it), a configuration that did not parse. A missing entry is usable:
// the program makes it when it first saves.
EntryState judge_place(Kept kept, const std::filesystem::path& path);

// The first entry of session `id` in trouble, as a run of it would meet them: the sessions folder,
// the session's file, its log, its prepared files; then its title, pin and archive mark, which the
// list shows. A usable state when all of them are.
EntryState judge_session(const WorkspaceLook& look, const std::string& id);
EntryState judge_session(const std::filesystem::path& workspace, const std::string& id);

// Whether the judge reads the text of a `kept` entry as UTF-8 (the title, the session's file, the memory,
// USER.md): only for those is a file whose bytes are not UTF-8 in trouble, and its way out takes it.
bool judged_as_text(Kept kept);

// Which kept entry `below` (a path below the hidden folder, as below_hidden_folder gives it) names,
// with the session id for a session's entry; none for any other place.
std::optional<std::pair<Kept, std::string>> kept_at(const std::filesystem::path& below);

}  // namespace kestrune::session
