// Label tables and formatters that several screens share.

export type Mode = 'plan' | 'agent' | 'auto';

/** Agent modes in the order the composer's tabs show them. */
export const modeLabels: Record<Mode, string> = {
  plan: 'План',
  agent: 'Агент',
  auto: 'Авто',
};

export const modeDescriptions: Record<Mode, string> = {
  plan: 'Только смотрит файлы и пишет план — ничего не меняет и не запускает',
  agent: 'Работает и спрашивает разрешение на опасные действия (по правилам в настройках)',
  auto: 'Работает без запросов разрешения и применяет файлы в конце задачи. Запреты из настроек действуют.',
};

export type ProviderKind = 'ulvo' | 'openai' | 'ollama';

/** Provider kinds in tab order. */
export const providerLabels: Record<ProviderKind, string> = {
  ulvo: 'ULVO',
  openai: 'OpenAI-совместимый',
  ollama: 'Ollama (локально)',
};

export const toolLabels: Record<string, string> = {
  list: 'Список файлов',
  read: 'Чтение',
  glob: 'Поиск файлов',
  grep: 'Поиск по тексту',
  write: 'Запись',
  edit: 'Правка',
  delete: 'Удаление',
  skill: 'Скил',
  python: 'Python',
  browser: 'Браузер',
  browser_js: 'JS в браузере',
  web_search: 'Веб-поиск ULVO',
  media: 'Медиа ULVO',
  memory: 'Память',
};

/** A tool's label; a tool the table does not know is shown by its name. */
export function toolLabel(name: string): string {
  return Object.hasOwn(toolLabels, name) ? toolLabels[name] : name;
}

/** The review scope of the shared sandbox that belongs to no session. */
export const LEGACY_SCOPE = '@legacy';

const KIB = 1024;
const MIB = 1024 * 1024;

export function formatSize(bytes: number): string {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} МБ`;
  if (bytes >= KIB) return `${(bytes / KIB).toFixed(1)} КБ`;
  return `${bytes} Б`;
}
