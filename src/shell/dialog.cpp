/*
 * Shows native file and folder pickers on the main thread for callers on other threads, and takes
 * test-queued answers first. pick_path first checks the PickQueue state, then posts show_picker to
 * the main thread and polls a future until it is ready or the main loop stops. show_picker hands a
 * heap HeldWait to the response signal. Both the response handler and the connection's destroy
 * notify call answer, and PickWait's atomic flag lets only the first one set the promise.
 * install_pick_test_hook fills the queue from request bodies, converting paths the same way real
 * picks are converted.
 */
#include "shell/dialog.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "platform/fs.hpp"
#include "shell/app.hpp"

namespace kestrune::shell {
namespace {

// Answers queued by the tests, one queue per kind of picker.
struct PickQueue {
  std::mutex mutex;
  std::deque<std::optional<std::string>> folder;
  std::deque<std::optional<std::string>> file;

  // Any kind other than Folder uses the file queue.
  std::deque<std::optional<std::string>>& of(PickKind kind) {
    return kind == PickKind::Folder ? folder : file;
  }
};

// One picker's answer, given once: by the dialog's response, or as none when the dialog goes away
// without one.
struct PickWait {
  std::promise<std::optional<std::string>> promise;
  std::atomic<bool> answered{false};

  void answer(std::optional<std::string> value) {
    // The first answer wins. A later one, such as the none from the destroy notify after a real
    // response, is dropped, so set_value is never reached twice.
    if (!answered.exchange(true)) promise.set_value(std::move(value));
  }
};

using HeldWait = std::shared_ptr<PickWait>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::optional<std::string> answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A choice that names no local file (a remote location) answers none.
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (char* path = g_file_get_path(file)) {
        answer = picked_path_text(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  (*static_cast<HeldWait*>(data))->answer(std::move(answer));
  // Drops the reference the dialog was created with in show_picker.
  g_object_unref(dialog);
}

// Main thread.
void show_picker(PickKind kind, HeldWait wait) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, nullptr,
      kind == PickKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  // With no dialog the wait is answered with none at once, so the waiting thread does not hang.
  if (!dialog) return wait->answer(std::nullopt);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // This HeldWait copy keeps the PickWait alive for as long as the connection. Its destroy notify
  // answers none for a dialog that goes away without a response, then frees the copy.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new HeldWait(std::move(wait)),
      [](gpointer data, GClosure*) {
        auto* held = static_cast<HeldWait*>(data);
        (*held)->answer(std::nullopt);
        delete held;
      },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::string picked_path_text(std::string_view path_bytes) {
  return fs::lossy_utf8(path_bytes);
}

Result<std::optional<std::string>> pick_path(App& app, PickKind kind) {
  // The queue is checked before the display, so tests without a screen still get their answers.
  if (app.has_state<PickQueue>()) {
    auto& queue = app.state<PickQueue>();
    std::lock_guard lock(queue.mutex);
    auto& answers = queue.of(kind);
    if (!answers.empty()) {
      auto answer = std::move(answers.front());
      answers.pop_front();
      return answer;
    }
  }
  if (!app.native()) return fail(kNoScreenForPicker);
  // The dialog is the main thread's; waiting there for it would stop the very loop that runs it.
  if (app.is_main_thread()) return std::optional<std::string>();

  // The wait is shared because the posted closure and the dialog may outlive this caller when it
  // gives up early.
  auto wait = std::make_shared<PickWait>();
  auto answer = wait->promise.get_future();
  app.post_to_main_thread([wait, kind] { show_picker(kind, wait); });
  // Polling every 200 ms notices a stopped loop: if the loop ends while the dialog is open, this
  // returns none within about 200 ms.
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!app.loop_running()) return std::optional<std::string>();
  }
  return answer.get();
}

void install_pick_test_hook(App& app) {
  auto queue = std::make_shared<PickQueue>();
  app.manage(queue);
  app.bridge().add_test_hook("pick", [queue](const json::Json& body) -> Result<json::Json> {
    const char* usage = "expected {\"kind\": \"folder\" | \"file\", \"path\": TEXT | null}";
    if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string() || !body.contains("path")) {
      return fail(usage);
    }
    const std::string kind = body["kind"].get<std::string>();
    if (kind != "folder" && kind != "file") return fail(usage);
    const json::Json& path = body["path"];
    if (!path.is_null() && !path.is_string()) return fail(usage);
    std::optional<std::string> answer;
    // Queued paths go through the same conversion as real picks. A JSON null queues a cancel.
    if (path.is_string()) answer = picked_path_text(path.get<std::string>());
    std::lock_guard lock(queue->mutex);
    queue->of(kind == "folder" ? PickKind::Folder : PickKind::File).push_back(std::move(answer));
    return json::Json(nullptr);
  });
}

}  // namespace kestrune::shell
