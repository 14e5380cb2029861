#pragma once
// The user's messages entering a run's conversation: the message that starts the run, and the
// messages queued while it works, which are delivered wrapped as messages sent during the work.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "platform/result.hpp"
#include "session/session.hpp"
#include "state/app_state.hpp"

namespace kestrune::agent {

inline constexpr const char* ATTACHMENTS_NOTE = "\n\nПриложенные файлы (в рабочей папке): ";
inline constexpr const char* MESSAGE_DURING_WORK_OPEN =
    "[СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ — прямое сообщение от пользователя, доставленное в "
    "середине текущей задачи; скорректируйте курс соответственно]";
inline constexpr const char* MESSAGE_DURING_WORK_CLOSE = "[/СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ ВО ВРЕМЯ РАБОТЫ]";

// Text from outside the run (what the user typed or pasted, file names, memory and project notes)
// must not pass for the run's own markers: the beginnings of the two during-work markers lose their
// "[" to "(", the attachment note's two line breaks become one, and the compaction summary's tags
// lose their "<" to "‹". Text without markers is returned unchanged.
std::string neutralize_markers(std::string_view text);

// The text, then, when there are attachments, ATTACHMENTS_NOTE and the attachments joined by ", ".
std::string message_content(std::string_view text, const std::vector<std::string>& attachments);
// The content wrapped in the two during-work markers, one line break on each side.
std::string during_work_content(std::string_view text, const std::vector<std::string>& attachments);

// Appends the run's first user message, saves the session and sends "user". A failed save takes the
// message out again and fails with the save's text; nothing is sent then.
Status append_turn_input(EventContext& events, session::Session& session,
                         const std::filesystem::path& workspace_root, const std::string& text,
                         const std::vector<std::string>& attachments);

// Moves every message waiting for the session into the conversation, saves, then sends one "user" per
// message and one "queue". A failed save takes them out of the conversation again and puts them back
// at the head of the queue, in their order, before failing with the save's text.
Status deliver_queued_messages(state::AppState& state, EventContext& events, session::Session& session,
                               const std::filesystem::path& workspace_root);

}  // namespace kestrune::agent
