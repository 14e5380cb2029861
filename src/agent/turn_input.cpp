#include "agent/turn_input.hpp"

#include <utility>

#include "agent/run.hpp"
#include "agent/session_save.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace kestrune::agent {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

json::Json user_message(std::string content) {
  return json::Json{{"role", "user"}, {"content", std::move(content)}};
}

}  // namespace

std::string neutralize_markers(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"[СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ", "(СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ"},
      {"[/СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ", "(/СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ"},
      {"\n\nПриложенные файлы", "\nПриложенные файлы"},
      {"<kestrune_context_summary>", "‹kestrune_context_summary>"},
      {"</kestrune_context_summary>", "‹/kestrune_context_summary>"},
  };
  std::string out(text);
  // Repeated until nothing changes: collapsing "\n\n\n..." can bring a new pair of line breaks
  // in front of the note.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [from, to] : kMarkers) {
      if (out.find(from) == std::string::npos) continue;
      replace_all(out, from, to);
      changed = true;
    }
  }
  return out;
}

std::string message_content(std::string_view text, const std::vector<std::string>& attachments) {
  std::string out = neutralize_markers(text);
  if (attachments.empty()) return out;
  out += ATTACHMENTS_NOTE;
  // Each attachment is a path as the path rules read it (its ends trimmed, read back to its bytes), and
  // the list is written in the one form of a list of names: a comma in a name is \x2C and a line feed
  // \x0A, which the tools read back as themselves, so "x, y.txt" is one attachment, never x and y.txt,
  // and no name starts a line of its own.
  std::vector<std::string> raws;
  raws.reserve(attachments.size());
  for (const auto& attachment : attachments) {
    const std::string trimmed = text::trim(attachment);
    auto raw = fs::raw_of_shown(trimmed);
    raws.push_back(raw ? std::move(*raw) : trimmed);
  }
  out += neutralize_markers(fs::shown_list(raws));
  return out;
}

std::string during_work_content(std::string_view text, const std::vector<std::string>& attachments) {
  return std::string(MESSAGE_DURING_WORK_OPEN) + "\n" + message_content(text, attachments) + "\n" +
         MESSAGE_DURING_WORK_CLOSE;
}

Status append_turn_input(EventContext& events, session::Session& session,
                         const std::filesystem::path& workspace_root, const std::string& text,
                         const std::vector<std::string>& attachments) {
  session.messages.push_back(user_message(message_content(text, attachments)));
  if (auto saved = save_run_session(session, workspace_root); !saved) {
    // Neither saved nor shown: the message must not come back with the session copy either.
    session.messages.pop_back();
    return saved;
  }
  events.input_stored = true;
  emit_event(events, "user", {{"text", text}, {"attachments", attachments}});
  return {};
}

Status deliver_queued_messages(state::AppState& state, EventContext& events, session::Session& session,
                               const std::filesystem::path& workspace_root) {
  auto taken = queue_for_session(state, session.id);
  if (taken.empty()) return {};
  const std::size_t before = session.messages.size();
  for (const auto& item : taken)
    session.messages.push_back(user_message(during_work_content(item.text, item.attachments)));
  if (auto saved = save_run_session(session, workspace_root); !saved) {
    session.messages.resize(before);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) queue_push_front(state, session.id, *it);
    return saved;
  }
  for (const auto& item : taken) {
    emit_event(events, "user", {{"text", item.text}, {"attachments", item.attachments}, {"steer", true}});
  }
  json::Json items = json::to_sorted(state::queue_value(state::session_queue(state, session.id)));
  emit_event(events, "queue", {{"items", std::move(items)}});
  return {};
}

}  // namespace kestrune::agent
