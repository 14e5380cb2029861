// Folders that are no good as the workspace or a project folder, whichever way they were picked:
// the whole home folder (or one that holds it, up to "/") gives the agent every file of the user,
// and a skills folder that is not there silently finds no skills.

import { backend } from '../backend';
import { errorText } from '../bridge';
import { FOLDER_MISSING, toListing, typedPath } from './FolderBrowser';

export type FolderUse = 'workspace' | 'project';

/** Whether `folder` is `home` or holds it. */
export function holdsHome(folder: string, home: string): boolean {
  if (home === '' || !folder.startsWith('/')) return false;
  const f = typedPath(folder);
  const h = typedPath(home);
  return f === h || f === '/' || h.startsWith(`${f}/`);
}

/** Why `folder` is risky for `use`, or '' when it is not. */
export function folderRisk(folder: string, home: string, use: FolderUse): string {
  if (!holdsHome(folder, home)) return '';
  const what =
    typedPath(folder) === typedPath(home) ? 'Это вся ваша домашняя папка' : `Папка ${typedPath(folder)} содержит всю вашу домашнюю папку`;
  return use === 'workspace'
    ? `${what}: Kestrune сложит в неё историю, временные скрипты и служебную папку .kestrune, а агент сможет читать и менять любые ваши файлы. Лучше создать для Kestrune отдельную папку, например «Kestrune».`
    : `${what}: агент сможет читать и менять любые ваши файлы, а поиск по ней будет долгим. Надёжнее подключить отдельную папку проекта.`;
}

let home: Promise<string> | null = null;

/** The user's home folder as the back-end names it; '' when it cannot tell. Asked once. */
export function homeFolder(): Promise<string> {
  home ??= backend.browseFolder('~', false, false).then(
    (value) => toListing(value).home,
    () => {
      home = null;
      return '';
    },
  );
  return home;
}

/** Forgets the home folder (tests). */
export function forgetHomeFolder(): void {
  home = null;
}

/**
 * Why a skills folder cannot be used, or '' when it can (or when the back-end could not tell: a
 * folder it may not read, a mount that does not answer, is left to the user).
 */
export async function skillsFolderProblem(folder: string): Promise<string> {
  if (!folder.startsWith('/')) return `Каталог скилов «${folder}» — укажите полный путь, он начинается с «/».`;
  try {
    await backend.browseFolder(folder, false, false);
    return '';
  } catch (e) {
    const text = errorText(e);
    if (text.startsWith(FOLDER_MISSING)) return `Каталог скилов «${folder}» не найден — исправьте путь или уберите строку.`;
    if (text.startsWith('Это не папка: ')) return `Каталог скилов «${folder}» — это файл, а не папка.`;
    return '';
  }
}
