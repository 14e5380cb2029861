// The status of a configured workspace on the main screen, session "s1", for the main screen's tests.
import type { Status } from '../../src/status';

export function mainStatus(extra: Partial<Status> = {}): Status {
  return {
    config: {
      workspace: '/home/me/work',
      project_folders: [],
      active_project: null,
      onboarding_complete: true,
      active: 'openai',
      providers: { openai: { base_url: 'http://x/v1', api_key: '', model: 'gpt-test', context_windows: null } },
      mode: 'agent',
    },
    python: { path: '/usr/bin/python3', version: 'Python 3.11.2', source: 'system' },
    py_setup: null,
    skills: { loaded: true, count: 3 },
    memory: { global: 1, workspace: 2 },
    running: false,
    running_sessions: [],
    stopping_sessions: [],
    queue: [],
    session: 's1',
    session_project: null,
    ...extra,
  } as unknown as Status;
}
