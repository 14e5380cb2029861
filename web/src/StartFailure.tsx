/** Shown instead of everything else when the page could not start; it stays for good. */
export function StartFailure({ text }: { text: string }) {
  return <div className="fatal">Ошибка запуска: {text}</div>;
}
