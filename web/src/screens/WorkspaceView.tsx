// The screen the user works in: the header, the sidebar of sessions, the feed of the current session,
// the review panels and the composer, wired to the status and to each other. Each part's own work is
// in its module under main-screen/.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { backend, type PermissionAnswer } from '../backend';
import { errorText } from '../bridge';
import { Composer } from '../composer/Composer';
import { useComposer } from '../composer/useComposer';
import { useFolderOpener } from '../content/desktopOpen';
import { warmMarkdown } from '../content/MarkdownView';
import { Feed } from '../feed/Feed';
import { feedKey, isForSession, type SessionEvent } from '../feed/reducer';
import { LEGACY_SCOPE } from '../labels';
import { pythonPill } from '../main-screen/StatusPills';
import { useReviewLists } from '../main-screen/useReviewLists';
import { ProjectNamesContext, projectNames } from '../feed/projectNames';
import { useSessionList } from '../main-screen/useSessionList';
import { useSessionOps } from '../main-screen/useSessionOps';
import { useSessionFeed } from '../main-screen/useSessionFeed';
import { useRefreshOnReturn } from '../main-screen/useRefreshOnReturn';
import { useSidebarEdits } from '../main-screen/useSidebarEdits';
import { countWaiting, otherWaiting, type WaitingAsks } from '../main-screen/waiting';
import { isDisconnected, projectFolders, projectShownPaths, projectTrouble, type FolderTrouble } from '../main-screen/projectChoice';
import { WorkspaceHeader } from '../main-screen/WorkspaceHeader';
import { configWayOut, SessionProblem } from '../main-screen/SessionProblem';
import { HiddenFix } from '../HiddenFix';
import { ReviewPanel, type ReviewItem } from '../review/ReviewPanel';
import type { QueueItem, SetStatus, Status } from '../status';
import {
  anySessionRunning,
  configFolderProblem,
  folderAddress,
  problemWayOut,
  sidebarProblems,
  unavailableProjects,
  workspaceMissing,
  workspaceProblem,
} from '../status';
import { useStatusPoll } from '../statusPoll';
import { ContextMeter } from '../main-screen/ContextMeter';
import { UpdateBanner } from '../main-screen/UpdateBanner';
import { MemoryDialog } from '../memory/MemoryDialog';
import type { SessionInfo } from '../sessions';
import { SettingsModal, type MemoryScope } from '../settings/SettingsModal';
import { WorkspaceGone } from '../main-screen/WorkspaceGone';
import { ProjectsDrawer } from '../sidebar/ProjectsDrawer';
import { SessionSidebar } from '../sidebar/SessionSidebar';
import { TasksDrawer } from '../sidebar/TasksDrawer';

export interface WorkspaceViewProps {
  status: Status;
  setStatus: SetStatus;
  refreshStatus: () => Promise<void>;
  /** Shows the skills set-up in place of this screen. */
  openSkillsSetup: () => void;
}

function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : [];
}


/** The message a run_end says it ended without storing, when it says so. */
function unsavedMessage(event: SessionEvent): { text: string; attachments: string[] } | null {
  const value = (event as { unsaved_message?: unknown }).unsaved_message;
  if (value === null || typeof value !== 'object') return null;
  const message = value as { text?: unknown; attachments?: unknown };
  const text = str(message.text);
  const attachments = texts(message.attachments);
  return text.trim() === '' && attachments.length === 0 ? null : { text, attachments };
}

export function WorkspaceView(props: WorkspaceViewProps) {
  const { status, refreshStatus } = props;
  useStatusPoll(anySessionRunning(status), refreshStatus);

  const workspacePath = str(status.config?.workspace);
  const workspace = workspacePath === '' ? null : workspacePath;
  const session = str(status.session);
  const key = feedKey(workspace, session);
  const runningSessions = texts(status.running_sessions);
  const running = status.running === true;
  const stopping = texts(status.stopping_sessions).includes(session);
  const queue: QueueItem[] = Array.isArray(status.queue) ? status.queue : [];
  const python = pythonPill(status);
  const preparing = python.preparing;
  const pct = typeof status.py_setup?.pct === 'number' ? status.py_setup.pct : 0;
  const disconnected = isDisconnected(status);
  const workspaceGone = workspaceMissing(status);
  const workspaceTrouble = workspaceProblem(status);
  // The same texts keep the same array, so the sidebar draws again only when they change.
  const troubleKey = JSON.stringify(projectTrouble(status));
  const foldersTrouble = useMemo(() => JSON.parse(troubleKey) as FolderTrouble[], [troubleKey]);

  const composer = useComposer({
    session,
    workspace,
    preparing,
    disconnected,
    workspaceGone,
    initialMode: str(status.config?.mode),
    refreshStatus,
  });
  const { setError, dropError, giveBack } = composer;

  // Live ends of the shown session's runs, counted: the review list tells what became of a run's
  // files only when it was loaded after that run ended.
  const endsSeen = useRef(0);
  const { sessionItems, sessionAsOf, legacyItems, reloadReview } = useReviewLists<ReviewItem>(
    key,
    session,
    workspace,
    () => endsSeen.current,
  );
  const { sessions, loading: sessionsLoading, reloadSessionList } = useSessionList<SessionInfo>(workspace, setError);
  const { switching, openSession, newSession } = useSessionOps({ session, refreshStatus, reloadSessionList, setError });
  const [waiting, setWaiting] = useState<WaitingAsks>(() => new Map());
  const [sidebarShown, setSidebarShown] = useState(true);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [memoryScope, setMemoryScope] = useState<MemoryScope | null>(null);
  const [drawer, setDrawer] = useState<'projects' | 'tasks' | null>(null);

  const activeProject = typeof status.config?.active_project === 'string' ? status.config.active_project : null;
  const now = useRef({ session, key, refreshStatus, reloadReview, reloadSessionList, sessions, activeProject, openSession, newSession, giveBack });
  now.current = { session, key, refreshStatus, reloadReview, reloadSessionList, sessions, activeProject, openSession, newSession, giveBack };

  const onEvent = useCallback((event: SessionEvent) => {
    if (event.kind === 'run_end' && isForSession(event, now.current.session)) endsSeen.current += 1;
    setWaiting((w) => countWaiting(w, event));
    // The answer's first drawing comes soon: the Markdown renderer warms up while the model
    // thinks (once a page), not in the middle of the stream.
    if (event.kind === 'run_start') setTimeout(warmMarkdown, 0);
    if (event.kind === 'run_start' || event.kind === 'run_end') {
      void now.current.refreshStatus();
      void now.current.reloadSessionList();
    }
    // A run that ended before its message was stored gives the message back to the user.
    const unsaved = event.kind === 'run_end' ? unsavedMessage(event) : null;
    if (unsaved !== null) now.current.giveBack(str(event.session) || now.current.session, unsaved.text, unsaved.attachments);
    if (
      isForSession(event, now.current.session) &&
      (event.kind === 'run_end' ||
        event.kind === 'tool_result' ||
        event.kind === 'auto_accept' ||
        event.kind === 'reviewed')
    ) {
      now.current.reloadReview();
    }
  }, []);
  const feed = useSessionFeed(key, session, setError, onEvent);
  const shownItems = feed.items;

  useEffect(() => {
    reloadReview();
  }, [key, reloadReview]);

  // A connected folder added, removed or given back changes where waiting files go (and whether
  // they can go at all): the lists are read anew at once, not when another session is opened.
  const folderList = JSON.stringify(projectFolders(status).map((f) => [f.id, f.path]));
  const foldersSeen = useRef(folderList);
  useEffect(() => {
    if (foldersSeen.current === folderList) return;
    foldersSeen.current = folderList;
    reloadReview();
  }, [folderList, reloadReview]);

  useRefreshOnReturn(refreshStatus);

  useEffect(() => {
    void reloadSessionList();
  }, [session, workspace, reloadSessionList]);

  // A folder put back in its place may hold more than when it went (or the lists may have been
  // asked for while it was away): its sessions and prepared files are read anew.
  const wasGone = useRef(workspaceGone);
  useEffect(() => {
    if (wasGone.current && !workspaceGone) {
      void reloadSessionList();
      reloadReview();
    }
    wasGone.current = workspaceGone;
  }, [workspaceGone, reloadSessionList, reloadReview]);

  const answer = useCallback(
    async (id: string, value: PermissionAnswer) => {
      try {
        await backend.answer(now.current.session, id, value);
      } catch (e) {
        setError(errorText(e));
      }
    },
    [setError],
  );

  // What became of the accepted files reaches the feed as the session's "reviewed" event. A refusal
  // stays on the error line until an accept goes through (its way out used, say).
  const acceptRefusal = useRef('');
  const accept = useCallback(
    async (rels: string[]) => {
      try {
        await backend.accept(rels, now.current.session);
        dropError(acceptRefusal.current);
        acceptRefusal.current = '';
      } catch (e) {
        acceptRefusal.current = errorText(e);
        setError(acceptRefusal.current);
      }
      now.current.reloadReview();
    },
    [setError, dropError],
  );

  // A connected folder gone from its place or back in it: the waiting files are read anew at once,
  // so that one that would replace a file there says so before anything is accepted, and a refusal
  // that told of the folder's absence is no longer shown.
  const unavailableKey = JSON.stringify(unavailableProjects(status));
  const unavailableSeen = useRef(unavailableKey);
  useEffect(() => {
    if (unavailableSeen.current === unavailableKey) return;
    unavailableSeen.current = unavailableKey;
    dropError(acceptRefusal.current);
    acceptRefusal.current = '';
    reloadReview();
  }, [unavailableKey, reloadReview, dropError]);

  // A follow-up from an HTML result only goes into the composer, after the user's own draft, naming
  // the widget: a page the model wrote never starts a run by itself; the user reads it and sends it.
  const { putText, runContinue: continueRun } = composer;
  const followup = useCallback(
    (text: string, source?: string) => putText(typeof text === 'string' ? text : '', typeof source === 'string' ? source : ''),
    [putText],
  );
  const runContinue = useCallback(() => void continueRun(), [continueRun]);

  const pendingRels = useMemo(
    () => new Set(sessionItems.map((item) => str((item as { rel?: unknown } | null)?.rel))),
    [sessionItems],
  );
  // What the drawer offers only to reject, the feed's cards offer only to reject too.
  const reviewProblems = useMemo(() => {
    const problems = new Map<string, string>();
    for (const item of sessionItems) {
      const { rel, problem } = (item ?? {}) as { rel?: unknown; problem?: unknown };
      if (typeof problem === 'string' && problem !== '') problems.set(str(rel), problem);
    }
    return problems;
  }, [sessionItems]);
  const reviewWaiting = useMemo(() => new Map(sessionItems.map((item) => [str(item?.rel), item])), [sessionItems]);
  const { renameSession, pinSession, archiveSession, deleteSession } = useSidebarEdits(now);

  // Every status poll brings a new configuration object; the map is built anew only when the
  // connected folders themselves change, so the sidebar does not re-derive its rows each time. The
  // paths are in the lossless form the status gives, which the folders' names are read from.
  const foldersKey = JSON.stringify(projectShownPaths(status));
  const projectPaths = useMemo(
    () => new Map<string, string>(JSON.parse(foldersKey) as [string, string][]),
    [foldersKey],
  );
  const folderNames = useMemo(() => projectNames(projectPaths), [projectPaths]);
  const runningKey = runningSessions.join('\n');
  // A new set only when the running sessions change, so the sidebar's rows are not redrawn on
  // every status poll.
  const busySessions = useMemo(() => new Set(runningKey === '' ? [] : runningKey.split('\n')), [runningKey]);
  const closeDrawer = useCallback(() => setDrawer(null), []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const closeMemory = useCallback(() => setMemoryScope(null), []);
  const memoryChanged = useCallback(() => void now.current.refreshStatus(), []);

  const waitingElsewhere = otherWaiting(waiting, session);
  const runningCount = runningSessions.length;
  const sessionRuns = runningSessions.includes(session);
  const folderOpener = useFolderOpener();
  // The workspace button: the folder, or, when it is gone, the choice of it again. The status is
  // asked anew as well: the folder may have gone since the last one, and the page then says so.
  const [chooseAsked, setChooseAsked] = useState(false);
  const chooseTaken = useCallback(() => setChooseAsked(false), []);
  const openWorkspace = () => {
    if (workspaceGone) {
      setChooseAsked(true);
      return;
    }
    void refreshStatus();
    folderOpener.openFolder(folderAddress(status, workspacePath)).catch(() => {
      // Opening the folder is a convenience; a refusal is not reported.
    });
  };

  const screen = (
    <div className="ws">
      <WorkspaceHeader
        status={status}
        workspaceGone={workspaceGone}
        workspaceTrouble={workspaceTrouble}
        foldersTrouble={foldersTrouble}
        onWorkspace={openWorkspace}
        onProjects={() => setDrawer('projects')}
        onTasks={() => setDrawer('tasks')}
        onSettings={() => setSettingsOpen(true)}
        waitingElsewhere={waitingElsewhere}
        onOpenSession={(id) => void openSession(id)}
        runningCount={runningCount}
        sidebarShown={sidebarShown}
        onToggleSidebar={() => setSidebarShown((shown) => !shown)}
        openSkillsSetup={props.openSkillsSetup}
        openMemory={setMemoryScope}
      />
      {configFolderProblem(status) !== '' && (
        // A configuration folder the program cannot write in (one run with sudo leaves root's): the
        // settings read, but no change of them is kept until the user gives the folder back.
        <div className="config-banner small err" role="alert">
          {configFolderProblem(status)}
          <HiddenFix
            text={configFolderProblem(status)}
            path={configWayOut(status, configFolderProblem(status))}
            onCleared={() => void now.current.refreshStatus()}
          />
        </div>
      )}
      <UpdateBanner busy={runningCount > 0} />
      <main>
        <SessionSidebar
            key={workspacePath}
            hidden={!sidebarShown}
            unavailable={workspaceGone}
            sessionsProblem={status.sessions_problem}
            sessionsClear={problemWayOut(status, ['sessions_folder'], status.sessions_problem ?? '')}
            keptProblems={sidebarProblems(status)}
            foldersTrouble={foldersTrouble}
            onSessionsCleared={() => {
              void now.current.refreshStatus();
              void now.current.reloadSessionList();
            }}
            items={sessions}
            current={session}
            project={activeProject}
            projectPaths={projectPaths}
            busy={busySessions}
            asks={waiting}
            loading={sessionsLoading}
            onOpen={openSession}
            onNew={newSession}
            onRename={renameSession}
            onPin={pinSession}
            onArchive={archiveSession}
            onDelete={deleteSession}
          />
        <div className={composer.dragging ? 'chat drag' : 'chat'} aria-busy={switching}>
          {!workspaceGone && (
            <SessionProblem
              status={status}
              onCleared={() => {
                void now.current.refreshStatus();
                void now.current.reloadSessionList();
              }}
            />
          )}
          {workspaceGone ? (
            <div className="feed">
              <WorkspaceGone
                path={workspacePath}
                problem={workspaceTrouble}
                config={status.config}
                onSaved={props.setStatus}
                onBack={props.setStatus}
                chooseAsked={chooseAsked}
                onChooseTaken={chooseTaken}
              />
            </div>
          ) : shownItems.length === 0 ? (
            <div className="feed">
              <div className="empty">
                <h2>Что сделать?</h2>
                <p>
                  Опишите задачу и приложите файлы: перетащите в окно, вставьте из буфера (Ctrl+V) или нажмите на
                  скрепку. Например: «Сгруппируй продажи по регионам из sales.csv, построй график и сделай отчёт
                  report.md».
                </p>
                <p className="small">
                  Каждый шаг агента виден ниже: что он решил, какой инструмент вызвал, с какими аргументами и что
                  получил.
                </p>
              </div>
            </div>
          ) : (
            // The feed keeps to its newest item while the reader is at its bottom.
            <Feed
              key={key}
              items={shownItems}
              keyShift={feed.keyShift}
              onAnswer={answer}
              workspace={workspacePath}
              session={session}
              onContinue={preparing ? undefined : runContinue}
              onFollowup={preparing ? undefined : followup}
              pendingRels={pendingRels}
              reviewProblems={reviewProblems}
              reviewWaiting={reviewWaiting}
              reviewState={sessionAsOf < 0 ? 'none' : sessionAsOf < endsSeen.current ? 'old' : 'fresh'}
              onAcceptFiles={sessionRuns ? undefined : accept}
            />
          )}
          <ReviewPanel
            key={`review:${key}`}
            items={sessionItems}
            reload={reloadReview}
            scope={session}
            running={sessionRuns}
            foldersKey={unavailableKey}
          />
          <ReviewPanel
            key={`legacy:${workspacePath}`}
            items={legacyItems}
            reload={reloadReview}
            scope={LEGACY_SCOPE}
            foldersKey={unavailableKey}
          />
          <Composer
            composer={composer}
            preparing={preparing}
            pct={pct}
            disconnected={disconnected}
            running={running}
            stopping={stopping}
            queue={queue}
            meter={<ContextMeter key={key} items={shownItems} />}
            saidElsewhere={sidebarShown && !workspaceGone ? status.sessions_problem : null}
          />
        </div>
      </main>
      {drawer === 'projects' && (
        <ProjectsDrawer
          status={status}
          onChange={props.setStatus}
          onClose={closeDrawer}
          onSettings={() => setSettingsOpen(true)}
        />
      )}
      {drawer === 'tasks' && (
        <TasksDrawer
          status={status}
          sessions={sessions}
          onOpen={openSession}
          onClose={closeDrawer}
          onRefresh={refreshStatus}
        />
      )}
      {settingsOpen && (
        <SettingsModal
          status={status}
          onClose={closeSettings}
          onSaved={props.setStatus}
          onOpenMemory={setMemoryScope}
        />
      )}
      {memoryScope !== null && <MemoryDialog scope={memoryScope} onClose={closeMemory} onChanged={memoryChanged} />}
      {folderOpener.dialog}
    </div>
  );
  // Every path the main screen shows names a connected folder by its name, not by its id.
  return <ProjectNamesContext.Provider value={folderNames}>{screen}</ProjectNamesContext.Provider>;
}
