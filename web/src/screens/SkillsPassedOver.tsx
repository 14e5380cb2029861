// What the skill scan passed over in the folders the user keeps skills in, on the skills stage of the
// set-up: each entry says what was found, where, and what to do, with a way on beside it (the trash for
// an entry the hidden folder refuses, the folder itself where the program may open it, else its path to
// copy), and a new look once the user has put things right.
import { useCallback, useEffect, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { PathDialog, useFolderOpener } from '../content/desktopOpen';
import { HiddenFix, hiddenFaultPath } from '../HiddenFix';
import type { Status } from '../status';

export interface PassedOverEntry {
  /** The entry in the lossless form (a byte that is not UTF-8 as \xHH, a backslash doubled). */
  path: string;
  /** The folder the entry lies in: the one to open or show. */
  dir: string;
  reason: string;
  /** Passed over as designed (a same-named skill found earlier wins): said quietly. */
  note: boolean;
  /** Whether the program opens `dir` for the user; otherwise the page shows its path. */
  opens: boolean;
  /**
   * The entry the reason's hidden-folder refusal names, in the lossless form: what "Убрать в корзину"
   * sends, so that it reaches exactly that entry even when its name reads the same as another's. Null
   * for any other reason.
   */
  clear: string | null;
}

export interface PassedOver {
  entries: PassedOverEntry[];
  faults: number;
  notes: number;
}

export const PATH_OUTSIDE_NOTE =
  'Эта папка лежит вне рабочей папки и подключённых проектов, поэтому Kestrune не открывает её сам. Вот её путь — скопируйте его в файловый менеджер или терминал.';

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

/** The answer of skills_passed_over, read defensively: entries without a path or a reason are left out. */
export function readPassedOver(answer: unknown): PassedOver {
  const a = (answer ?? {}) as Record<string, unknown>;
  const entries: PassedOverEntry[] = [];
  for (const raw of Array.isArray(a.entries) ? a.entries : []) {
    const e = (raw ?? {}) as Record<string, unknown>;
    if (typeof e.path !== 'string' || typeof e.reason !== 'string' || e.reason === '') continue;
    entries.push({
      path: e.path,
      dir: typeof e.dir === 'string' ? e.dir : '',
      reason: e.reason,
      note: e.note === true,
      opens: e.opens === true,
      clear: typeof e.clear === 'string' && e.clear !== '' ? e.clear : null,
    });
  }
  return { entries, faults: count(a.faults), notes: count(a.notes) };
}

/** How many faults the status counts for the skill folders (the workspace's own folder refused among them). */
export function skillsFaults(status: Status | null | undefined): number {
  const skills = status?.skills;
  const problem = typeof skills?.problem === 'string' && skills.problem !== '' ? 1 : 0;
  return count(skills?.passed_over) + problem;
}

/** "3 ошибки", "1 ошибка", "5 ошибок". */
export function faultsWord(n: number): string {
  const tens = n % 100;
  const ones = n % 10;
  const word = tens >= 11 && tens <= 14 ? 'ошибок' : ones === 1 ? 'ошибка' : ones >= 2 && ones <= 4 ? 'ошибки' : 'ошибок';
  return `${n} ${word}`;
}

function EntryLine({
  entry,
  onOpen,
  onShow,
  onCleared,
}: {
  entry: PassedOverEntry;
  onOpen: (dir: string) => void;
  onShow: (dir: string) => void;
  onCleared: () => void;
}) {
  const hidden = entry.clear !== null || hiddenFaultPath(entry.reason) !== null;
  return (
    <li className={entry.note ? 'muted' : undefined}>
      <span className="passed-over-reason">{entry.reason}</span>
      {hidden ? (
        <HiddenFix text={entry.reason} path={entry.clear ?? undefined} onCleared={onCleared} />
      ) : (
        entry.dir !== '' && (
          <span className="passed-over-ways">
            {entry.opens ? (
              <button type="button" className="small-btn" onClick={() => onOpen(entry.dir)}>
                Открыть папку
              </button>
            ) : (
              <button type="button" className="small-btn" onClick={() => onShow(entry.dir)}>
                Показать путь
              </button>
            )}
          </span>
        )
      )}
    </li>
  );
}

/**
 * Asks for the list when shown and again whenever the status's word on the skills changes; shows
 * nothing while there is nothing to say.
 */
export function SkillsPassedOver({ status }: { status: Status | null | undefined }) {
  const skills = status?.skills;
  const key = [skills?.loaded, skills?.count, skills?.passed_over, skills?.problem].map(String).join('|');
  const [list, setList] = useState<PassedOver | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [shownPath, setShownPath] = useState<string | null>(null);
  const opener = useFolderOpener();

  const load = useCallback(async (rescan: boolean) => {
    setBusy(rescan);
    try {
      const answer = rescan ? await backend.skillsPassedOver(true) : await backend.skillsPassedOver();
      setList(readPassedOver(answer));
      setError('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    let alive = true;
    backend.skillsPassedOver().then(
      (answer) => {
        if (alive) setList(readPassedOver(answer));
      },
      (e: unknown) => {
        if (alive) setError(errorText(e));
      },
    );
    return () => {
      alive = false;
    };
  }, [key]);

  const faults = list?.entries.filter((e) => !e.note) ?? [];
  const notes = list?.entries.filter((e) => e.note) ?? [];
  // The workspace's skills folder refused (said above this list) keeps the new look at hand: a folder
  // put right by hand is seen by it without a restart.
  const folderRefused = typeof skills?.problem === 'string' && skills.problem !== '';
  if (faults.length === 0 && notes.length === 0 && error === '' && !folderRefused) return null;
  const unshown = list ? Math.max(0, list.faults + list.notes - list.entries.length) : 0;
  const open = (dir: string) => {
    opener.openFolder(dir).catch((e: unknown) => setError(errorText(e)));
  };
  const line = (entry: PassedOverEntry, i: number) => (
    <EntryLine key={`${entry.path}-${i}`} entry={entry} onOpen={open} onShow={setShownPath} onCleared={() => void load(false)} />
  );

  return (
    <section className="skills-passed-over" aria-label="Что не взято в список навыков">
      {faults.length > 0 && (
        <div className="hint warn passed-over-head">
          В папках навыков {faultsWord(list?.faults ?? faults.length)}: эти навыки не взяты в список или агент не сможет
          их загрузить.
        </div>
      )}
      {/* Only the entries scroll: what they are about and the new look stay in view. */}
      {(faults.length > 0 || notes.length > 0) && (
        <div className="passed-over-scroll">
          {faults.length > 0 && <ul className="passed-over-list">{faults.map(line)}</ul>}
          {notes.length > 0 && (
            <details className="passed-over-notes">
              <summary className="small muted">Заметки о навыках ({list?.notes ?? notes.length})</summary>
              <ul className="passed-over-list">{notes.map(line)}</ul>
            </details>
          )}
        </div>
      )}
      <div className="passed-over-foot">
        {unshown > 0 && <span className="small muted">И ещё {unshown} — исправьте эти и проверьте снова.</span>}
        {error !== '' && (
          <span className="small err" role="alert">
            {error}
          </span>
        )}
        <button type="button" className="small-btn" disabled={busy} onClick={() => void load(true)}>
          {busy ? 'Проверяю…' : 'Проверить снова'}
        </button>
      </div>
      {opener.dialog}
      {shownPath !== null && <PathDialog path={shownPath} note={PATH_OUTSIDE_NOTE} onClose={() => setShownPath(null)} />}
    </section>
  );
}
