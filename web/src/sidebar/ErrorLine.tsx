import type { CSSProperties } from 'react';
import { HiddenFix } from '../HiddenFix';

/** A panel's failure text, announced to screen readers; nothing while it is empty. */
export function ErrorLine({ text, style, onCleared }: { text: string; style?: CSSProperties; onCleared?: (said: string) => void }) {
  if (text === '') return null;
  return (
    <>
      <div role="alert" className="err small" style={style}>
        {text}
      </div>
      <HiddenFix text={text} onCleared={onCleared} />
    </>
  );
}
