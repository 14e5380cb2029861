// The modal preview of one file. Media come through the preview origin (a separate port, so a
// file never runs as the page); texts come through file_text, which refuses large or non-UTF-8
// files with a text of its own. HTML is shown as its source here and runs only as a widget.

import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { backend } from '../backend';
import { errorText, toAssetUrl } from '../bridge';
import { inProgramWindow } from '../composer/droppedFiles';
import { useShownPath, type ShownPath } from '../feed/projectNames';
import { ReadableName, useReadableText } from './ReadableName';
import { folderOf, lastName, typeName } from './addresses';
import { CutPath } from './CutPath';
import { PathDialog, PATH_DIALOG_FILE, PATH_DIALOG_FILE_NOTE } from './desktopOpen';
import { FolderIcon } from './icons';
import { keepTabInside } from './focusTrap';

export const IMAGE_RE = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;
export const VIDEO_RE = /\.(mp4|webm|mov|m4v)$/i;
export const AUDIO_RE = /\.(mp3|wav|ogg|m4a|flac)$/i;
export const TEXT_RE = /\.(txt|md|csv|json|py|js|ts|tsx|jsx|html|css|xml|ya?ml|toml|log|ini|cfg|rs|sql|sh|bat)$/i;

// A file's type is read from its own name, never from white space that name ends with.
export const isImage = (rel: string) => IMAGE_RE.test(typeName(rel));
export const isVideo = (rel: string) => VIDEO_RE.test(typeName(rel));
export const isAudio = (rel: string) => AUDIO_RE.test(typeName(rel));
export const isTextFile = (rel: string) => TEXT_RE.test(typeName(rel));

export type MediaKind = 'image' | 'video' | 'audio';

export function mediaKind(rel: string): MediaKind | null {
  if (isImage(rel)) return 'image';
  if (isVideo(rel)) return 'video';
  if (isAudio(rel)) return 'audio';
  return null;
}

export type ViewerState =
  | { kind: 'loading' }
  | { kind: MediaKind; src: string }
  | { kind: 'text'; text: string }
  | { kind: 'unsupported' }
  | { kind: 'error'; message: string };

/** The last "/" part of an address: the file's name as the program shows it. */
export const fileName = lastName;

export interface FileViewerProps {
  rel: string;
  scope: string | null;
  /** `rel` is an entry's address as the review lists it. */
  listed?: boolean;
  onClose: () => void;
}

export function FileViewer({ rel, scope, listed, onClose }: FileViewerProps) {
  const [state, setState] = useState<ViewerState>({ kind: 'loading' });
  // Without a window the desktop opens nothing: the file's own address opens in a new tab of this
  // browser instead, and its place is shown as a path to copy.
  const onDesktop = inProgramWindow();
  const [abs, setAbs] = useState('');
  const [placeShown, setPlaceShown] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // A modal dialog: the focus moves into it while it is open and back where it was afterwards.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  useEffect(() => {
    let live = true;
    setState({ kind: 'loading' });
    const media = mediaKind(rel);
    const fail = (e: unknown) => {
      if (live) setState({ kind: 'error', message: errorText(e) });
    };
    if (media) {
      backend.fileAbs(rel, scope, listed).then((abs) => {
        if (live) setState({ kind: media, src: toAssetUrl(abs) });
      }, fail);
    } else if (isTextFile(rel)) {
      backend.fileText(rel, scope, listed).then((text) => {
        if (live) setState({ kind: 'text', text: typeof text === 'string' ? text : String(text ?? '') });
      }, fail);
    } else {
      setState({ kind: 'unsupported' });
    }
    return () => {
      live = false;
    };
  }, [rel, scope, listed]);

  useEffect(() => {
    if (onDesktop) return;
    let live = true;
    setAbs('');
    backend.fileAbs(rel, scope, listed).then(
      (path) => {
        if (live && typeof path === 'string') setAbs(path);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [rel, scope, listed, onDesktop]);

  // The viewer lies above any drawer, so it takes Escape and Tab before a drawer's own handler
  // sees them: Escape closes only the viewer, and Tab stays among the viewer's controls.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const box = panel.current;
      // The path dialog above the viewer handles its own keys.
      if (document.activeElement instanceof Element && document.activeElement.closest('dialog[open]')) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        closeRef.current();
      } else if (e.key === 'Tab' && box) {
        e.stopPropagation();
        const active = document.activeElement;
        keepTabInside(box, e, active === box || !(active instanceof Node) || !box.contains(active));
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  // The name and folders as the program wrote the address: names that differ only by white space
  // at their ends or by their Unicode form stay apart.
  const name = fileName(rel);
  const folder = folderOf(rel);
  const shown = useShownPath();
  const readable = useReadableText();
  const quiet = (action: (rel: string, scope: string | null, listed?: boolean) => Promise<unknown>) => () => {
    action(rel, scope, listed).catch(() => {});
  };

  return createPortal(
    <div className="modal-bg" onClick={onClose}>
      <div
        ref={panel}
        className="viewer"
        role="dialog"
        aria-modal="true"
        aria-label={readable(name)}
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
      >
        {/* The file's name once, then the folder it lies in (a connected folder by its name), cut
            in the middle when long; the whole path is the folder's tooltip. */}
        <div className="viewer-head">
          <b className="viewer-name">
            <ReadableName address={name} plain />
          </b>
          <span className="viewer-where muted small grow" title={folder === '' ? undefined : readable(rel)}>
            {folder !== '' && (
              <>
                <FolderIcon size={12} />
                <CutPath className="viewer-folder" path={folder} />
              </>
            )}
          </span>
          <button type="button" className="ghost" title="Закрыть (Esc)" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="viewer-body">
          <ViewerBody state={state} name={readable(name)} onDesktop={onDesktop} shown={shown} />
        </div>
        <div className="row" style={{ justifyContent: 'flex-end', padding: '8px 14px', borderTop: '1px solid var(--line)' }}>
          {onDesktop ? (
            <>
              <button type="button" className="ghost" onClick={quiet(backend.fileBrowser)}>
                В браузере
              </button>
              <button type="button" className="ghost" onClick={quiet(backend.openFile)}>
                Приложение по умолчанию
              </button>
              <button type="button" className="ghost" onClick={quiet(backend.fileReveal)}>
                Показать в папке
              </button>
            </>
          ) : (
            <>
              {abs !== '' && (
                <a className="viewer-tab-link" href={toAssetUrl(abs)} target="_blank" rel="noopener noreferrer">
                  В новой вкладке
                </a>
              )}
              <button type="button" className="ghost" disabled={abs === ''} onClick={() => setPlaceShown(true)}>
                Где лежит файл
              </button>
            </>
          )}
        </div>
        {placeShown && abs !== '' && (
          <PathDialog path={abs} title={PATH_DIALOG_FILE} note={PATH_DIALOG_FILE_NOTE} onClose={() => setPlaceShown(false)} />
        )}
      </div>
    </div>,
    document.body,
  );
}

interface ViewerBodyProps {
  state: ViewerState;
  name: string;
  onDesktop: boolean;
  shown: ShownPath;
}

function ViewerBody({ state, name, onDesktop, shown }: ViewerBodyProps) {
  switch (state.kind) {
    case 'loading':
      return <div className="muted">Загрузка…</div>;
    case 'image':
      return <img src={state.src} alt={name} />;
    case 'video':
      return <video src={state.src} controls />;
    case 'audio':
      return <audio src={state.src} controls />;
    case 'text':
      return <pre className="viewer-text">{state.text}</pre>;
    case 'unsupported':
      return (
        <div className="muted">
          {onDesktop
            ? 'Встроенного просмотра для этого типа нет — откройте файл в приложении по умолчанию.'
            : 'Встроенного просмотра для этого типа нет — откройте файл в новой вкладке браузера или скопируйте его путь.'}
        </div>
      );
    case 'error':
      return <div className="err">{shown(state.message)}</div>;
  }
}
