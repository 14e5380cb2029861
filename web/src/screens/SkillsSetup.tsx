import { useEffect, useState } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import type { SetStatus, Status } from '../status';

export interface SkillsSetupProps {
  status: Status;
  /** Receives the status that finishing the set-up answered. */
  onDone: SetStatus;
  /** Present only when the user opened the set-up from the main screen. */
  onCancel?: () => void;
}

// The set-up's frame: its heading, the catalog request it opens with (a failure shows in the
// error line) and the way back to the main screen when it was opened from there. The
// introduction and skills stages come with the catalog view.
export function SkillsSetup(props: SkillsSetupProps) {
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    backend.onboardingCatalog().catch((e: unknown) => {
      if (alive) setError(errorText(e));
    });
    return () => {
      alive = false;
    };
  }, []);

  return (
    <div className="onb">
      <div className="onb-card skill-setup">
        <div className="small muted">Настройка Кеструна · Знакомство</div>
        <h1>Давайте познакомимся</h1>
        <p className="muted">
          Расскажите о себе и проектах. Кеструн запомнит ваши задачи и предложит подходящие навыки.
        </p>
        {error !== '' && (
          <div className="hint err" role="alert">
            {error}
          </div>
        )}
        {props.onCancel && (
          <button type="button" className="linkbtn" onClick={props.onCancel}>
            Вернуться без изменений
          </button>
        )}
      </div>
    </div>
  );
}
