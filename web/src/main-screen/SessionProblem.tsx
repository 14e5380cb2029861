// What is wrong with the shown session's own entries (its log, its prepared files, its title or pin),
// said above its feed with the way out the program gives for it as a field, and the command when only
// a command can mend it. The sidebar's row says the same of any session; here it stands where the
// user works in this one.

import { HiddenFix } from '../HiddenFix';
import { problemPlace, problemWayOut, sessionProblem, type Status } from '../status';

export function SessionProblem({ status, onCleared }: { status: Status; onCleared: () => void }) {
  const text = sessionProblem(status);
  if (text === '') return null;
  const command = problemPlace(status, ['session'], text)?.command ?? null;
  return (
    <div className="session-problem hint err" role="alert">
      <div>{text}</div>
      {command !== null && !text.includes(command) && <code className="session-problem-command">{command}</code>}
      <HiddenFix text={text} path={problemWayOut(status, ['session'], text)} onCleared={onCleared} />
    </div>
  );
}

/** The configuration's problem line's way out, when the program gives one as a field. */
export function configWayOut(status: Status, text: string): string | null {
  // A status without places says the configuration's problem with its command only.
  return problemWayOut(status, ['config'], text) ?? null;
}
