#pragma once
// The run's event sink: every event of a run reaches the page as "agent", and the ones the user
// should not miss (a permission question, the end of a run) raise a desktop notification unless the
// user is already looking at that session.
#include <filesystem>
#include <optional>
#include <string>

#include <functional>

#include "platform/json.hpp"
#include "session/event_log.hpp"
#include "shell/window.hpp"

namespace kestrune::shell {
class App;
}

namespace kestrune::agent {

// The name under which a run's events reach the page.
inline constexpr const char* kAgentEventName = "agent";

struct RunEventSink {
  shell::App* app = nullptr;
  // The workspace folder when it existed as the run thread started; without it nothing is notified.
  std::optional<std::filesystem::path> workspace;
};

// The notification a finished event asks for, or none.
std::optional<std::string> notification_text(const json::Json& event);

// Emits "agent" and, when there is a text for the event, posts the notification decision to the
// main thread. Nothing it meets is reported back.
void notify_agent_event(const RunEventSink& sink, const json::Json& event);
// The same with the event already written as its frame for the page (shell::EventHub::frame_head of
// kAgentEventName, the JSON text, "\n\n"), which is queued as it is.
void notify_framed_agent_event(const RunEventSink& sink, const json::Json& event, std::string frame);

// Whether the user already looks at the session: the main window is visible and focused and its
// current session (asked only then) is `session_id`. No window means nobody is looking.
bool user_sees_session(const std::optional<shell::WindowState>& window,
                       const std::function<std::string()>& current_session, const std::string& session_id);

// On the main thread: nothing when the main window is visible and focused on that session; the toast
// otherwise.
void notification_closure(shell::App& app, const std::string& session_id,
                          const std::filesystem::path& workspace, const std::string& text);

// The writer's sink for one run: it takes the events framed, so the writer is given the frame head
// of kAgentEventName.
session::EventSink make_event_sink(RunEventSink sink);

}  // namespace kestrune::agent
