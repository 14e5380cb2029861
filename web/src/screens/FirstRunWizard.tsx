import { useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { workspaceGoneText, workspaceGoneTitle } from '../main-screen/WorkspaceGone';
import { FoldersForm, folderKey } from '../settings/FoldersForm';
import { ProviderForm } from '../settings/ProviderForm';
import { draftProblem } from '../settings/draftCheck';
import {
  configProblem,
  hasActiveModel,
  hasWorkspace,
  isStatus,
  workspaceMissing,
  workspaceProblem,
  type Config,
  type SetStatus,
  type Status,
} from '../status';

export interface FirstRunWizardProps {
  status: Status;
  /** Receives the status that saving the finished draft answered. */
  onDone: SetStatus;
  /**
   * Set when the user asked to choose the folder again after the stored one was refused elsewhere
   * (the skills set-up could not be saved there): that refusal's text. The wizard then opens at the
   * folder with the text above it.
   */
  reason?: string;
  /** Present when the wizard was opened on the user's request: leaves it with nothing stored. */
  onCancel?: () => void;
}

/** A stored workspace the wizard asks to be chosen again: its path, and what to say about it. */
export interface FolderRefusal {
  path: string;
  title: string;
  text: string;
}

/**
 * Why the stored workspace is to be chosen again: the status finds it gone or unusable (the back-end's
 * reason, or the page's words for a folder that is gone), or the host met a refusal there (`reason`).
 * Null when the stored folder is not in question.
 */
export function folderRefusal(status: Status | null | undefined, reason = ''): FolderRefusal | null {
  const path = status?.config?.workspace;
  if (typeof path !== 'string' || path === '') return null;
  if (workspaceMissing(status)) {
    const problem = workspaceProblem(status);
    return { path, title: workspaceGoneTitle(problem), text: problem === '' ? workspaceGoneText(path) : problem };
  }
  if (reason !== '') return { path, title: 'Выберите другую рабочую папку', text: reason };
  return null;
}

/** What the back-end said of the folder picked at the folder step. */
interface FolderCheck {
  path: string;
  pending: boolean;
  /** Why it cannot serve; "" when it can. */
  problem: string;
  /** Why the question itself failed; "" when it did not. */
  failed: string;
}

/** The draft both steps edit: a copy of the stored configuration (an empty one when the snapshot has none). */
function initialDraft(status: Status | null | undefined): Config {
  const config = status?.config;
  const copy = config && typeof config === 'object' ? structuredClone(config) : {};
  return copy as Config;
}

// Asks for what the agent cannot work without, a workspace folder and a model, and stores both
// with one save. Nothing reaches the back-end before "Начать работу" except the platform sign-in,
// which acts at once.
export function FirstRunWizard(props: FirstRunWizardProps) {
  const [draft, setDraft] = useState<Config>(() => initialDraft(props.status));
  // The stored folder refused: said above the folder step while the draft still names that folder.
  const [refusal] = useState(() => folderRefusal(props.status, props.reason));
  // A stored workspace means only the model is missing: start at the second step; unless it is the
  // folder that is to be chosen again.
  const [step, setStep] = useState<1 | 2>(() => (hasWorkspace(props.status?.config) && refusal === null ? 2 : 1));
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  // Newer snapshots change the account shown in the provider form, never the draft.
  const [account, setAccount] = useState<Status>(props.status);
  useEffect(() => {
    setAccount(props.status);
  }, [props.status]);

  // A folder picked at the folder step is asked about at once: one whose .kestrune is a link, a file
  // or closed is said here, where another can be chosen, not only by the save at the next step. The
  // stored folder was taken by an earlier save; the status says when it no longer serves.
  const [storedWorkspace] = useState(() => (typeof draft.workspace === 'string' ? draft.workspace : ''));
  const picked = typeof draft.workspace === 'string' ? draft.workspace : '';
  const [check, setCheck] = useState<FolderCheck | null>(null);
  useEffect(() => {
    if (picked === '' || picked === storedWorkspace) {
      setCheck(null);
      return;
    }
    let alive = true;
    setCheck({ path: picked, pending: true, problem: '', failed: '' });
    backend.workspaceCheck(picked).then(
      (answer) => {
        if (alive) setCheck({ path: picked, pending: false, problem: typeof answer === 'string' ? answer : '', failed: '' });
      },
      (e: unknown) => {
        // The question itself failed: said, and the save still checks the folder.
        if (alive) setCheck({ path: picked, pending: false, problem: '', failed: errorText(e) });
      },
    );
    return () => {
      alive = false;
    };
  }, [picked, storedWorkspace]);
  const checkNow = check !== null && check.path === picked ? check : null;
  const folderBlocked = checkNow !== null && (checkNow.pending || checkNow.problem !== '');

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const start = async () => {
    const problem = draftProblem(draft);
    if (problem !== '') {
      setError(problem);
      return;
    }
    setError('');
    setSaving(true);
    try {
      const next = await backend.saveConfig(draft);
      if (!mounted.current) return;
      setSaving(false);
      if (isStatus(next)) props.onDone(next);
    } catch (e) {
      if (!mounted.current) return;
      setSaving(false);
      setError(errorText(e));
    }
  };

  const refusedNow = refusal !== null && folderKey(typeof draft.workspace === 'string' ? draft.workspace : '') === folderKey(refusal.path);
  const refusalNotice = refusedNow && (
    <div className="workspace-refused" role="alert">
      <b>{refusal.title}</b>
      <span>{refusal.text}</span>
    </div>
  );

  const checkText = checkNow === null ? '' : checkNow.problem !== '' ? checkNow.problem : checkNow.failed;
  const checkNotice = checkText !== '' && (
    <div className="workspace-refused folder-check" role="alert">
      {checkNow?.problem !== '' && <b>Выберите другую рабочую папку</b>}
      <span>{checkText}</span>
    </div>
  );

  // The settings the program started with are the defaults because the stored file could not be
  // taken: said where the user lands, with where the old file is kept, so nothing vanishes unseen.
  const configText = configProblem(props.status);
  const configNotice = configText !== '' && (
    <div className="workspace-refused" role="alert">
      <b>Прежние настройки не прочитаны</b>
      <span>{configText}</span>
    </div>
  );

  const errorLine = error !== '' && (
    <div className="hint err" role="alert">
      {error}
    </div>
  );

  return (
    <div className="onb wizard">
      <div className="onb-card">
        <h1>Kestrune</h1>
        <p className="muted">
          ИИ-рабочий стол: читает ваши файлы, делает отчёты, таблицы и графики — и показывает каждый шаг.
        </p>
        <div className="steps">
          <span className={step === 1 ? 'on' : undefined} aria-current={step === 1 ? 'step' : undefined}>
            1. Папка
          </span>
          <span className={step === 2 ? 'on' : undefined} aria-current={step === 2 ? 'step' : undefined}>
            2. Модель
          </span>
        </div>
        {step === 1 ? (
          <>
            {configNotice}
            {refusalNotice}
            <FoldersForm draft={draft} onChange={setDraft} onError={setError} />
            {checkNotice}
            {errorLine}
            <div className="actions">
              <button
                type="button"
                className="primary"
                disabled={!hasWorkspace(draft) || folderBlocked}
                onClick={() => setStep(2)}
              >
                Дальше
              </button>
            </div>
          </>
        ) : (
          <>
            <ProviderForm draft={draft} onChange={setDraft} status={account} onStatus={setAccount} />
            {errorLine}
            <div className="actions">
              <button type="button" className="ghost" onClick={() => setStep(1)}>
                Назад
              </button>
              <button
                type="button"
                className="primary"
                disabled={saving || !hasActiveModel(draft)}
                onClick={() => void start()}
              >
                Начать работу
              </button>
            </div>
          </>
        )}
        {props.onCancel && (
          <button type="button" className="linkbtn" disabled={saving} onClick={props.onCancel}>
            Вернуться без изменений
          </button>
        )}
      </div>
    </div>
  );
}
