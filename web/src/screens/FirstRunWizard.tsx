import { useState } from 'react';
import { hasWorkspace, type SetStatus, type Status } from '../status';

export interface FirstRunWizardProps {
  status: Status;
  /** Receives the status that saving the finished draft answered. */
  onDone: SetStatus;
}

// The wizard's frame: title, tagline and the step indicator. Its folder and model steps come
// with the settings forms they share.
export function FirstRunWizard(props: FirstRunWizardProps) {
  // A stored workspace means only the model is missing: start at the second step.
  const [step] = useState(() => (hasWorkspace(props.status.config) ? 2 : 1));
  return (
    <div className="onb">
      <div className="onb-card">
        <h1>Kestrune</h1>
        <p className="muted">
          ИИ-рабочий стол: читает ваши файлы, делает отчёты, таблицы и графики — и показывает каждый шаг.
        </p>
        <div className="steps">
          <span className={step === 1 ? 'on' : undefined}>1. Папка</span>
          <span className={step === 2 ? 'on' : undefined}>2. Модель</span>
        </div>
      </div>
    </div>
  );
}
