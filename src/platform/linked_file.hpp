#pragma once
// The file a writer replaces when a link the user made stands at a name the program keeps outside a
// workspace (config.json linked into the user's dotfiles by a dotfiles manager, the global MEMORY.md
// linked into a notes folder). The program reads through such a link, so every writer writes through it
// too: the new text goes into a temporary file beside the file the link leads to and is renamed over
// that file, and the link stays a link. Every writer of such a file asks here, so that the settings save,
// the set-up's finish, the memory dialog and the model's memory tool never disagree about one entry.
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace kestrune::fs {

struct WriteTarget {
  std::filesystem::path file;  // the file replaced: the name itself, or where its links lead
  bool linked = false;         // reached through a link at the name
};

// Where a write to `path` lands: `path` itself when no link stands there (nothing is looked at beyond
// that), else the entry its links finally lead to, each relative link read from its own folder. A link
// whose end cannot take the write is refused, with the link, where it leads, why and what to do, and
// with the words that nothing was replaced: it leads round in a circle or nowhere, or to something that
// is no plain file; the folder it leads into is closed to the user, another user's, or on a disk open
// only for reading; the file there is another user's or open only for reading.
Result<WriteTarget> write_target(const std::filesystem::path& path);

}  // namespace kestrune::fs
