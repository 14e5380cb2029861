import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../src/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/bridge')>();
  return { ...real, invoke: vi.fn(() => new Promise<never>(() => {})) };
});

import { ProjectsDrawer } from '../../src/sidebar/ProjectsDrawer';
import { projectLeftOut, type Status } from '../../src/status';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const why =
  'Папку «/home/me/Кеструн/.kestrune» нельзя подключить: это служебная папка .kestrune рабочей папки «/home/me/Кеструн» или папка в ней, а там программа хранит историю всех сессий, память и песочницы. Выберите другую папку. Пока она в списке подключённых, инструменты агента её не видят.';

function status(extra: Record<string, unknown> = {}): Status {
  return {
    config: {
      workspace: '/home/me/Кеструн',
      project_folders: [
        { id: 'inner', path: '/home/me/Кеструн/.kestrune' },
        { id: 'beta', path: '/home/me/Бета' },
      ],
      active_project: null,
    },
    running_sessions: [],
    stopping_sessions: [],
    session: 's1',
    ...extra,
  } as unknown as Status;
}

describe('a connected folder that the tools leave out', () => {
  it('is read from the status only for its own id and only as a text', () => {
    expect(projectLeftOut(status({ projects_left_out: { inner: why } }), 'inner')).toBe(why);
    expect(projectLeftOut(status({ projects_left_out: { inner: why } }), 'beta')).toBe('');
    expect(projectLeftOut(status({ projects_left_out: ['x'] }), '0')).toBe('');
    expect(projectLeftOut(status({ projects_left_out: { inner: 5 } }), 'inner')).toBe('');
    expect(projectLeftOut(status(), 'inner')).toBe('');
    expect(projectLeftOut(null, 'inner')).toBe('');
  });

  it('is said beside that folder, before anything about its AGENTS.md', () => {
    render(
      <ProjectsDrawer
        status={status({ projects_left_out: { inner: why }, agents_left_out: { inner: 'AGENTS.md недоступен' } })}
        onChange={vi.fn()}
        onClose={vi.fn()}
        onSettings={vi.fn()}
      />,
    );
    const buttons = within(screen.getByRole('group', { name: 'Выбрать проект' }))
      .getAllByRole('button')
      .filter((b) => b.hasAttribute('aria-pressed'));
    expect(buttons.map((b) => b.textContent)).toEqual([
      'Все проектыРабота с несколькими папками',
      '.kestrune/home/me/Кеструн/.kestruneИнструменты агента не видят эту папку',
      'Бета/home/me/БетаПамять проекта: AGENTS.md',
    ]);
    const note = document.getElementById(buttons[1].getAttribute('aria-describedby') ?? '');
    expect(note?.textContent).toBe(why);
    expect(screen.queryByText('AGENTS.md недоступен')).toBeNull();
  });
});
