import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ProjectNamesContext, projectNames, showProjectPaths } from '../../src/feed/projectNames';
import type { ToolEntry } from '../../src/feed/reducer';
import { ToolCard } from '../../src/feed/ToolCard';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => cleanup());

const ID = 'p-4afebfb828fe9cb522893668';
const names = projectNames(new Map([[ID, '/home/me/Проект/'], ['p-2', 'C:\\Work\\Гамма']]));

describe('connected folders shown by their names', () => {
  it.each([
    [`@projects/${ID}/заметка.md`, 'Проект/заметка.md'],
    [`@projects/${ID}`, 'Проект'],
    [`найдено: @projects/${ID}/a.md:3: x\n@projects/p-2/b.md:1: y`, 'найдено: Проект/a.md:3: x\nГамма/b.md:1: y'],
    ['@projects/p-unknown/a.md', '@projects/p-unknown/a.md'],
    [`@projects/${ID}x/a.md`, `@projects/${ID}x/a.md`],
    ['notes/a.md', 'notes/a.md'],
  ])('%j → %j', (text, want) => {
    expect(showProjectPaths(text, names)).toBe(want);
  });

  it('shows them in a tool card’s summary, arguments and result', () => {
    const entry: ToolEntry = {
      id: 't1',
      tool: 'grep',
      args: { pattern: 'итог', path: `@projects/${ID}` },
      status: 'ok',
      output: `@projects/${ID}/заметка.md:2: итог`,
    };
    const { container } = render(
      <ProjectNamesContext.Provider value={names}>
        <ToolCard entry={entry} onAnswer={() => {}} />
      </ProjectNamesContext.Provider>,
    );
    fireEvent.click(container.querySelector('.tool-head')!);
    expect(container.textContent).not.toContain('@projects/');
    expect(container.querySelector('.tool-output')!.textContent).toBe('Проект/заметка.md:2: итог');
    expect(container.querySelector('.tool-args')!.textContent).toContain('"path": "Проект"');
    // What the card was given is left as it was: the model's own path.
    expect(entry.args).toEqual({ pattern: 'итог', path: `@projects/${ID}` });
  });
});
