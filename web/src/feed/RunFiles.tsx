// The files one run produced: a preview per file (widget, image or player), a button that opens
// the file, and the accept buttons while the file still waits in the session's sandbox.

import { memo, useContext, useState, type MouseEvent } from 'react';
import { backend } from '../backend';
import { toAssetUrl } from '../bridge';
import { inProgramWindow } from '../composer/droppedFiles';
import { ViewFileContext } from '../content/desktopOpen';
import { lastName, typeName } from '../content/addresses';
import { isAudio, isImage, isVideo } from '../content/FileViewer';
import { FileIcon } from '../content/icons';
import { WidgetFrame } from '../content/WidgetFrame';
import { formatSize, LEGACY_SCOPE } from '../labels';
import { fileDestination } from '../review/destination';
import { FileDestination } from '../review/FileDestination';
import { ReadableName, useReadableText } from '../content/ReadableName';
import { useShownPath } from './projectNames';
import type { RunFile } from './reducer';
import { fateLabel, type FileFate } from './runReview';

/** Opens the feed's file context menu; without a scope the menu uses the shown session's. */
export type FileContextHandler = (event: MouseEvent, rel: string, scope?: string, listed?: boolean) => void;

/** A file of the old shared sandbox, which belongs to no session (the program's own folder). */
export function isLegacyOutFile(file: RunFile): boolean {
  return file.abs.includes('/.kestrune/out/');
}

const HTML = /\.html?$/i;

/** What the review list says of a file that waits: the fields the card shows. */
export interface WaitingFile {
  overwrites?: boolean;
  target?: string;
  destination_problem?: boolean;
}

interface RunFileCardProps {
  file: RunFile;
  scope: string;
  pending: boolean;
  /**
   * Why the waiting copy can only be rejected (a FIFO, a link, a project no longer connected...), as
   * the review list says it; its card then offers no accept.
   */
  problem?: string;
  /** What became of the file in review, when it was left for review and no longer waits. */
  fate?: FileFate;
  /** The review list's entry while the file waits. */
  waiting?: WaitingFile;
  onAccept?: () => void;
  onContext: FileContextHandler;
  onFollowup?: (text: string) => void;
}

export function RunFileCard({ file, scope, pending, problem, fate, waiting, onAccept, onContext, onFollowup }: RunFileCardProps) {
  // Where the preview is loaded from: the sandbox copy, and once that is gone, the place the program
  // names for the file, never one the page puts together from names it shows.
  const [fallback, setFallback] = useState<string | null>(null);
  const [gone, setGone] = useState(false);
  const src = toAssetUrl(fallback ?? file.abs);
  const { rel } = file;

  const failed = () => {
    if (fallback !== null) return setGone(true);
    if (file.target) return setFallback(file.target);
    // The file where it is now: the program looks in the sandbox, then in the user's folders.
    backend.fileAbs(rel, scope).then(
      (abs) => (typeof abs === 'string' && abs !== file.abs ? setFallback(abs) : setGone(true)),
      () => setGone(true),
    );
  };
  const view = useContext(ViewFileContext);
  // While the file waits, the card names it by its review address, which names exactly the waiting
  // copy; afterwards by the same text as a path, which finds the copy in the sandbox first, then the
  // user's file. Both are the address the program gave, which it reads back to exactly this name.
  const listed = pending ? true : undefined;
  const openFile = () => {
    // Without a window nothing could open on a desktop: the file is shown in the page's viewer.
    if (view && !inProgramWindow()) return view(rel, scope, listed);
    backend.openFile(rel, scope, listed).catch(() => setGone(true));
  };
  const context = (event: MouseEvent) => onContext(event, rel, scope, listed);

  const shown = useShownPath();
  const readable = useReadableText();
  const shownRel = readable(rel);
  const name = lastName(rel);
  const where = fileDestination(rel, waiting?.target ?? file.target, shown);
  const overwrites = pending && waiting?.overwrites === true && !problem;
  const size = formatSize(file.size);
  const tooltip = gone
    ? 'Файла больше нет — возможно, его отклонили'
    : `${shownRel} · ${size} — открыть, ПКМ — меню`;
  // A rejected copy went to the trash: under its name the workspace holds another file (an older
  // version, or none), which the card must not pass off as what was rejected.
  const rejected = fate === 'rejected';

  let preview = null;
  if (!gone && !rejected) {
    if (HTML.test(typeName(rel))) {
      preview = <WidgetFrame src={src} rel={rel} onFollowup={onFollowup} onError={failed} onContext={context} />;
    } else if (isImage(rel)) {
      preview = <img src={src} alt={shownRel} title={tooltip} onClick={openFile} onError={failed} onContextMenu={context} />;
    } else if (isVideo(rel)) {
      preview = <video src={src} controls preload="metadata" onError={failed} onContextMenu={context} />;
    } else if (isAudio(rel)) {
      preview = <audio src={src} controls preload="metadata" onError={failed} onContextMenu={context} />;
    }
  }

  return (
    <div className={`run-file${preview ? ' media' : ''}${gone ? ' gone' : ''}${rejected ? ' rejected' : ''}`}>
      {preview}
      <div>
        {rejected ? (
          <span className="file-name" title={`${shownRel} · ${size} — файл отклонён и убран в корзину рабочей папки`}>
            <FileIcon size={13} />{' '}
            <s>
              <ReadableName address={name} plain />
            </s>
            <span className="muted">{` · ${size}`}</span>
          </span>
        ) : (
          <button type="button" className="file-link" title={tooltip} onClick={openFile} onContextMenu={context}>
            <FileIcon size={13} /> <ReadableName address={name} plain />
            <span className="muted">{` · ${size}`}</span>
          </button>
        )}
        {/* The folders the file goes to, as the review drawer shows them: the name alone would not
            tell x/y.txt from y.txt. */}{' '}
        <FileDestination where={where} />
        {overwrites && <strong className="warn small review-overwrites">{' · заменит существующий файл'}</strong>}
        {!pending && fateLabel(fate) !== null && (
          <span className={`run-file-fate ${fate}`}>{` · ${fateLabel(fate)}`}</span>
        )}
        {pending && onAccept && (
          <>
            {' '}
            <button
              type="button"
              className="primary small-btn"
              disabled={Boolean(problem)}
              title={problem ? 'Можно только отклонить' : 'Сохранить файл в рабочую папку'}
              onClick={onAccept}
            >
              Принять
            </button>
          </>
        )}
        {pending && problem && <div className="warn small review-problem-text">{problem}</div>}
      </div>
    </div>
  );
}

interface RunFilesProps {
  files: RunFile[];
  session: string;
  pendingRels: Set<string>;
  /** Why a waiting file can only be rejected, by its `rel`, as the review list says it. */
  problems?: ReadonlyMap<string, string>;
  /** The fate of each file the run left for review, once the review list covers the run. */
  fates?: ReadonlyMap<string, FileFate> | null;
  /** The review list's entry of each waiting file, by its `rel`. */
  waiting?: ReadonlyMap<string, WaitingFile>;
  onAcceptFiles?: (rels: string[]) => void;
  onFollowup?: (text: string) => void;
  onContext: FileContextHandler;
}

export const RunFiles = memo(function RunFiles(props: RunFilesProps) {
  const { files, session, pendingRels, problems, fates, waiting, onAcceptFiles, onFollowup, onContext } = props;
  const cards = files.map((file) => {
    const legacy = isLegacyOutFile(file);
    return { file, scope: legacy ? LEGACY_SCOPE : session, pending: !legacy && pendingRels.has(file.rel) };
  });
  // What can only be rejected is left out of "accept all", which would stop at it.
  const pending = cards.filter((c) => c.pending && !problems?.get(c.file.rel)).map((c) => c.file.rel);
  return (
    <div className="run-files">
      {pending.length > 1 && onAcceptFiles && (
        <div className="run-files-head">
          <button type="button" className="primary small-btn" onClick={() => onAcceptFiles(pending)}>
            {`Разрешить все (${pending.length})`}
          </button>{' '}
          <span className="muted">файлы пока в песочнице — «Принять» сохранит их в рабочую папку</span>
        </div>
      )}
      {cards.map(({ file, scope, pending: isPending }, i) => (
        <RunFileCard
          key={`${i}:${file.rel}`}
          file={file}
          scope={scope}
          pending={isPending}
          problem={isPending ? problems?.get(file.rel) : undefined}
          fate={scope === LEGACY_SCOPE ? undefined : fates?.get(file.rel)}
          waiting={isPending ? waiting?.get(file.rel) : undefined}
          onAccept={onAcceptFiles ? () => onAcceptFiles([file.rel]) : undefined}
          onContext={onContext}
          onFollowup={onFollowup}
        />
      ))}
    </div>
  );
});
