// @vitest-environment jsdom
import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { StartFailure } from '../../src/StartFailure';

describe('StartFailure', () => {
  it.each([
    // The program's refusal of an address without the launch's key is told in words, with what to do.
    ['token required', /^Ошибка запуска: .*без ключа доступа.*Откройте адрес, который программа напечатала при запуске/],
    // Any other failure keeps its own text.
    ['нет связи с ядром', /^Ошибка запуска: нет связи с ядром$/],
    ['host not allowed', /^Ошибка запуска: host not allowed$/],
  ])('%s', (text, shown) => {
    const { container } = render(<StartFailure text={text} />);
    const block = container.querySelector('.fatal');
    expect(block?.textContent).toMatch(shown);
    expect(block?.textContent).not.toContain('token required');
  });
});
