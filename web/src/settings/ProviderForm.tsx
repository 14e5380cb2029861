import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ChangeEvent } from 'react';
import { backend } from '../backend';
import { errorText } from '../bridge';
import { providerLabels, type ProviderKind } from '../labels';
import type { Config, SetStatus, Status } from '../status';
import { groupDigits, pluralRu } from '../text';
import {
  canLoadModels,
  isSignedIn,
  modelEntries,
  modelIdOf,
  modelListKey,
  providerOf,
  providerRecord,
  withContextWindow,
  withProvider,
  type ModelEntry,
} from './providerDraft';
import { UlvoAccountBox } from './UlvoAccountBox';

export interface ProviderFormProps {
  draft: Config;
  /** Receives a whole new draft. */
  onChange: (draft: Config) => void;
  /** The account status (a Status snapshot). */
  status: Status;
  /** Replaces the host's account status (after a sign-in or sign-out). */
  onStatus: SetStatus;
}

const KINDS = Object.keys(providerLabels) as ProviderKind[];

export const EMPTY_LIST_TEXT = 'Провайдер вернул пустой список — введите модель вручную.';

interface FetchedList {
  key: string;
  models: ModelEntry[];
}

export function ProviderForm({ draft, onChange, status, onStatus }: ProviderFormProps) {
  const kind = typeof draft?.active === 'string' ? draft.active : '';
  const provider = providerOf(draft, kind);
  const signedIn = isSignedIn(kind, status);
  const listKey = modelListKey(kind, provider, signedIn);
  const modelId = modelIdOf(provider);
  const canLoad = canLoadModels(kind, provider, signedIn);

  const [fetched, setFetched] = useState<FetchedList | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [keyFieldOpen, setKeyFieldOpen] = useState(false);
  // The link that reveals the key field disappears with the click: the field takes the focus.
  const keyInput = useRef<HTMLInputElement>(null);
  const focusKey = useRef(false);
  useEffect(() => {
    if (focusKey.current && keyInput.current) {
      focusKey.current = false;
      keyInput.current.focus();
    }
  });

  // The newest values, for answers that arrive after the form has changed.
  const latest = useRef({ draft, onChange, listKey });
  useLayoutEffect(() => {
    latest.current = { draft, onChange, listKey };
  });
  // Every load and every tab choice takes a new number; only the newest load may answer.
  const generation = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const shownModels = useMemo(() => (fetched !== null && fetched.key === listKey ? fetched.models : []), [fetched, listKey]);

  const load = useCallback(() => {
    const { draft: from, listKey: key } = latest.current;
    const forKind = typeof from?.active === 'string' ? from.active : '';
    const mine = ++generation.current;
    setLoading(true);
    setError('');
    const current = () => mounted.current && generation.current === mine;
    backend.listModels(forKind, providerRecord(from, forKind)).then(
      (answer) => {
        if (!current()) return;
        setLoading(false);
        if (latest.current.listKey !== key) return;
        const models = modelEntries(answer);
        setFetched({ key, models });
        if (models.length === 0) {
          setError(EMPTY_LIST_TEXT);
          return;
        }
        // Pick the first model only while none is set, on the draft as it is now: edits made
        // while the list was on its way stay.
        const now = latest.current.draft;
        if (modelIdOf(providerOf(now, forKind)) === '') {
          latest.current.onChange(withProvider(now, forKind, { model: models[0].id }));
        }
      },
      (e: unknown) => {
        if (!current()) return;
        setLoading(false);
        if (latest.current.listKey !== key) return;
        setError(errorText(e));
      },
    );
  }, []);

  // Load on the first showing and whenever the kind or the sign-in changes; typing an address
  // or a key waits for the button.
  const canLoadNow = useRef(canLoad);
  canLoadNow.current = canLoad;
  useEffect(() => {
    if (canLoadNow.current) load();
  }, [kind, signedIn, load]);

  const chooseKind = (next: string) => {
    generation.current += 1;
    setFetched(null);
    setLoading(false);
    setError('');
    onChange({ ...draft, active: next });
  };

  const setProvider = (changes: Parameters<typeof withProvider>[2]) => onChange(withProvider(draft, kind, changes));

  const windows = provider.context_windows;
  const storedWindow = modelId !== '' && windows && Object.hasOwn(windows, modelId) ? windows[modelId] : undefined;
  const windowText = typeof storedWindow === 'number' && Number.isFinite(storedWindow) ? String(storedWindow) : '';
  const apiWindow = shownModels.find((m) => m.id === modelId)?.context_window ?? null;

  const onWindowInput = (e: ChangeEvent<HTMLInputElement>) => {
    if (modelId === '') return;
    const typed = e.target.value.trim();
    const tokens = typed === '' ? null : Number(typed);
    onChange(withContextWindow(draft, kind, modelId, tokens !== null && Number.isFinite(tokens) ? tokens : null));
  };

  const isUlvo = kind === 'ulvo';
  const showKeyLink = isUlvo && !signedIn && !keyFieldOpen && provider.api_key === '';
  const showKey = kind !== 'ollama' && !signedIn && (!isUlvo || keyFieldOpen || provider.api_key !== '');
  const model = provider.model;
  const extraOption = model.trim() !== '' && !shownModels.some((m) => m.id === model);

  const ids = {
    url: useId(),
    key: useId(),
    model: useId(),
    window: useId(),
    windowHint: useId(),
    mediaHint: useId(),
  };

  return (
    <div className="form provider-form">
      <div className="tabs" role="group" aria-label="Провайдер">
        {KINDS.map((k) => (
          <button
            key={k}
            type="button"
            className={k === kind ? 'tab on' : 'tab'}
            data-label={providerLabels[k]}
            aria-pressed={k === kind}
            onClick={() => chooseKind(k)}
          >
            {providerLabels[k]}
          </button>
        ))}
      </div>

      {isUlvo && <UlvoAccountBox status={status} onStatus={onStatus} />}

      {isUlvo && (
        <div>
          <label className="check">
            <input
              type="checkbox"
              checked={draft?.ulvo_media === true}
              aria-describedby={ids.mediaHint}
              onChange={(e) => onChange({ ...draft, ulvo_media: e.target.checked })}
            />
            <span>Использовать для генерации media</span>
          </label>
          <div className="hint" id={ids.mediaHint}>
            Агент сможет делать картинки, видео и озвучку через API ULVO — платно, с кошелька; каждый раз спросит
            разрешение.
          </div>
        </div>
      )}

      <div>
        <label htmlFor={ids.url}>
          <span>Адрес API</span>
        </label>
        <input
          id={ids.url}
          type="text"
          spellCheck={false}
          autoComplete="off"
          placeholder="https://…/v1"
          value={provider.base_url}
          title={provider.base_url !== '' ? provider.base_url : undefined}
          onChange={(e) => setProvider({ base_url: e.target.value })}
        />
      </div>

      {showKeyLink && (
        <div>
          <button type="button" className="linkbtn" onClick={() => {
              focusKey.current = true;
              setKeyFieldOpen(true);
            }}>
            …или вставить ключ API вручную
          </button>
        </div>
      )}

      {showKey && (
        <div>
          <label htmlFor={ids.key}>
            <span>Ключ</span>
          </label>
          <input
            id={ids.key}
            ref={keyInput}
            type="password"
            autoComplete="off"
            spellCheck={false}
            placeholder="sk-…"
            value={provider.api_key}
            onChange={(e) => setProvider({ api_key: e.target.value })}
          />
        </div>
      )}

      <div>
        <label htmlFor={ids.model}>
          <span>Модель</span>
        </label>
        <div className="row model-row">
          {shownModels.length > 0 ? (
            <select id={ids.model} value={model} title={model} onChange={(e) => setProvider({ model: e.target.value })}>
              {extraOption && <option value={model}>{model}</option>}
              {shownModels.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.id}
                </option>
              ))}
            </select>
          ) : (
            <input
              id={ids.model}
              type="text"
              spellCheck={false}
              autoComplete="off"
              placeholder="имя модели"
              value={model}
              title={model !== '' ? model : undefined}
              onChange={(e) => setProvider({ model: e.target.value })}
            />
          )}
          <button type="button" className="ghost" disabled={loading || !canLoad} onClick={load}>
            {loading ? '…' : shownModels.length > 0 ? 'Обновить список' : 'Загрузить список'}
          </button>
        </div>
      </div>

      <div>
        <label htmlFor={ids.window}>
          <span>Контекстное окно модели, токены</span>
        </label>
        <input
          id={ids.window}
          type="number"
          min={4096}
          max={4000000}
          step={1}
          placeholder="Авто"
          disabled={modelId === ''}
          value={windowText}
          aria-describedby={ids.windowHint}
          onChange={onWindowInput}
        />
        <div className="hint" id={ids.windowHint}>
          {apiWindow !== null
            ? `Авто по данным API — ${groupDigits(apiWindow)} ${pluralRu(apiWindow, ['токен', 'токена', 'токенов'])}. Пустое поле использует этот лимит.`
            : 'Пустое поле берёт размер из API. Если сервер его не сообщает, Kestrune использует 32 768 токенов.'}
        </div>
      </div>

      {error !== '' && (
        <div className="hint err" role="alert">
          {error}
        </div>
      )}
      <div className="hint">Модель должна поддерживать вызов инструментов (tool calling).</div>
    </div>
  );
}
