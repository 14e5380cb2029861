#pragma once
// The native file and folder pickers (GtkFileChooserNative: the desktop portal when there is one).
// A picker gets no settings of its own: no title, no filter, no starting folder, no proposed name, no
// owner window. It runs on the main thread while the asking thread waits for its answer.
//
// With --test-hooks, POST /__test/pick queues answers ({"kind":"folder"|"file","path":TEXT|null});
// a queued answer of the right kind is taken before any dialog is shown.
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::shell {

class App;

enum class PickKind { Folder, File };

// The answer when there is no display to show a picker on (and no queued answer).
inline constexpr const char* kNoScreenForPicker = "Нет экрана для окна выбора";

// Shows a picker and blocks the calling thread until it answers: the chosen path as text, or none
// when it was cancelled, closed, gave no local path, or the main loop ended meanwhile. Fails only with
// kNoScreenForPicker. Never call it on the main thread.
Result<std::optional<std::string>> pick_path(App& app, PickKind kind);

// The text of a picked path: bytes that are not UTF-8 become U+FFFD, everything else is kept exactly.
std::string picked_path_text(std::string_view path_bytes);

// With --test-hooks: registers POST /__test/pick. Before the bridge starts.
void install_pick_test_hook(App& app);

}  // namespace kestrune::shell
