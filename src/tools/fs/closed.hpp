#pragma once
// What the file tools say of an entry the user may not open or change: a folder or file of another
// user's (one run of the program with sudo leaves root's), or one of the user's own whose rights they
// took away. The system's "Permission denied" names neither the entry nor what to do; and a folder
// that cannot be searched looks, to a lookup, like one that holds nothing, so a file in it would be
// called missing. Here the tools find the very entry that stops them and say whose it is and the
// command that gives it back.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/workspace_context.hpp"

namespace kestrune::tools::fs {

namespace stdfs = std::filesystem;

struct Closed {
  stdfs::path abs;    // the entry as it lies below its base folder
  std::string shown;  // its tool path as the tools show it ("." for the workspace itself)
  bool folder = false;
  unsigned owner = 0;
  unsigned mode = 0;  // its permission bits
  // Not a folder where the way needs one (a file, a FIFO, a device): no rights would let the tools
  // pass it, so it is said as what it is, with no advice on rights.
  bool not_folder = false;
  unsigned type = 0;  // its type bits (S_IFMT) when not_folder
};

// What an entry of the type bits `type` (S_IFMT) is, in words: "файл", "канал (FIFO)", "сокет", …
std::string_view kind_words(unsigned type);

// Whether `err` is the system's refusal of access (EACCES, EPERM).
bool is_denied(int err);

// The first entry on the way to the tool path `rel` (its base folder included) that the user may not
// pass, and with `last_mode` (R_OK, W_OK, X_OK as for access) the entry at `rel` itself when they may
// not use it so; an entry on the way that is no folder (or the last when `last_mode` asks to search
// it) is given as not_folder. None when nothing on the way is closed: the entry is missing, or stopped for
// another reason (the caller says its own text then).
std::optional<Closed> find_closed(const session::WorkspaceContext& context, std::string_view rel,
                                  int last_mode);

// The same for an entry at an absolute place the caller reached (`abs`, shown as `shown`).
std::optional<Closed> closed_entry(const stdfs::path& abs, std::string shown, int mode);

// Whose the entry is and what gives it back: "папка «a/b» принадлежит другому пользователю (root) — так
// бывает, если программу однажды запустили через sudo. Верните её себе командой в терминале: sudo find
// '/home/ira/work/a/b' … -exec chown -h "$USER" {} + …", or for the user's own entry "папка «a/b» закрыта для вас (права 000).
// Откройте её командой в терминале: chmod u+rwx '/home/ira/work/a/b'". When the entry is `target` itself
// (what the refusal already names), it is not named twice: "она принадлежит …". An entry on the way that
// is no folder: "«notes» — файл, а не папка".
std::string closed_words(const Closed& closed, std::string_view target = {});

// What will keep a prepared copy of the tool path `rel` from its place when it is accepted: the folder
// it goes into (or the deepest one of the way that exists) when the user may not change it, or the
// file there when another user's that the program may not read (it is then not replaced). None when
// nothing on the way is closed.
std::optional<Closed> closed_for_acceptance(const session::WorkspaceContext& context, std::string_view rel);
// The line that write and edit add to their answer for it ("\nПри приёмке файл не сможет лечь на место:
// …"), empty when nothing is closed.
std::string acceptance_note(const session::WorkspaceContext& context, std::string_view rel);

}  // namespace kestrune::tools::fs
