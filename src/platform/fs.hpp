#pragma once
// File-system helpers whose failures carry the system's description of the error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::fs {

namespace stdfs = std::filesystem;

// "No such file or directory (os error 2)": the form in which an OS failure reaches the user.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// The places the program writes to, as the user knows them: a write that fails for want of room names
// the one it was writing into, so that the user knows which disk to free.
enum class Place {
  kWorkspace,  // the workspace (its hidden folder, sandboxes and trash lie on the same disk)
  kProject,    // a connected project folder
  kConfig,     // the program's configuration folder
  kMemory,     // the folder of the global memory
  kData,       // the program's data folder (the built-in Python, downloaded updates)
};
struct WritePlace {
  Place place;
  stdfs::path folder;  // as the user chose or sees it
};

// Whether `err` means that the disk has no room for a write: no space left (ENOSPC) or the user's
// quota used up (EDQUOT).
bool is_no_room(int err);

// The text of a write into `place` that failed with `err`. For want of room it is the system's text,
// where the program was writing and what the user can do, e.g. "На диске нет места (os error 28): не
// удалось записать в рабочую папку «/home/ira/work». Освободите место на этом диске и повторите.";
// for any other error, os_error_text's.
std::string write_error_text(int err, const WritePlace& place);

// A failure text made below a caller that knows the place (most writes report os_error_text where
// only a folder descriptor is at hand): the system's text for want of room in it gets the place and
// what to do, as write_error_text says it; anything else in `text` stays, and so does a text that
// already names its place.
std::string with_place(std::string text, const WritePlace& place);
template <class T>
Result<T> with_place(Result<T> result, const WritePlace& place) {
  if (!result) return fail(with_place(std::move(result).error(), place));
  return result;
}

// The whole content of a regular file. Opened without blocking, so a pipe or a device planted at
// `path` fails at once instead of hanging the caller; a folder fails as reading one does.
Result<std::string> read_file(const stdfs::path& path);

// Writes all of `bytes` to `fd`, retrying short writes and interrupts; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// Writes `bytes` to a temporary file in the same folder, flushes it and renames it over `path`,
// so readers see the old content or the new one, never a half-written file. The temporary file is
// removed on every failure.
Status write_file_atomic(const stdfs::path& path, std::string_view bytes, int mode = 0600);

// Every temporary file the program writes beside a file it is about to replace is named
// ".kestrune-tmp-" and 16 lowercase hexadecimal digits, and only that name counts as one: listings
// leave such files out and the start-up sweep removes stale ones, so a user's own file that merely
// looks alike is never hidden or deleted.
std::string temp_file_name();
bool is_temp_file_name(std::string_view name);

// A memory file is replaced through a copy beside it named ".kestrune-memory-", 16 lowercase
// hexadecimal digits and ".tmp"; only that name counts as one. A save cut short (the program killed)
// leaves it, and the start-up sweep removes it where the program keeps memory of its own.
std::string memory_temp_name(std::uint64_t n);
bool is_memory_temp_name(std::string_view name);

// Where a sweep of temporary files looks: in the folders below the swept one too, or not; whether a
// folder of a temporary name is one (a whole skill being installed is), or left alone; and which
// other names count as temporary there besides is_temp_file_name's.
struct SweepReach {
  bool below = true;
  bool folders = false;
  bool (*also)(std::string_view name) = nullptr;
};
// Removes the temporary files (is_temp_file_name, or `reach.also`) below `folder` last modified before
// `before` that no process holds (temp_lock.hpp), without following links; a file written since then may
// still be in use. Gives how many went.
std::size_t remove_stale_temp_files(const stdfs::path& folder, std::chrono::system_clock::time_point before,
                                    SweepReach reach = {});

// Creates a folder and its missing parents; folders created here get `mode`.
Status create_dirs(const stdfs::path& path, int mode = 0755);

// Text of a path for the user: bad UTF-8 bytes become U+FFFD. Only for a text that is purely
// informative; a name that the user or the model could send back, or that names one entry among
// others, is shown_name's.
std::string display(const stdfs::path& path);
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);
// The one form in which a raw name (or names joined by "/", or an absolute path) is shown to the
// model and the user, and which raw_of_shown reads back to the same bytes, so that a name shown leads
// to exactly its entry and two different names never share a text:
// - valid UTF-8 is itself, except that a backslash is \\;
// - each byte that is no part of valid UTF-8 is \xHH (two upper-case hex digits);
// - each control character (U+0000-001F, U+007F, U+0080-009F) is \xHH for each of its bytes;
// - Unicode white space at the start or end of each name is \xHH for each of its bytes (a text's ends
//   are trimmed by the path rules, and names that differ only there must look different);
// - the combining marks of the generic combining blocks (U+0300-036F, U+1AB0-1AFF, U+1DC0-1DFF,
//   U+20D0-20FF, U+FE20-FE2F) and the conjoining Hangul jamo (U+1100-11FF) are \xHH for each of their
//   bytes, so a name in one normal form never looks like its twin in the other.
std::string shown_name(std::string_view raw);
// The raw bytes a shown text stands for: \\ is a backslash, \xHH (hex digits of either case) the byte
// HH, and any other backslash "/" (a path typed the Windows way). A NUL byte, raw or as \x00, is
// refused (no name holds one, and the system would end the path there): `refusal`, the text as given
// (its NUL and other control bytes as \xHH) and why.
Result<std::string> raw_of_shown(std::string_view text, std::string_view refusal = "недопустимый путь: ");

// Several raw names (or paths) as one list in the one name form, joined by ", ": each as shown_name
// gives it, with every comma as \x2C, so that no name's text reads as two names (a file named
// "x, y.txt" beside x and y.txt) and each item still leads back to its entry through raw_of_shown.
// Every list of names the model or the user reads is made here.
std::string shown_list(const std::vector<std::string>& raw_names);

// A text from outside (not a name) as a refusal quotes it: as given, with a NUL, any other control
// byte and any byte that is no part of valid UTF-8 as \xHH, so nothing invisible reaches the page.
std::string typed_text(std::string_view text);

// A text that is to become a path ends, for the system, at its first NUL byte: "..\0" would be read as
// "..", "memory.md\0x" as "memory.md", whatever was checked on the whole text. Every text from outside
// (the model's tools, the page's commands, the configuration) that names a file or folder is therefore
// refused whole when it holds one, at its door and again in the path rules, never cut at the NUL.
bool has_nul(std::string_view text);
// Refuses `text` when it holds a NUL byte: `refusal` (such as "недопустимый путь: "), the text as
// given with its control bytes as \xHH, and why.
Status refuse_nul(std::string_view text, std::string_view refusal);

// "файл «NAME» не в кодировке UTF-8": how every refusal of a file whose bytes are not UTF-8 text
// begins (NAME as display shows it); the caller goes on with what the reader can do about it.
std::string not_utf8_text(const stdfs::path& name);

// The account name of `uid`, else "uid N".
std::string owner_name(unsigned uid);
// `text` in single quotes for a POSIX shell, a quote inside written as '\''.
std::string shell_quoted(const std::string& text);
// What every text about an entry of another user's says of its owner: for root's, how it got there
// ("принадлежит другому пользователю (root) — так бывает, если программу однажды запустили через
// sudo"); for an ordinary user's, only whose it is.
std::string foreign_owner_words(unsigned uid);
// Whether `path` is another ordinary user's (not root's, not the user's own): such an entry is that
// user's data, and no command here takes it over.
bool taken_back_by_owner_only(const stdfs::path& path);
// The command that gives root's `path` and root's entries below it back to the user, as typed in a
// terminal: a `sudo find 'PATH' … -uid 0 … -exec chown -h "$USER" {} +` (the uid's number for a user
// without a name) that takes root's folders and root's files with one name only, never enters another
// ordinary user's folder nor follows a link, names the files it leaves for having another name, and
// gives the owner's bits back to the same entries where the top's are missing (root's folder of 0600 or
// 0644, a file without r or w). "" for another ordinary user's entry (taken_back_by_owner_only).
std::string give_back_command(const stdfs::path& path);
// The sentence that tells the user how to get `path` back, without its final stop: "Верните её себе
// командой в терминале: COMMAND" (his: "его", `feminine` false), or, for another ordinary user's
// entry, that it is that user's data and the owner is to be asked, or what is needed copied.
std::string give_back_words(const stdfs::path& path, bool feminine);

}  // namespace kestrune::fs
