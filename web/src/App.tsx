import { Activity, startTransition, useCallback, useEffect, useState } from 'react';
import { backend } from './backend';
import { ProgramGone } from './ProgramGone';
import { StartFailure } from './StartFailure';
import { FirstRunWizard } from './screens/FirstRunWizard';
import { SkillsSetup } from './screens/SkillsSetup';
import { WorkspaceView } from './screens/WorkspaceView';
import { takeStatusWatch } from './startStatus';
import { chooseScreen, configuredTheme, hasProblem, isStatus, newerStatus, type Status } from './status';
import { applyTheme, watchSystemTheme } from './theme';
import { onWorkspaceRefused } from './workspaceRefused';

export function App() {
  const [status, setShown] = useState<Status | null>(null);
  // Every snapshot, whichever road it came by, replaces the shown one only when it is not older.
  const setStatus = useCallback((next: Status) => setShown((shown) => (newerStatus(next, shown) ? next : shown)), []);
  const [startFailure, setStartFailure] = useState<string | null>(null);
  // The user reopened the skills set-up from the main screen (and may leave it unchanged).
  const [skillsSetupOpen, setSkillsSetupOpen] = useState(false);
  // The skills set-up could not be saved and the user asked to choose the workspace folder again:
  // the failure's text, shown by the wizard above the folder. The set-up stays as the user left it
  // (hidden, not closed), to be saved in the folder chosen or returned to unchanged.
  const [folderChoice, setFolderChoice] = useState<string | null>(null);

  useEffect(() => watchSystemTheme(), []);

  // The start answer and the "status" events race; whichever arrives last is the page's status.
  useEffect(() => {
    const watch = takeStatusWatch();
    // Drawn as a transition: the first screen yields to the page's other work while it is built,
    // so the start session's log, arriving meanwhile, is read in time for the screen's first frame.
    const off = watch.subscribe((next) => startTransition(() => setStatus(next)), setStartFailure);
    return () => {
      off();
      watch.close();
    };
  }, [setStatus]);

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
  }, [setStatus]);

  // A command refused for want of the workspace: the folder may have gone since the last status,
  // and the fresh one shows the screen that says so (as a reload would).
  useEffect(() => onWorkspaceRefused(() => void refreshStatus()), [refreshStatus]);

  // Settings that could not be read, and every other problem the status names, are mostly given back
  // outside the page (a command in a terminal): when the user comes back to the page, a fresh status
  // shows at once what is true now, and every pill follows it.
  const mendable = hasProblem(status);
  useEffect(() => {
    if (!mendable) return;
    const back = () => {
      if (document.visibilityState === 'visible') void refreshStatus();
    };
    window.addEventListener('focus', back);
    document.addEventListener('visibilitychange', back);
    return () => {
      window.removeEventListener('focus', back);
      document.removeEventListener('visibilitychange', back);
    };
  }, [mendable, refreshStatus]);

  const openSkillsSetup = useCallback(() => setSkillsSetupOpen(true), []);
  const closeSkillsSetup = useCallback(() => setSkillsSetupOpen(false), []);
  const finishSkillsSetup = useCallback(
    (next: Status) => {
      setStatus(next);
      setSkillsSetupOpen(false);
    },
    [setStatus],
  );

  const chooseFolder = useCallback((reason: string) => setFolderChoice(reason), []);
  const closeFolderChoice = useCallback(() => setFolderChoice(null), []);
  const folderChosen = useCallback(
    (next: Status) => {
      setStatus(next);
      setFolderChoice(null);
    },
    [setStatus],
  );
  // The choice belongs to the set-up it came from: another screen (the status found the folder gone,
  // say) ends it.
  const shown = status === null ? null : chooseScreen(status, skillsSetupOpen);
  useEffect(() => {
    if (shown !== 'onboarding') setFolderChoice(null);
  }, [shown]);

  if (startFailure !== null) return <StartFailure text={startFailure} />;
  // Once the program has ended, whatever screen is up can do nothing more: it says so above it.
  return (
    <>
      {status !== null && screen(status)}
      <ProgramGone />
    </>
  );

  function screen(status: Status) {
    switch (chooseScreen(status, skillsSetupOpen)) {
      case 'first-run':
        return <FirstRunWizard status={status} onDone={setStatus} />;
      case 'onboarding':
        return (
          <>
            <Activity mode={folderChoice === null ? 'visible' : 'hidden'}>
              <SkillsSetup
                status={status}
                onDone={finishSkillsSetup}
                onCancel={skillsSetupOpen ? closeSkillsSetup : undefined}
                onChooseFolder={chooseFolder}
                refreshStatus={refreshStatus}
              />
            </Activity>
            {folderChoice !== null && (
              <FirstRunWizard status={status} reason={folderChoice} onDone={folderChosen} onCancel={closeFolderChoice} />
            )}
          </>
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
}
