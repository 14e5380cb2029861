// Laid over every screen once the program behind the page has ended: the page cannot do anything
// more, and it says why and how to go on. It is a modal dialog: everything behind it is inert, and
// keys typed meanwhile reach nothing (the composer's draft stays as it was).
import { useEffect, useRef } from 'react';
import { NOT_RUNNING_BODY, NOT_RUNNING_TITLE, UPDATING_BODY, UPDATING_TITLE, useReach } from './connection';
import { useModalDialog } from './content/modalDialog';

// The command in the text is shown as such, on one line (never cut at its "--").
function withCommands(text: string) {
  return text.split(/(kestrune --headless)/).map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : part));
}

const stayOpen = () => true;
const ignore = () => {};

function Notice({ updating }: { updating: boolean }) {
  const dialogRef = useRef<HTMLDialogElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  // Nothing closes it: the program behind the page is gone for good.
  useModalDialog(dialogRef, ignore, stayOpen);
  useEffect(() => cardRef.current?.focus(), []);
  const title = updating ? UPDATING_TITLE : NOT_RUNNING_TITLE;
  return (
    <dialog ref={dialogRef} className="program-gone" aria-label={title}>
      <div ref={cardRef} className="program-gone-card" role="alert" tabIndex={-1}>
        <h2>{title}</h2>
        <p>{withCommands(updating ? UPDATING_BODY : NOT_RUNNING_BODY)}</p>
      </div>
    </dialog>
  );
}

export function ProgramGone() {
  const reach = useReach();
  if (reach === 'running') return null;
  return <Notice updating={reach === 'updating'} />;
}
