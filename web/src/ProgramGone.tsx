// Laid over every screen once the program behind the page has ended: the page cannot do anything
// more, and it says why and how to go on.
import { NOT_RUNNING_BODY, NOT_RUNNING_TITLE, UPDATING_BODY, UPDATING_TITLE, useReach } from './connection';

// The commands in the text are shown as such, each on one line (never cut at its "--").
function withCommands(text: string) {
  return text.split(/(scripts\/run|kestrune --headless)/).map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : part));
}

export function ProgramGone() {
  const reach = useReach();
  if (reach === 'running') return null;
  const updating = reach === 'updating';
  return (
    <div className="program-gone">
      <div className="program-gone-card" role="alert">
        <h2>{updating ? UPDATING_TITLE : NOT_RUNNING_TITLE}</h2>
        <p>{withCommands(updating ? UPDATING_BODY : NOT_RUNNING_BODY)}</p>
      </div>
    </div>
  );
}
