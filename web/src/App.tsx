import { useCallback, useEffect, useState } from 'react';
import { backend } from './backend';
import { errorText, listen, type Unlisten } from './bridge';
import { StartFailure } from './StartFailure';
import { preloadSessionLog } from './feed/logPreload';
import { feedKey } from './feed/reducer';
import { FirstRunWizard } from './screens/FirstRunWizard';
import { SkillsSetup } from './screens/SkillsSetup';
import { WorkspaceView } from './screens/WorkspaceView';
import { chooseScreen, configuredTheme, isStatus, type Status } from './status';
import { applyTheme, watchSystemTheme } from './theme';

export function App() {
  const [status, setStatus] = useState<Status | null>(null);
  const [startFailure, setStartFailure] = useState<string | null>(null);
  // The user reopened the skills set-up from the main screen (and may leave it unchanged).
  const [skillsSetupOpen, setSkillsSetupOpen] = useState(false);

  useEffect(() => watchSystemTheme(), []);

  // The start answer and the "status" events race; whichever arrives last is the page's status.
  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | null = null;
    listen<unknown>('status', (payload) => {
      if (alive && isStatus(payload)) setStatus(payload);
    }).then(
      (off) => {
        if (alive) unlisten = off;
        else off();
      },
      () => {
        // Without the event stream the page still works from command answers.
      },
    );
    backend.status().then(
      (answer) => {
        if (!alive || !isStatus(answer)) return;
        // The main screen's log is asked for now, while the screen is still being drawn.
        if (chooseScreen(answer, false) === 'main') {
          const workspace = typeof answer.config?.workspace === 'string' ? answer.config.workspace : '';
          const session = typeof answer.session === 'string' ? answer.session : '';
          preloadSessionLog(feedKey(workspace === '' ? null : workspace, session), session);
        }
        setStatus(answer);
      },
      (e: unknown) => {
        if (alive) setStartFailure(errorText(e));
      },
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const hasStatus = status !== null;
  const theme = configuredTheme(status);
  useEffect(() => {
    if (hasStatus) applyTheme(theme);
  }, [hasStatus, theme]);

  const refreshStatus = useCallback(async () => {
    try {
      const answer = await backend.status();
      if (isStatus(answer)) setStatus(answer);
    } catch {
      // A background refresh that fails keeps the old status; the next trigger tries again.
    }
  }, []);

  const openSkillsSetup = useCallback(() => setSkillsSetupOpen(true), []);
  const closeSkillsSetup = useCallback(() => setSkillsSetupOpen(false), []);
  const finishSkillsSetup = useCallback((next: Status) => {
    setStatus(next);
    setSkillsSetupOpen(false);
  }, []);

  if (startFailure !== null) return <StartFailure text={startFailure} />;
  if (status === null) return null;

  switch (chooseScreen(status, skillsSetupOpen)) {
    case 'first-run':
      return <FirstRunWizard status={status} onDone={setStatus} />;
    case 'onboarding':
      return (
        <SkillsSetup
          status={status}
          onDone={finishSkillsSetup}
          onCancel={skillsSetupOpen ? closeSkillsSetup : undefined}
        />
      );
    case 'main':
      return (
        <WorkspaceView
          status={status}
          setStatus={setStatus}
          refreshStatus={refreshStatus}
          openSkillsSetup={openSkillsSetup}
        />
      );
  }
}
