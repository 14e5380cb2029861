import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceHeader } from '../../src/main-screen/WorkspaceHeader';
import type { Status } from '../../src/status';

afterEach(cleanup);

function header(status: Partial<Status>) {
  const noop = vi.fn();
  render(
    <WorkspaceHeader
      status={{ running_sessions: [], ...status } as unknown as Status}
      workspaceGone={false}
      workspaceTrouble=""
      foldersTrouble={[]}
      onWorkspace={noop}
      onProjects={noop}
      onTasks={noop}
      onSettings={noop}
      waitingElsewhere={[]}
      onOpenSession={noop}
      runningCount={0}
      sidebarShown
      onToggleSidebar={noop}
      openSkillsSetup={noop}
      openMemory={noop}
    />,
  );
  return {
    workspace: document.querySelector('.folder')!.textContent,
    project: document.querySelector('.project-btn')!.textContent,
  };
}

describe('the header names the workspace and the project from the paths the status gives', () => {
  it.each([
    // configured path, its lossless form in folders_shown, what the header reads
    ['a backslash is part of the name', '/srv/a\\b', '/srv/a\\\\b', 'a\\b'],
    ['an end space is marked', '/srv/proj ', '/srv/proj\\x20', 'proj␣'],
    ['a decomposed name reads as its letters, tagged', '/srv/Отче\u0308т', '/srv/Отче\\xCC\\x88т', 'Отче\u0308тNFD'],
    ['a byte that is not UTF-8 stays a byte', '/srv/bad\ufffd', '/srv/bad\\xFF', 'bad\\xFF'],
  ])('%s', (_why, path, shown, read) => {
    const names = header({
      config: { workspace: path, project_folders: [{ id: 'p-1', path }], active_project: 'p-1' } as never,
      folders_shown: { workspace: shown, projects: { 'p-1': shown } },
    });
    expect(names.workspace).toBe(` Kestrune: ${read}`);
    expect(names.project).toBe(`Проект: ${read} ▾`);
  });

  it('reads a configured path without the forms as one name, never cut at a backslash', () => {
    const names = header({ config: { workspace: '/srv/a\\b', project_folders: [{ id: 'p-1', path: '/srv/a\\b' }], active_project: 'p-1' } as never });
    expect(names.workspace).toBe(' Kestrune: a\\b');
    expect(names.project).toBe('Проект: a\\b ▾');
  });
});
