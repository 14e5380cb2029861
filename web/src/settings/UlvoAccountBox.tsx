import { useEffect, useRef, useState } from 'react';
import { backend } from '../backend';
import { appWindow, errorText, listen, type Unlisten } from '../bridge';
import { isStatus, type SetStatus, type Status, type UlvoUser } from '../status';

export interface UlvoAccountBoxProps {
  status: Status;
  onStatus: SetStatus;
}

/** The platform's site, where the account, the wallet and the tariff live. */
export const ULVO_SITE = 'kestrune.ru';

interface LoginEvent {
  state?: unknown;
  message?: unknown;
}

interface WindowEvent {
  type?: unknown;
  focused?: unknown;
}

function present(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

function balanceOf(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

/** The small account line: only the parts the platform sent, joined by " · ". */
export function accountLine(user: Partial<UlvoUser> | null | undefined): string {
  if (!user || typeof user !== 'object') return '';
  const parts: string[] = [];
  if (present(user.email)) parts.push(user.email);
  if (present(user.plan)) parts.push(`тариф ${user.plan}`);
  const balance = balanceOf(user.balance_rub);
  if (balance !== null) parts.push(`баланс ${balance.toFixed(2)} ₽`);
  return parts.join(' · ');
}

// Failures of these actions are not shown: the next status tells how things stand.
const ignore = () => {};

export function UlvoAccountBox({ status, onStatus }: UlvoAccountBoxProps) {
  const [error, setError] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const mounted = useRef(true);
  // The newest replace operation: an answer applies to the host as it is when it arrives.
  const replace = useRef(onStatus);
  replace.current = onStatus;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The end of a browser sign-in arrives as an event; a new status follows it separately.
  useEffect(() => {
    let alive = true;
    let off: Unlisten | null = null;
    listen<LoginEvent>('ulvo_login', (event) => {
      if (!alive || !event || typeof event !== 'object') return;
      if (event.state === 'ok') setError('');
      else if (event.state === 'cancelled') setError('');
      else setError(typeof event.message === 'string' ? event.message : '');
    }).then(
      (unlisten) => {
        if (alive) off = unlisten;
        else unlisten();
      },
      ignore,
    );
    return () => {
      alive = false;
      off?.();
    };
  }, []);

  // A sign-in confirmed in the browser is picked up as soon as the user comes back to the window.
  useEffect(() => {
    let alive = true;
    let off: Unlisten | null = null;
    appWindow
      .onEvent<WindowEvent>((event) => {
        if (!alive || !event || typeof event !== 'object') return;
        if (event.type === 'focus' && event.focused === true) backend.ulvoPoke().catch(ignore);
      })
      .then(
        (unlisten) => {
          if (alive) off = unlisten;
          else unlisten();
        },
        ignore,
      );
    return () => {
      alive = false;
      off?.();
    };
  }, []);

  const signIn = async () => {
    setError('');
    setSigningIn(true);
    try {
      await backend.ulvoLogin();
    } catch (e) {
      if (mounted.current) {
        setError(errorText(e));
        setSigningIn(false);
      }
      return;
    }
    if (mounted.current) setSigningIn(false);
    // The new status shows the waiting state.
    try {
      const next = await backend.status();
      if (mounted.current && isStatus(next)) replace.current(next);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
  };

  const signOut = () => {
    backend.ulvoLogout().then((next) => {
      if (mounted.current && isStatus(next)) replace.current(next);
    }, ignore);
  };

  const account = status?.ulvo;
  if (account?.logged_in === true) {
    const user = account.user && typeof account.user === 'object' ? account.user : null;
    const line = accountLine(user);
    const name = present(user?.name) ? user.name : '';
    return (
      <div className="ulvo on">
        <div className="ellipsis" title={name !== '' ? `Вы вошли: ${name}` : undefined}>
          <b>Вы вошли</b>
          {name !== '' && `: ${name}`}
        </div>
        {line !== '' && (
          <div className="small muted ellipsis" title={line}>
            {line}
          </div>
        )}
        <div className="row ulvo-actions">
          <button
            type="button"
            className="ghost"
            title={`Тариф, баланс, расход и история запросов на ${ULVO_SITE}`}
            onClick={() => backend.ulvoCabinet().catch(ignore)}
          >
            Кабинет ↗
          </button>
          <button type="button" className="ghost" onClick={signOut}>
            Выйти
          </button>
        </div>
      </div>
    );
  }

  if (account?.pending === true) {
    return (
      <div className="ulvo">
        <b className="pulse">Ожидаем подтверждения…</b>
        <div className="hint">
          Войдите на {ULVO_SITE} в открывшемся браузере и нажмите «Разрешить вход».
        </div>
        <div className="row ulvo-actions">
          <button type="button" className="ghost" onClick={() => backend.ulvoReopen().catch(ignore)}>
            Открыть ссылку снова
          </button>
          <button type="button" className="ghost" onClick={() => backend.ulvoCancel().catch(ignore)}>
            Отмена
          </button>
        </div>
      </div>
    );
  }

  return (
    <div className="ulvo">
      <b>Аккаунт ULVO</b>
      <div className="hint">
        Оплата с вашего кошелька на {ULVO_SITE}, модели — по вашему тарифу. Ключ API не нужен.
      </div>
      {error !== '' && (
        <div className="hint err" role="alert">
          {error}
        </div>
      )}
      <div className="row ulvo-actions">
        <button type="button" className="primary" disabled={signingIn} onClick={() => void signIn()}>
          Войти через {ULVO_SITE}
        </button>
      </div>
    </div>
  );
}
