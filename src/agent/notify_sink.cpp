/*
 * Delivers every run event to the page as an "agent" frame. For a permission question or a
 * finished run, it also posts a desktop notification decision to the main thread.
 * notify_framed_agent_event is the common path: it emits the frame first, then needs a workspace,
 * a notification text and a valid session id before posting notification_closure. That closure
 * shows the toast unless user_sees_session finds the main window on that session. Exceptions from
 * emitting, posting or the window check are caught and dropped.
 */
#include "agent/notify_sink.hpp"

#include <exception>

#include "session/session.hpp"
#include "shell/app.hpp"
#include "shell/notify.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"

namespace kestrune::agent {

std::optional<std::string> notification_text(const json::Json& event) {
  if (!event.is_object() || !event.contains("kind") || !event["kind"].is_string()) return std::nullopt;
  const std::string kind = event["kind"];
  if (kind == "permission_ask") return "Агент ждёт вашего разрешения.";
  if (kind != "run_end") return std::nullopt;
  std::string reason =
      event.contains("reason") && event["reason"].is_string() ? event["reason"].get<std::string>() : "";
  if (reason == "done") {
    // Only a non-empty auto_accept_error string makes the done message partial; an empty one gives
    // the plain finished text.
    bool partial = event.contains("auto_accept_error") && event["auto_accept_error"].is_string() &&
                   !event["auto_accept_error"].get<std::string>().empty();
    return partial ? "Задача завершилась. Часть файлов требует проверки." : "Задача завершена.";
  }
  if (reason == "error") return "Задача завершилась с ошибкой.";
  if (reason == "empty" || reason == "length" || reason == "max_steps")
    return "Агент остановился до завершения задачи.";
  // A missing, non-string or unlisted reason reads as no notification.
  return std::nullopt;
}

bool user_sees_session(const std::optional<shell::WindowState>& window,
                       const std::function<std::string()>& current_session, const std::string& session_id) {
  // The chain returns before current_session is called, so the session state is asked only for a
  // visible, focused window.
  if (!window || !window->visible || !window->focused) return false;
  return current_session() == session_id;
}

void notification_closure(shell::App& app, const std::string& session_id,
                          const std::filesystem::path& workspace, const std::string& text) {
  // Any failure to learn what the user sees counts as "not looking": the toast is shown.
  try {
    auto current = [&app] {
      return app.state<state::AppState>().session.with([](session::Session& s) { return s.id; });
    };
    if (user_sees_session(shell::main_window(app), current, session_id)) return;
  } catch (const std::exception&) {
  }
  shell::show_toast(app, shell::ToastRequest{session_id, workspace, text});
}

void notify_agent_event(const RunEventSink& sink, const json::Json& event) {
  notify_framed_agent_event(sink, event, shell::EventHub::frame(kAgentEventName, json::dump(event)));
}

void notify_framed_agent_event(const RunEventSink& sink, const json::Json& event, std::string frame) {
  if (!sink.app) return;
  try {
    sink.app->events().emit_frame(std::move(frame));
  } catch (const std::exception&) {
  }
  // The frame has already gone out; only the notification needs a workspace.
  if (!sink.workspace) return;
  auto text = notification_text(event);
  if (!text) return;
  if (!event.contains("session") || !event["session"].is_string()) return;
  std::string session_id = event["session"];
  if (!session::valid_session_id(session_id)) return;
  shell::App* app = sink.app;
  try {
    // Session id, workspace and text are copied in, since the closure runs later on the main
    // thread.
    app->post_to_main_thread([app, session_id, workspace = *sink.workspace, text = *text] {
      notification_closure(*app, session_id, workspace, text);
    });
  } catch (const std::exception&) {
  }
}

session::EventSink make_event_sink(RunEventSink sink) {
  return [sink = std::move(sink)](const json::Json& event, std::string& frame) {
    notify_framed_agent_event(sink, event, std::move(frame));
  };
}

}  // namespace kestrune::agent
