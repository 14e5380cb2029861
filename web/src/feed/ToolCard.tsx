// One tool call of a step: status, label, summary and, when opened or waiting for permission,
// the call's arguments, code and result.

import { HiddenFix } from '../HiddenFix';
import { memo, useState } from 'react';
import { toolLabel } from '../labels';
import { toolArgsSummary, type ToolEntry, type ToolStatus } from './reducer';
import { useShownPath } from './projectNames';
import { ReadableName } from '../content/ReadableName';
import { argsPieces, outputPieces, Pieces } from './toolNames';

export type AnswerChoice = 'once' | 'always' | 'reject';
export type AnswerHandler = (id: string, answer: AnswerChoice) => void;

export const toolStatusIcon: Record<ToolStatus, string> = {
  running: '…',
  ask: '?',
  ok: '✓',
  error: '✗',
  rejected: '⊘',
};

const CODE_ARG: Record<string, string> = { python: 'code', browser_js: 'code', write: 'content' };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The code text of a call: python and browser_js show `code`, write shows `content`. */
export function toolCodeText(tool: string, args: unknown): string | undefined {
  const key = Object.hasOwn(CODE_ARG, tool) ? CODE_ARG[tool] : undefined;
  if (key === undefined || !isObject(args)) return undefined;
  const v = args[key];
  if (v === undefined || v === null) return undefined;
  return typeof v === 'string' ? v : JSON.stringify(v);
}

/** The arguments the body lists: without the code keys when a code block shows them. */
function shownArgs(args: unknown, hasCode: boolean): unknown {
  if (!isObject(args) || !hasCode) return args;
  const { code: _code, content: _content, ...rest } = args;
  return rest;
}

function hasShownArgs(shown: unknown): boolean {
  if (shown === undefined || shown === null) return false;
  return isObject(shown) ? Object.keys(shown).length > 0 : true;
}

const PATH_TOOLS = new Set(['list', 'read', 'write', 'edit', 'delete']);

/**
 * The path a file tool's summary begins with, in the lossless form the model wrote it: the card shows
 * it as a person reads it. Null for any other summary.
 */
export function summaryPath(tool: string, args: unknown, summary: string): string | null {
  if (!isObject(args)) return null;
  const key = tool === 'glob' ? 'pattern' : PATH_TOOLS.has(tool) ? 'path' : null;
  const path = key === null ? undefined : args[key];
  if (typeof path !== 'string' || path === '') return null;
  return summary.startsWith(path) ? path : null;
}

/** The folders grep looks in, at the end of its summary (`/pattern/ в include`); null without. */
function summaryInclude(tool: string, args: unknown, summary: string): string | null {
  if (tool !== 'grep' || !isObject(args) || typeof args.include !== 'string' || args.include === '') return null;
  return summary.endsWith(` в ${args.include}`) ? args.include : null;
}

/** A tool call's duration: milliseconds under a second, else seconds with one decimal. */
export function toolDuration(ms: number): string {
  return ms < 1000 ? `${ms} мс` : `${(ms / 1000).toFixed(1)} с`;
}

interface ToolCardProps {
  entry: ToolEntry;
  onAnswer: AnswerHandler;
}

export const ToolCard = memo(function ToolCard({ entry, onAnswer }: ToolCardProps) {
  const [open, setOpen] = useState(false);
  const label = toolLabel(entry.tool);
  const code = toolCodeText(entry.tool, entry.args);
  const args = shownArgs(entry.args, code !== undefined);
  const asking = entry.status === 'ask';
  const showBody = open || asking;
  const shown = useShownPath();
  const summary = toolArgsSummary(entry.tool, entry.args);
  const path = summaryPath(entry.tool, entry.args, summary);
  const include = path === null ? summaryInclude(entry.tool, entry.args, summary) : null;
  return (
    <div className={`tool ${entry.status}`}>
      <button type="button" className="tool-head" onClick={() => setOpen((o) => !o)}>
        <span className="ic">{toolStatusIcon[entry.status] ?? entry.status}</span>
        <strong>{label}</strong>
        <span className="sum">
          {include !== null ? (
            <>
              {shown(summary.slice(0, summary.length - include.length))}
              <ReadableName address={include} />
            </>
          ) : path === null ? (
            shown(summary)
          ) : (
            <>
              <ReadableName address={path} />
              {summary.slice(path.length)}
            </>
          )}
        </span>
        {entry.ms !== undefined && entry.ms > 0 && <span className="ms">{toolDuration(entry.ms)}</span>}
        <span className="chev">{open ? '▾' : '▸'}</span>
      </button>
      {asking && (
        <div className="ask">
          <span>Разрешить этот вызов?</span>
          <button type="button" className="primary small-btn" onClick={() => onAnswer(entry.id, 'once')}>
            Разрешить
          </button>
          <button type="button" className="small-btn" onClick={() => onAnswer(entry.id, 'always')}>
            {`Всегда для «${label}»`}
          </button>
          <button type="button" className="danger small-btn" onClick={() => onAnswer(entry.id, 'reject')}>
            Запретить
          </button>
        </div>
      )}
      {showBody && (
        <div className="tool-body">
          {hasShownArgs(args) && (
            <>
              <div className="lbl">аргументы</div>
              <pre className="tool-args">
                <Pieces pieces={argsPieces(entry.tool, args)} />
              </pre>
            </>
          )}
          {code !== undefined && (
            <>
              <div className="lbl">{entry.tool === 'write' ? 'содержимое' : 'код'}</div>
              <pre className="tool-code">
                <code>{code}</code>
              </pre>
            </>
          )}
          {entry.output !== undefined && (
            <>
              <div className="lbl">результат</div>
              <pre className="tool-output">
                <Pieces pieces={outputPieces(entry.tool, entry.output, entry.status === 'error')} />
              </pre>
              <HiddenFix text={entry.output} />
            </>
          )}
        </div>
      )}
    </div>
  );
});
