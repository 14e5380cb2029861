// The settings dialog: the whole configuration edited as one draft and stored with one save_config.
// Until "Сохранить" nothing reaches the back-end, except the theme preview (page only) and the
// account actions inside the provider form, which act at once.

import { useEffect, useId, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { MonitorIcon, MoonIcon, SunIcon } from '../content/icons';
import { toolLabel } from '../labels';
import type { Config, PermissionRule, SetStatus, Status } from '../status';
import { configFolderProblem, unavailableProjects } from '../status';
import { applyTheme, normalizeTheme, type ThemeChoice } from '../theme';
import { draftProblem } from './draftCheck';
import { FoldersForm } from './FoldersForm';
import { ProviderForm } from './ProviderForm';
import { skillsFolderProblem } from './folderRisk';
import { usePathPicker } from './usePathPicker';
import { keepTabInside } from '../content/focusTrap';
import { countRu } from '../text';

export type MemoryScope = 'global' | 'workspace';

export interface SettingsModalProps {
  status: Status;
  onClose: () => void;
  /** Receives the status answered by save_config (the dialog then closes itself). */
  onSaved: SetStatus;
  /** Opens the memory dialog above the settings. */
  onOpenMemory: (scope: MemoryScope) => void;
}

const themeOrder: ThemeChoice[] = ['light', 'dark', 'system'];

export const themeLabels: Record<ThemeChoice, string> = {
  light: 'Светлая',
  dark: 'Тёмная',
  system: 'Система',
};

export const themeHints: Record<ThemeChoice, string> = {
  light: 'Всегда светлая',
  dark: 'Всегда тёмная',
  system: 'Как в системе — переключается вместе с темой системы',
};

const themeIcons: Record<ThemeChoice, ReactNode> = {
  light: <SunIcon />,
  dark: <MoonIcon />,
  system: <MonitorIcon />,
};

const ruleOrder: PermissionRule[] = ['allow', 'ask', 'deny'];

export const ruleLabels: Record<PermissionRule, string> = {
  allow: 'разрешать',
  ask: 'спрашивать',
  deny: 'запретить',
};

/** What a permission means in practice, for the tools where that is not obvious. */
export const toolRuleHints: Record<string, string> = {
  write: 'пишет только в песочницу',
  edit: 'правит копию в песочнице',
  delete: 'переносит файл в корзину .kestrune/trash',
  python: 'скрипт может делать что угодно на компьютере',
  browser: 'действует в вашем браузере с вашими логинами (Kimi WebBridge)',
  browser_js: 'любой JavaScript на открытой странице',
  web_search: 'отправляет поисковый запрос в ULVO',
  media: 'картинки, видео, озвучка — платно, с кошелька ULVO',
  memory: 'агент сам записывает уроки в память',
};

/**
 * The step limit for a typed text: the larger of 1 and the number, where an empty or non-numeric
 * entry counts as 1. A fraction or a huge number is kept as typed so that the check before saving
 * can refuse it with a clear text instead of silently changing it.
 */
export function stepLimitFromText(text: string): number {
  const trimmed = text.trim();
  if (trimmed === '') return 1;
  const value = Number(trimmed);
  if (Number.isNaN(value)) return 1;
  return Math.max(1, value);
}

/** The folder lines of the skills area: blanks around each line removed, empty lines dropped. */
export function skillsDirsFromText(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

const DEFAULT_PY_LOG = '~/.local/share/kestrune/py-install.log';

/**
 * Where the Python set-up writes its log. The log lies in the program's data folder, beside the
 * bundled interpreter (<data>/py/bin/python3); when the snapshot shows that interpreter, its path
 * gives the real folder, otherwise the usual default is named.
 */
export function pyInstallLogPath(status: Partial<Status> | null | undefined): string {
  const python = status?.python;
  if (python?.source === 'bundled' && typeof python.path === 'string') {
    const match = /^(.+)\/py\/bin\/python3$/.exec(python.path);
    if (match) return `${match[1]}/py-install.log`;
  }
  return DEFAULT_PY_LOG;
}

interface UpdateInfo {
  version?: unknown;
}

function pythonLine(status: Partial<Status>): string {
  const python = status.python;
  if (python && typeof python.path === 'string' && python.path !== '') {
    return `${python.version ?? ''} (${python.source ?? ''}) — ${python.path}`;
  }
  return 'не найден';
}

function count(value: unknown): string {
  return typeof value === 'number' ? String(value) : '—';
}

const ENTRY_FORMS = ['запись', 'записи', 'записей'] as const;

/** The global memory's count with its noun: "1 запись", "3 записи", "— записей" while unknown. */
export function memoryEntries(value: unknown): string {
  return typeof value === 'number' ? countRu(value, ENTRY_FORMS) : `— ${ENTRY_FORMS[2]}`;
}

export function SettingsModal({ status, onClose, onSaved, onOpenMemory }: SettingsModalProps) {
  const [draft, setDraft] = useState<Config>(() => ({ ...(status?.config ?? {}) }) as Config);
  // The newest snapshot: it feeds the provider form and the values shown from the snapshot.
  const [account, setAccount] = useState<Status>(status);
  const [stepText, setStepText] = useState(() =>
    typeof status?.config?.max_steps === 'number' ? String(status.config.max_steps) : '',
  );
  const [skillsText, setSkillsText] = useState(() =>
    Array.isArray(status?.config?.skills_dirs) ? status.config.skills_dirs.join('\n') : '',
  );
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [updateText, setUpdateText] = useState('');
  const [updateFailed, setUpdateFailed] = useState(false);
  const [checking, setChecking] = useState(false);
  const picker = usePathPicker();

  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const alive = useRef(true);
  const checkSeq = useRef(0);
  const pressedOnBackdrop = useRef(false);

  useEffect(() => {
    setAccount(status);
  }, [status]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const snapshot: Partial<Status> = account ?? {};

  function cancel() {
    applyTheme(snapshot.config?.theme);
    onClose();
  }
  const cancelRef = useRef(cancel);
  cancelRef.current = cancel;

  // The dialog holds the keyboard while open: focus starts on it, Tab cycles inside, Escape
  // cancels, and the focus returns where it was. Keys typed in a dialog opened above this one (the
  // memory dialog) belong to that dialog.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      const panel = box.current;
      if (!panel) return;
      // Escape while composing text only ends the composition; it must not drop the whole draft.
      if (e.isComposing) return;
      // A modal dialog shown above this one owns the keyboard, also when its focus fell to the
      // page's body (a button that vanished under it): its Escape must not cancel the settings.
      for (const other of document.querySelectorAll('dialog[open]')) {
        if (!panel.contains(other)) return;
      }
      const active = document.activeElement;
      const lost = active === null || active === document.body;
      const target = e.target instanceof Node ? e.target : null;
      if (!lost && !(target && panel.contains(target))) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        cancelRef.current();
        return;
      }
      if (e.key !== 'Tab') return;
      keepTabInside(panel, e, active === panel || lost);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before?.isConnected) before.focus();
    };
  }, []);

  const theme = normalizeTheme(draft.theme);

  function chooseTheme(value: ThemeChoice) {
    setDraft((d) => ({ ...d, theme: value }));
    applyTheme(value);
  }

  function onThemeKey(e: ReactKeyboardEvent<HTMLDivElement>) {
    const step = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? 1 : e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = themeOrder[(themeOrder.indexOf(theme) + step + themeOrder.length) % themeOrder.length];
    chooseTheme(next);
    e.currentTarget.querySelector<HTMLElement>(`[data-theme-choice="${next}"]`)?.focus();
  }

  const permissions = draft.permissions && typeof draft.permissions === 'object' ? draft.permissions : {};

  function setRule(tool: string, rule: PermissionRule) {
    setDraft((d) => ({ ...d, permissions: { ...(d.permissions ?? {}), [tool]: rule } }));
  }

  function onStepText(text: string) {
    setStepText(text);
    setDraft((d) => ({ ...d, max_steps: stepLimitFromText(text) }));
  }

  function onSkillsText(text: string) {
    setSkillsText(text);
    setDraft((d) => ({ ...d, skills_dirs: skillsDirsFromText(text) }));
  }

  // The pickers of these two fields report nothing on failure: the field simply stays as it was.
  async function pickInto(key: 'python_path' | 'memory_dir', kind: 'file' | 'folder') {
    let path: string | null;
    try {
      path = await picker.pick(kind);
    } catch {
      return;
    }
    if (!alive.current || typeof path !== 'string' || path === '') return;
    setDraft((d) => ({ ...d, [key]: path }));
  }

  async function checkUpdate() {
    const seq = ++checkSeq.current;
    setChecking(true);
    setUpdateFailed(false);
    setUpdateText('Проверяю…');
    try {
      const info = (await backend.updateCheck()) as UpdateInfo | null;
      if (!alive.current || seq !== checkSeq.current) return;
      if (info !== null && info !== undefined) {
        const version = typeof info.version === 'string' ? info.version : String(info.version ?? '');
        setUpdateText(`Доступна ${version} — плашка вверху окна.`);
      } else {
        setUpdateText('Это последняя версия.');
      }
    } catch (e) {
      if (!alive.current || seq !== checkSeq.current) return;
      setUpdateFailed(true);
      setUpdateText(errorText(e));
    } finally {
      if (alive.current && seq === checkSeq.current) setChecking(false);
    }
  }

  async function save() {
    if (saving) return;
    // Values the back-end's reader cannot take are refused here, in words the user can act on.
    const problem = draftProblem(draft);
    if (problem !== '') {
      setError(problem);
      return;
    }
    setError('');
    setSaving(true);
    try {
      // A skills folder added here must be there: one that is not would silently find no skills.
      // Folders saved before are left alone (a drive that is not mounted now).
      const stored = Array.isArray(snapshot.config?.skills_dirs) ? snapshot.config.skills_dirs : [];
      for (const folder of Array.isArray(draft.skills_dirs) ? draft.skills_dirs : []) {
        if (stored.includes(folder)) continue;
        const why = await skillsFolderProblem(folder);
        if (!alive.current) return;
        if (why !== '') {
          setError(why);
          return;
        }
      }
      const saved = await backend.saveConfig(draft);
      // The configuration is stored by now: the page takes the new status even when the dialog
      // was cancelled while the save was under way, so what it shows matches what is stored.
      onSaved(saved);
      // A project removed while its folder was away leaves its prepared files waiting: the answer says
      // which and where, and the dialog stays open to show it.
      const notice = (saved as { saved_notice?: unknown }).saved_notice;
      if (typeof notice === 'string' && notice !== '') {
        if (alive.current) setError(notice);
        return;
      }
      if (alive.current) onClose();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setSaving(false);
    }
  }

  const pySetup = snapshot.py_setup;
  const memory = snapshot.memory;

  return (
    <div
      className="modal-bg"
      onMouseDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        // A press that started inside the dialog (selecting text in a field) and ended outside is no cancel.
        if (e.target === e.currentTarget && pressedOnBackdrop.current) cancel();
        pressedOnBackdrop.current = false;
      }}
    >
      <div
        ref={box}
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id={titleId} className="modal-head">
          Настройки
        </h2>
        <div className="modal-scroll">
          {configFolderProblem(account) !== '' && (
            <div className="hint err config-note" role="alert">
              {configFolderProblem(account)}
            </div>
          )}
          <section>
            <FoldersForm
              draft={draft}
              onChange={setDraft}
              onError={setError}
              unavailable={new Map(unavailableProjects(status))}
            />
          </section>

          <Section title="Оформление">
            <div className="theme-seg" role="radiogroup" aria-label="Тема оформления" onKeyDown={onThemeKey}>
              {themeOrder.map((value) => (
                <button
                  key={value}
                  type="button"
                  role="radio"
                  aria-checked={theme === value}
                  tabIndex={theme === value ? 0 : -1}
                  className={theme === value ? 'on' : undefined}
                  title={themeHints[value]}
                  data-theme-choice={value}
                  onClick={() => chooseTheme(value)}
                >
                  {themeIcons[value]}
                  {themeLabels[value]}
                </button>
              ))}
            </div>
            <div className="hint">
              {'Применяется сразу; «Система» следует теме системы. Сохраняется кнопкой «Сохранить».'}
            </div>
          </Section>

          <Section title="Модель">
            <ProviderForm draft={draft} onChange={setDraft} status={account} onStatus={setAccount} />
          </Section>

          <Section title="Разрешения инструментов">
            <table className="perms">
              <tbody>
                {Object.keys(permissions).map((tool) => {
                  const hint = Object.hasOwn(toolRuleHints, tool) ? toolRuleHints[tool] : '';
                  return (
                    <tr key={tool}>
                      <td>
                        <div>{toolLabel(tool)}</div>
                        {hint !== '' && <div className="hint" style={{ marginTop: 0 }}>{hint}</div>}
                      </td>
                      <td>
                        <select
                          aria-label={toolLabel(tool)}
                          value={permissions[tool]}
                          onChange={(e) => setRule(tool, e.target.value as PermissionRule)}
                        >
                          {ruleOrder.map((rule) => (
                            <option key={rule} value={rule}>
                              {ruleLabels[rule]}
                            </option>
                          ))}
                        </select>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            <label className="step-limit">
              <span>Лимит шагов на задачу</span>
              <input
                type="number"
                min={1}
                max={200}
                step={1}
                value={stepText}
                onChange={(e) => onStepText(e.target.value)}
              />
            </label>
          </Section>

          <Section title="Python">
            <div className="ellipsis" title={pythonLine(snapshot)}>
              {'Сейчас: '}
              {pythonLine(snapshot)}
            </div>
            {pySetup?.state === 'error' && (
              <div className="hint err">
                {'Встроенный Python не распаковался: '}
                {pySetup.message ?? ''}
                {'. Подробности — '}
                {pyInstallLogPath(snapshot)}
              </div>
            )}
            <div className="row" style={{ marginTop: 8 }}>
              <input
                className="grow"
                aria-label="Путь к Python"
                placeholder="авто: встроенный → системный"
                value={typeof draft.python_path === 'string' ? draft.python_path : ''}
                title={draft.python_path || undefined}
                onChange={(e) => {
                  const value = e.target.value;
                  setDraft((d) => ({ ...d, python_path: value }));
                }}
              />
              <button type="button" onClick={() => void pickInto('python_path', 'file')}>
                Выбрать…
              </button>
            </div>
          </Section>

          <Section title="Скилы">
            <div className="hint" id={`${titleId}-skills`} style={{ marginTop: 0, marginBottom: 6 }}>
              {
                'Ищутся в ~/.agents/skills, ~/.claude/skills, ~/.config/opencode/skill(s), <папка>/.kestrune/skills и в каталогах ниже (по одному в строке).'
              }
            </div>
            <textarea
              rows={3}
              aria-label="Каталоги скилов"
              aria-describedby={`${titleId}-skills`}
              value={skillsText}
              onChange={(e) => onSkillsText(e.target.value)}
            />
          </Section>

          <Section title="Память">
            <div className="hint" style={{ marginTop: 0, marginBottom: 6 }}>
              {'Агент сам записывает уроки: ваши предпочтения, поправки, факты о данных. Общая память — '}
              {memoryEntries(memory?.global)}
              {', этой папки — '}
              {count(memory?.workspace)}
              {
                '. Укажите сетевую или синхронизируемую папку, и память станет общей для всех ваших машин и коллег.'
              }
            </div>
            <div className="row">
              <input
                className="grow"
                aria-label="Папка памяти"
                placeholder="по умолчанию — в настройках приложения"
                value={typeof draft.memory_dir === 'string' ? draft.memory_dir : ''}
                title={draft.memory_dir || undefined}
                onChange={(e) => {
                  const value = e.target.value;
                  setDraft((d) => ({ ...d, memory_dir: value }));
                }}
              />
              <button type="button" onClick={() => void pickInto('memory_dir', 'folder')}>
                Выбрать…
              </button>
            </div>
            <div className="row" style={{ marginTop: 8, flexWrap: 'wrap' }}>
              <button type="button" className="ghost" aria-haspopup="dialog" onClick={() => onOpenMemory('global')}>
                Открыть общую
              </button>
              <button type="button" className="ghost" aria-haspopup="dialog" onClick={() => onOpenMemory('workspace')}>
                Открыть память папки
              </button>
            </div>
          </Section>

          <Section title="Обновления">
            <div className="row" style={{ flexWrap: 'wrap' }}>
              <span className="grow" aria-live="polite">
                {'Версия '}
                {typeof snapshot.version === 'string' ? snapshot.version : ''}
                {'. '}
                <span className={updateFailed ? 'err' : undefined}>{updateText}</span>
              </span>
              <button type="button" disabled={checking} onClick={() => void checkUpdate()}>
                Проверить обновления
              </button>
            </div>
          </Section>
        </div>
        <div className="modal-foot">
          {error !== '' && (
            <div className="hint err grow" role="alert">
              {error}
            </div>
          )}
          <button type="button" className="ghost" onClick={cancel}>
            Отмена
          </button>
          <button type="button" className="primary" disabled={saving} onClick={() => void save()}>
            Сохранить
          </button>
        </div>
        {picker.browser}
      </div>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id}>
      <h3 id={id}>{title}</h3>
      {children}
    </section>
  );
}
