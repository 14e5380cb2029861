#pragma once
// The page's own folder browser, standing in for the native picker where none can be shown (no
// display, or a browser on another screen): it lists what the picker would let the user walk through
// and choose, one folder at a time. Only names and kinds travel; no file is ever opened or read.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::shell {

struct BrowseRequest {
  // An absolute path, "~" or "~/…"; empty means the home folder.
  std::string path;
  // Files are listed too (the interpreter's file picker); otherwise folders only.
  bool files = false;
  // Names that start with "." are listed too.
  bool hidden = false;
};

struct BrowseEntry {
  std::string name;
  bool folder = false;
};

struct BrowseListing {
  // The folder listed, or the file named when `file` is set: absolute, without "." and ".." parts.
  std::string path;
  // The folder above, or none at "/".
  std::optional<std::string> parent;
  // The request named a file and files were asked for: nothing was listed, the file can be chosen.
  bool file = false;
  // Folders first, then files, each sorted as a file manager sorts names; at most kBrowseLimit.
  std::vector<BrowseEntry> entries;
  // How many more entries the folder holds beyond those listed.
  std::size_t more = 0;
  // The user's home folder, as the browser starts from it: the page warns before it is chosen whole.
  std::string home;
};

// A folder with a hundred thousand children stays usable: the page shows the first ones and the user
// types a path for the rest.
inline constexpr std::size_t kBrowseLimit = 2000;

// The longest name Linux file systems take (NAME_MAX).
inline constexpr std::size_t kMaxFolderNameBytes = 255;

// Lists one folder. Fails with a Russian sentence the page shows as it stands: a relative path, a
// path that does not exist, a file where a folder was asked for, a folder that cannot be read.
Result<BrowseListing> browse_folder(const BrowseRequest& request, const std::string& home);

json::Json browse_listing_value(const BrowseListing& listing);

// A folder name the file system takes: not blank, not "." or "..", no "/", no NUL or other control
// character, valid UTF-8, at most 255 bytes. Fails with a Russian sentence.
Status check_folder_name(std::string_view name);

// Makes the folder `name` inside `parent` (a path as browse_folder takes it) and gives the new
// folder's absolute path. An existing entry of that name is never touched: it fails with a sentence
// that names it, as do a missing or unwritable parent.
Result<std::string> make_folder(const std::string& parent, std::string_view name, const std::string& home);

// What making a typed path takes: the deepest folder of it that is there, and the names below it
// that are not, outermost first.
struct FolderPlan {
  std::string parent;
  std::vector<std::string> names;
};

// Looks at `path` (as browse_folder takes it) without changing anything. Refuses, with a Russian
// sentence naming the spot, a file or a link (other than one to a folder) where a folder would have
// to be, a missing name the file system would not take, a folder it may not look into, and a path
// too long to use. A path that is there gives no names.
Result<FolderPlan> plan_folders(const std::string& path, const std::string& home);

json::Json folder_plan_value(const FolderPlan& plan);

// Makes every missing folder of `path`, one level at a time inside the level above, each opened
// without following a link that may have taken its place meanwhile, and gives the path made. Nothing
// there is ever replaced; when a level cannot be made, the levels made before it are taken away
// again (only while they are still empty), so a refusal leaves the disk as it was.
Result<std::string> make_folders(const std::string& path, const std::string& home);

}  // namespace kestrune::shell
