#pragma once
// The python tool: runs the agent's script (temporary code, or a script of the workspace's scripts/
// library) in the sandbox's out folder, so whatever it writes with a relative path waits for the
// user's review, and answers with its exit, the files it wrote and its two outputs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::python {

json::Json python_schema();
Result<std::string> python_execute(const ToolContext& context, const ToolArgs& args);

// The time limit in seconds that a call's `timeout` argument gives: 120 when absent or unreadable,
// otherwise brought into 5..600.
std::uint64_t python_timeout_seconds(const json::Json& args);

// The connected folders as one compact JSON object, id to path, keys in byte order.
std::string projects_json(const std::vector<config::ProjectFolder>& projects);

// One entry a sweep names: keyed (in SweepReport's maps) by its raw path below the sandbox root
// ("out/env/lib64", "run/x"), the answer names it by `place`, a raw path relative to the workspace:
// for what went into the trash, where it lies there now (".kestrune/trash/<name>"), which no tool path
// of the model's takes for a file of the user's; for what stayed, its path below the sandbox root. The
// answer writes each place as fs::shown_list does, `note` (the kind, or why it stayed) in brackets.
struct SweptEntry {
  std::string place;
  std::string note;
};
using SweptEntries = std::map<std::string, SweptEntry>;

// What the sweeps of one call found below the sandbox that no review can take.
struct SweepReport {
  SweptEntries links;         // links, moved into the trash (the link itself)
  SweptEntries second_names;  // plain files with a second hard link, moved into the trash
  SweptEntries others;        // anything else of the run folder, moved into the trash
  SweptEntries kept;          // FIFOs, sockets, devices, closed folders of out: left for the review
  SweptEntries failed;        // what should have gone but could not, with the reason
  std::size_t moves = 0;      // moves into the trash so far, bounded per sweep
};

// The lines that tell the model (and the user reading the call) what the sweeps cleared or left; ""
// when nothing was found.
std::string sweep_text(const SweepReport& report);

// Walks `folder`, a folder of the sandbox in the hidden folder of the workspace `root`, whose raw path
// below the sandbox root is `shown` ("out", "run", "out/@projects/<id>"), and gives every regular file below it by its raw
// path relative to `folder` with "/" separators, with its last-modified time. The folder is reached from the
// workspace and walked without following a link, and nothing but folders is opened. On the way, every
// link and every file with a second hard link is moved into the workspace's trash (the entry itself,
// renamed relative to its folder's descriptor, never followed): neither is content a review can take.
// A FIFO, socket or device, or a folder that cannot be opened, is moved too with `clear_odd` (the
// run folder, which no review lists) and otherwise left and noted as kept (the review lists it, and
// rejecting it clears it). Fails only when `folder` itself cannot be opened.
using FileSnapshot = std::map<std::string, std::filesystem::file_time_type>;
Result<FileSnapshot> sweep_sandbox(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   const std::string& shown, bool clear_odd, SweepReport& report);

// Makes the sandbox folder `folder` (out or run, directly in the sandbox root) when missing; whatever
// stands at its place that is no folder (a link, a file, a FIFO) is moved into the trash first and
// noted. Fails with the hidden-folder text for a link or non-folder above the sandbox root, or when
// the entry cannot be moved.
Status ensure_sandbox_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                             SweepReport& report);

// The raw paths of `after` that are new or have another time than in `before`, in their byte order.
// Deleted files are not named.
std::vector<std::string> changed_files(const FileSnapshot& before, const FileSnapshot& after);

}  // namespace kestrune::tools::python
