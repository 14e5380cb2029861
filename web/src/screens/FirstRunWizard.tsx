import { useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { FoldersForm } from '../settings/FoldersForm';
import { ProviderForm } from '../settings/ProviderForm';
import { draftProblem } from '../settings/draftCheck';
import { hasActiveModel, hasWorkspace, isStatus, type Config, type SetStatus, type Status } from '../status';

export interface FirstRunWizardProps {
  status: Status;
  /** Receives the status that saving the finished draft answered. */
  onDone: SetStatus;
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
  // A stored workspace means only the model is missing: start at the second step.
  const [step, setStep] = useState<1 | 2>(() => (hasWorkspace(props.status?.config) ? 2 : 1));
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  // Newer snapshots change the account shown in the provider form, never the draft.
  const [account, setAccount] = useState<Status>(props.status);
  useEffect(() => {
    setAccount(props.status);
  }, [props.status]);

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
            <FoldersForm draft={draft} onChange={setDraft} onError={setError} />
            {errorLine}
            <div className="actions">
              <button type="button" className="primary" disabled={!hasWorkspace(draft)} onClick={() => setStep(2)}>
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
      </div>
    </div>
  );
}
