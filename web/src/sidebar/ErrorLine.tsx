import type { CSSProperties } from 'react';
import { HiddenFix } from '../HiddenFix';

/**
 * A panel's failure text, announced to screen readers; nothing while it is empty. `clear`: the address
 * of its way out as the program gave it (sent back exactly), null when the program offers none (another
 * user's entry, whose command the text gives); left out, the way out is the one the text names.
 */
export function ErrorLine({
  text,
  style,
  onCleared,
  clear,
}: {
  text: string;
  style?: CSSProperties;
  onCleared?: (said: string) => void;
  clear?: string | null;
}) {
  if (text === '') return null;
  return (
    <>
      <div role="alert" className="err small" style={style}>
        {text}
      </div>
      {clear !== null && <HiddenFix text={text} path={clear} onCleared={onCleared} />}
    </>
  );
}
