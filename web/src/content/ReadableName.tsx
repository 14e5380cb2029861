// An address drawn for a person (see names.ts): its own characters, with the marks of what cannot be
// seen drawn apart from them, and a connected folder named by its name in place of its id.

import { useCallback } from 'react';
import { useShownPath } from '../feed/projectNames';
import { addressOfText, readableName, readableText, type NamePart } from '../names';

export function NameParts({ parts }: { parts: readonly NamePart[] }) {
  return (
    <>
      {parts.map((part, i) => {
        switch (part.kind) {
          case 'text':
            return part.text;
          case 'unnormal':
            return (
              <span key={i} className="name-unnormal">
                {part.text}
              </span>
            );
          case 'mark':
            return (
              <span key={i} className="name-mark" title={part.title}>
                {part.text}
              </span>
            );
          case 'nfd':
            return (
              <span key={i} className="name-nfd" title={part.title}>
                {part.text}
              </span>
            );
        }
      })}
    </>
  );
}

/** `address` (a name, a path) as a person reads it; `plain` leaves connected folders' ids as they are. */
export function ReadableName({ address, className, plain = false }: { address: string; className?: string; plain?: boolean }) {
  const shown = useShownPath();
  const { parts } = readableName(plain ? address : shown(address));
  return (
    <span className={className === undefined ? 'readable-name' : `readable-name ${className}`}>
      <NameParts parts={parts} />
    </span>
  );
}

/** The plain-text reading of an address with connected folders by their names: tooltips, labels. */
export function useReadableText(): (address: string) => string {
  const shown = useShownPath();
  return useCallback((address: string) => readableName(shown(address)).text, [shown]);
}

/** What a person reads for a path or name the page has as its own text (a setting, a chooser's list). */
export function readableOfText(text: string): string {
  return readableText(addressOfText(text));
}

/** A path or name given as its own text, drawn as a person reads it; its plain reading is the tooltip. */
export function TextName({ text, className }: { text: string; className?: string }) {
  const name = readableName(addressOfText(text));
  return (
    <span className={className} title={name.text}>
      <NameParts parts={name.parts} />
    </span>
  );
}
