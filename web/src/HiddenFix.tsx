import { useState } from 'react';
import { backend } from './backend';
import { errorText } from './bridge';

/** How every refusal of an entry under the workspace's hidden folder begins. */
export const HIDDEN_PREFIX = 'Служебная папка .kestrune: ';
/** How the refusal of the workspace's inbox (a file or a link to nothing in its place) begins: the same way out. */
export const INBOX_PREFIX = 'Папка вложений inbox: ';

/**
 * The entry a hidden-folder refusal names (the text between « and the » that ends the name), or null
 * when `text` holds no such refusal. The name ends at the last "» — " (or "» есть второе имя"), so a
 * name holding those characters itself is still taken whole. The program writes the place in its
 * lossless form (a byte that is not UTF-8 as \xHH, a backslash as \\): it is sent back exactly as it
 * stands, never decoded or tidied here, so the button reaches that very entry.
 */
export function hiddenFaultPath(text: string): string | null {
  const found = [HIDDEN_PREFIX, INBOX_PREFIX]
    .map((prefix) => ({ at: text.indexOf(prefix), prefix }))
    .filter((p) => p.at >= 0)
    .sort((a, b) => a.at - b.at)[0];
  if (found === undefined) return null;
  const { at, prefix } = found;
  const open = text.indexOf('«', at + prefix.length);
  if (open < 0) return null;
  const ends = ['» — ', '» есть второе имя']
    .map((end) => text.lastIndexOf(end))
    .filter((i) => i > open);
  if (ends.length === 0) return null;
  const path = text.slice(open + 1, Math.min(...ends));
  return path === '' ? null : path;
}

/**
 * The way out of a hidden-folder refusal, shown right under its text: a button that moves the named
 * entry into the workspace's trash (never what a link leads to), then says what was done and lets the
 * caller try again. Nothing for any other text.
 */
export function HiddenFix({
  text,
  path: given,
  onCleared,
}: {
  text: string;
  /**
   * The entry to clear as the program named it losslessly, when the caller has it (a status problem's
   * place comes as a field): a name that is not UTF-8 reads in `text` with U+FFFD in place of its
   * bytes, and sent back so it would reach nothing, or another entry that reads the same. null: the
   * program offers no way out here (its command in the text is the way); left out, the text's own
   * place is taken (a command's refusal, which carries no fields).
   */
  path?: string | null;
  /** The entry was cleared; gets what the program said it did (where the entry went, what to do next). */
  onCleared?: (said: string) => void;
}) {
  const path = given === null ? null : given !== undefined && given !== '' ? given : hiddenFaultPath(text);
  const [state, setState] = useState<{ for: string; busy: boolean; said: string; failed: string }>({
    for: '',
    busy: false,
    said: '',
    failed: '',
  });
  if (path === null) return null;
  const mine = state.for === text ? state : { for: text, busy: false, said: '', failed: '' };
  const clear = async () => {
    setState({ for: text, busy: true, said: '', failed: '' });
    try {
      const answer = await backend.hiddenClear(path);
      const said = typeof answer === 'string' ? answer : '';
      setState({ for: text, busy: false, said, failed: '' });
      onCleared?.(said);
    } catch (e) {
      setState({ for: text, busy: false, said: '', failed: errorText(e) });
    }
  };
  return (
    <div className="hidden-fix">
      {mine.said === '' && hiddenFaultPath(mine.failed) === null && (
        <button type="button" className="small-btn" disabled={mine.busy} onClick={() => void clear()}>
          {mine.busy ? 'Убираю…' : 'Убрать в корзину'}
        </button>
      )}
      {mine.said !== '' && <div className="muted small">{mine.said}</div>}
      {mine.failed !== '' && (
        <>
          <div className="err small" role="alert">
            {mine.failed}
          </div>
          <HiddenFix text={mine.failed} onCleared={onCleared} />
        </>
      )}
    </div>
  );
}
