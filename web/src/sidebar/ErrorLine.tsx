import type { CSSProperties } from 'react';

/** A panel's failure text, announced to screen readers; nothing while it is empty. */
export function ErrorLine({ text, style }: { text: string; style?: CSSProperties }) {
  if (text === '') return null;
  return (
    <div role="alert" className="err small" style={style}>
      {text}
    </div>
  );
}
