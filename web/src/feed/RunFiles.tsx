// The files one run produced: a preview per file (widget, image or player), a button that opens
// the file, and the accept buttons while the file still waits in the session's sandbox.

import { memo, useContext, useState, type MouseEvent } from 'react';
import { backend } from '../backend';
import { toAssetUrl } from '../bridge';
import { inProgramWindow } from '../composer/droppedFiles';
import { ViewFileContext } from '../content/desktopOpen';
import { fileName, isAudio, isImage, isVideo } from '../content/FileViewer';
import { FileIcon } from '../content/icons';
import { WidgetFrame } from '../content/WidgetFrame';
import { formatSize, LEGACY_SCOPE } from '../labels';
import { namesRawBytes } from '../review/destination';
import { useShownPath } from './projectNames';
import type { RunFile } from './reducer';
import { fateLabel, type FileFate } from './runReview';

/** Opens the feed's file context menu; without a scope the menu uses the shown session's. */
export type FileContextHandler = (event: MouseEvent, rel: string, scope?: string, listed?: boolean) => void;

/** A file of the old shared sandbox, which belongs to no session. */
export function isLegacyOutFile(file: RunFile): boolean {
  return file.abs.replaceAll('\\', '/').toLowerCase().includes('/.kestrune/out/');
}

const HTML = /\.html?$/i;

/**
 * Where a file can still be found once its sandbox copy is gone: the destination, else the file
 * at its place in the workspace (joined with this platform's separator).
 */
export function fallbackPath(file: RunFile, workspace: string): string | null {
  if (file.target) return file.target;
  if (workspace === '') return null;
  return `${workspace.replace(/[/\\]+$/, '')}/${file.rel}`;
}

interface RunFileCardProps {
  file: RunFile;
  workspace: string;
  scope: string;
  pending: boolean;
  /**
   * Why the waiting copy can only be rejected (a FIFO, a link, a project no longer connected...), as
   * the review list says it; its card then offers no accept.
   */
  problem?: string;
  /** What became of the file in review, when it was left for review and no longer waits. */
  fate?: FileFate;
  onAccept?: () => void;
  onContext: FileContextHandler;
  onFollowup?: (text: string) => void;
}

export function RunFileCard({ file, workspace, scope, pending, problem, fate, onAccept, onContext, onFollowup }: RunFileCardProps) {
  const [onFallback, setOnFallback] = useState(false);
  const [gone, setGone] = useState(false);
  const fallback = fallbackPath(file, workspace);
  const src = toAssetUrl(onFallback && fallback !== null ? fallback : file.abs);
  const { rel } = file;

  const failed = () => {
    if (!onFallback && fallback !== null) setOnFallback(true);
    else setGone(true);
  };
  const view = useContext(ViewFileContext);
  const openFile = () => {
    // Without a window nothing could open on a desktop: the file is shown in the page's viewer.
    // A card names its file by the review's address of it.
    if (view && !inProgramWindow()) return view(rel, scope, true);
    backend.openFile(rel, scope, true).catch(() => setGone(true));
  };
  const context = (event: MouseEvent) => onContext(event, rel, scope, true);

  const shownRel = useShownPath()(rel);
  const name = fileName(rel);
  const size = formatSize(file.size);
  const tooltip = gone ? 'Файла больше нет — возможно, его отклонили' : `${shownRel} · ${size} — открыть, ПКМ — меню`;
  // A rejected copy went to the trash: under its name the workspace holds another file (an older
  // version, or none), which the card must not pass off as what was rejected.
  const rejected = fate === 'rejected';

  let preview = null;
  // A name that is not UTF-8 has no path to preview it by: only its address names it.
  if (!gone && !rejected && !namesRawBytes(rel)) {
    if (HTML.test(rel)) {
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
            <FileIcon size={13} /> <s>{name}</s>
            <span className="muted">{` · ${size}`}</span>
          </span>
        ) : (
          <button type="button" className="file-link" title={tooltip} onClick={openFile} onContextMenu={context}>
            <FileIcon size={13} /> {name}
            <span className="muted">{` · ${size}`}</span>
          </button>
        )}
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
  workspace: string;
  session: string;
  pendingRels: Set<string>;
  /** Why a waiting file can only be rejected, by its `rel`, as the review list says it. */
  problems?: ReadonlyMap<string, string>;
  /** The fate of each file the run left for review, once the review list covers the run. */
  fates?: ReadonlyMap<string, FileFate> | null;
  onAcceptFiles?: (rels: string[]) => void;
  onFollowup?: (text: string) => void;
  onContext: FileContextHandler;
}

export const RunFiles = memo(function RunFiles(props: RunFilesProps) {
  const { files, workspace, session, pendingRels, problems, fates, onAcceptFiles, onFollowup, onContext } = props;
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
          workspace={workspace}
          scope={scope}
          pending={isPending}
          problem={isPending ? problems?.get(file.rel) : undefined}
          fate={scope === LEGACY_SCOPE ? undefined : fates?.get(file.rel)}
          onAccept={onAcceptFiles ? () => onAcceptFiles([file.rel]) : undefined}
          onContext={onContext}
          onFollowup={onFollowup}
        />
      ))}
    </div>
  );
});
