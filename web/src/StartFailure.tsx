// What the page shows when it could not start. The failure a user meets most is an address without
// the launch's key (a bookmark, a copied link, an address from an earlier launch): the program
// refuses it with a short technical text, which says nothing to a user, so it is told in words. An
// address with no key at all is the same case (the bridge does not even ask).

import { TOKEN_REFUSAL } from './bridge';

export const TOKEN_FAILURE_TEXT =
  'Эта страница открыта без ключа доступа или со старым ключом (программа перезапускалась). ' +
  'Откройте адрес, который программа напечатала при запуске: он начинается с http://127.0.0.1 и содержит #token=.';

/** Shown instead of everything else when the page could not start; it stays for good. */
export function StartFailure({ text }: { text: string }) {
  const shown = text.trim() === TOKEN_REFUSAL ? TOKEN_FAILURE_TEXT : text;
  return <div className="fatal">Ошибка запуска: {shown}</div>;
}
