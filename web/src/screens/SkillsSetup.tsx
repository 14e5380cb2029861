import { HiddenFix } from '../HiddenFix';
import { profileProblem, skillsProblem } from '../main-screen/StatusPills';
import { memo, useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { backend } from '../backend';
import { errorText, listen, type Unlisten } from '../bridge';
import { MarkdownView } from '../content/MarkdownView';
import { isStatus, problemWayOut, type Profile, type SetStatus, type Status } from '../status';
import { limitChars } from '../text';
import {
  ABOUT_LIMIT,
  DEFAULT_STARTER_SKILLS,
  MAX_HISTORY,
  NAME_LIMIT,
  OPENING_MESSAGE,
  PAGE_SIZE,
  REPLY_CUT_NOTICE,
  REPLY_LIMIT,
  WORK_AREAS,
  appendExchange,
  catalogGroups,
  downloadBytes,
  extendAbout,
  filterSkills,
  formatMebibytes,
  inCatalog,
  initialProfile,
  initialSelection,
  nextProgress,
  readCatalog,
  readChatAnswer,
  readProgress,
  recommendForArea,
  replyFit,
  replyFitNotice,
  type HistoryEntry,
  type Progress,
  type StarterSkill,
} from './skillsSetupModel';
import { SkillsPassedOver, faultsWord, skillsFaults } from './SkillsPassedOver';
import { useNewestInView } from './useNewestInView';

export interface SkillsSetupProps {
  status: Status;
  /** Receives the status that finishing the set-up answered. */
  onDone: SetStatus;
  /** Present only when the user opened the set-up from the main screen. */
  onCancel?: () => void;
  /**
   * Leads to the choice of the workspace folder again, given the text of the failed save: offered
   * with that failure, since the folder may be why the set-up cannot be stored there.
   */
  onChooseFolder?: (reason: string) => void;
  /** Asks for the status again: after the way out of a problem it shows was taken. */
  refreshStatus?: () => void | Promise<void>;
}

type Stage = 'intro' | 'skills';

function pythonPct(status: Status | null | undefined): number | null {
  const setup = status?.py_setup;
  if (setup?.state !== 'running') return null;
  return typeof setup.pct === 'number' && Number.isFinite(setup.pct) ? setup.pct : 0;
}

/** The talk gives way down to this height (about 96 px of messages under its rule) before the profile's fields do. */
const CONVERSATION_FLOOR = 105;

// The conversation is rendered as Markdown, which is the costly part of the screen: it redraws
// only when an exchange is added, not while the user types. It is the part of the card that
// scrolls, with its newest message in view.
const Conversation = memo(function Conversation({ history }: { history: readonly HistoryEntry[] }) {
  const box = useRef<HTMLDivElement>(null);
  useNewestInView(box, history.length, CONVERSATION_FLOOR);
  return (
    <div className="setup-conversation" ref={box}>
      {history.map((entry, i) => (
        <div key={i} className={entry.role === 'user' ? 'setup-user' : 'setup-assistant'}>
          <MarkdownView content={entry.content} />
        </div>
      ))}
    </div>
  );
});

interface SkillLineProps {
  skill: StarterSkill;
  checked: boolean;
  recommended: boolean;
  disabled: boolean;
  onToggle: (id: string) => void;
}

const SkillLine = memo(function SkillLine({ skill, checked, recommended, disabled, onToggle }: SkillLineProps) {
  const state = skill.installed ? 'Установлен' : skill.bundled ? 'В приложении' : 'Скачать';
  return (
    <label>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={() => onToggle(skill.id)} />
      <span className="skill-text">
        <b>{skill.label}</b>
        {recommended && <span className="recommended">Рекомендуем</span>}
        <span className="small muted skill-meta">
          {state} · {skill.group} · {skill.description}
        </span>
      </span>
    </label>
  );
});

interface SkillOptionsProps {
  skills: readonly StarterSkill[];
  selected: ReadonlySet<string>;
  recommended: ReadonlySet<string>;
  disabled: boolean;
  onToggle: (id: string) => void;
}

// The listed part of the catalog. Typing into the profile text or another field of the screen
// leaves it alone; a changed selection redraws only the lines whose check changed.
const SkillOptions = memo(function SkillOptions({ skills, selected, recommended, disabled, onToggle }: SkillOptionsProps) {
  return (
    <div className="skill-options">
      {skills.map((skill) => (
        <SkillLine
          key={skill.id}
          skill={skill}
          checked={selected.has(skill.id)}
          recommended={recommended.has(skill.id)}
          disabled={disabled}
          onToggle={onToggle}
        />
      ))}
    </div>
  );
});

// Introduces the user to the agent and chooses its skills: a short profile, an optional talk with
// the platform's onboarding assistant, then the starter catalog. Only the finish stores anything;
// leaving through the cancel link (offered when the user came from the main screen) calls nothing.
export function SkillsSetup(props: SkillsSetupProps) {
  const config = props.status?.config;
  const [profile, setProfile] = useState<Profile>(() => initialProfile(config));
  const [catalog, setCatalog] = useState<StarterSkill[]>([]);
  const [loading, setLoading] = useState(true);
  const [catalogMessage, setCatalogMessage] = useState('');
  const [progress, setProgress] = useState<Progress | null>(null);
  const [selected, setSelected] = useState<string[]>(() => initialSelection(config));
  const [recommended, setRecommended] = useState<string[]>(() => [...DEFAULT_STARTER_SKILLS]);
  const [stage, setStage] = useState<Stage>('intro');
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [reply, setReply] = useState('');
  // The last edit of the reply was cut to the box's limit: said under the box until an edit goes
  // in whole or the reply is sent.
  const [replyCut, setReplyCut] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // The error line tells why the finish failed: the way to another folder is offered with it.
  const [finishFailed, setFinishFailed] = useState(false);
  const [search, setSearch] = useState('');
  const [area, setArea] = useState('');
  const [visibleCount, setVisibleCount] = useState(PAGE_SIZE);
  const fitNoticeId = useId();
  const cutNoticeId = useId();

  // Answers arrive after awaits: they read the catalog as it is then, and a second click before
  // the busy state has been drawn must not start a second call.
  const catalogRef = useRef<StarterSkill[]>(catalog);
  catalogRef.current = catalog;
  const busyRef = useRef(false);
  // A failed catalog stays the reason the skills cannot be saved, whichever stage is shown.
  const catalogFailure = useRef('');
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The catalog tells what the workspace already holds: it is asked for again when another folder
  // was chosen meanwhile (the way out of a failed finish), and a failure met in the old folder goes.
  const workspace = typeof config?.workspace === 'string' ? config.workspace : '';
  const shownWorkspace = useRef(workspace);
  useEffect(() => {
    let alive = true;
    if (shownWorkspace.current !== workspace) {
      shownWorkspace.current = workspace;
      catalogFailure.current = '';
      setError('');
      setFinishFailed(false);
      setLoading(true);
    }
    backend.onboardingCatalog().then(
      (answer) => {
        if (!alive) return;
        const read = readCatalog(answer);
        setCatalog(read.skills);
        setCatalogMessage(read.message);
        setLoading(false);
      },
      (e: unknown) => {
        if (!alive) return;
        catalogFailure.current = errorText(e);
        setError(catalogFailure.current);
        setLoading(false);
      },
    );
    return () => {
      alive = false;
    };
  }, [workspace]);

  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | null = null;
    listen<unknown>('skill_install', (payload) => {
      const incoming = readProgress(payload);
      if (alive && incoming) setProgress((kept) => nextProgress(kept, incoming));
    }).then(
      (off) => {
        if (alive) unlisten = off;
        else off();
      },
      () => {
        // Without the event stream the finish still works; only its progress line stays away.
      },
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  // The error line speaks of what the user did on the stage being left.
  const showStage = (next: Stage) => {
    setStage(next);
    setError(catalogFailure.current);
    setFinishFailed(false);
  };

  const chooseArea = (domain: string) => {
    setProfile((p) => ({ ...p, domain }));
    if (!WORK_AREAS.includes(domain)) return;
    const ids = recommendForArea(domain, catalog);
    setRecommended(ids);
    setSelected(ids);
  };

  const send = async () => {
    if (busyRef.current || history.length >= MAX_HISTORY) return;
    const typed = reply.trim();
    const message = typed === '' ? OPENING_MESSAGE : typed;
    const before = history;
    busyRef.current = true;
    setBusy(true);
    setError('');
    setFinishFailed(false);
    try {
      const answer = readChatAnswer(await backend.onboardingChat(profile, message, before));
      if (!mounted.current) return;
      setHistory(appendExchange(before, message, answer.message));
      if (typed !== '') setProfile((p) => ({ ...p, about: extendAbout(p.about, before, message) }));
      setReply('');
      setReplyCut(false);
      const known = [...new Set(inCatalog(answer.recommended, catalogRef.current))];
      if (known.length > 0) {
        setRecommended(known);
        setSelected(known);
      }
      if (answer.ready) showStage('skills');
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const save = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    setFinishFailed(false);
    setProgress(null);
    try {
      const next = await backend.onboardingFinish(profile, inCatalog(selected, catalog));
      busyRef.current = false;
      if (!mounted.current) return;
      setBusy(false);
      if (isStatus(next)) props.onDone(next);
    } catch (e) {
      busyRef.current = false;
      if (!mounted.current) return;
      setBusy(false);
      setError(errorText(e));
      setFinishFailed(true);
    }
  };

  const toggle = useCallback((id: string) => {
    setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  }, []);

  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const recommendedSet = useMemo(() => new Set(recommended), [recommended]);
  const groups = useMemo(() => catalogGroups(catalog), [catalog]);
  const matching = useMemo(() => filterSkills(catalog, search, area), [catalog, search, area]);
  const listed = useMemo(() => matching.slice(0, visibleCount), [matching, visibleCount]);
  const bytes = useMemo(() => downloadBytes(catalog, selected), [catalog, selected]);
  const setField = (field: keyof Profile) => (value: string) => setProfile((p) => ({ ...p, [field]: value }));

  const pct = pythonPct(props.status);
  const intro = stage === 'intro';
  const fitNotice = replyFitNotice(replyFit(profile.about, history, reply));
  const cutNotice = replyCut ? REPLY_CUT_NOTICE : '';
  const replyNotices = [cutNotice !== '' ? cutNoticeId : '', fitNotice !== '' ? fitNoticeId : ''].filter((id) => id !== '');
  const storedDomainOption = profile.domain !== '' && !WORK_AREAS.includes(profile.domain);

  const profileProblemText = profileProblem(props.status);
  const introStage = (
    <>
      {profileProblemText !== '' && (
        <>
          <div className="hint err" role="alert">
            {profileProblemText}
          </div>
          <HiddenFix
            text={profileProblemText}
            path={problemWayOut(props.status, ['user_file'], profileProblemText)}
            onCleared={() => void props.refreshStatus?.()}
          />
        </>
      )}
      <div className="form">
        <label>
          <span>Как к вам обращаться?</span>
          <input
            type="text"
            value={profile.name}
            onChange={(e) => setField('name')(limitChars(profile.name, e.target.value, NAME_LIMIT))}
          />
        </label>
        <label>
          <span>Область работы</span>
          <select value={profile.domain} onChange={(e) => chooseArea(e.target.value)}>
            <option value="">Выберите область…</option>
            {WORK_AREAS.map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
            {storedDomainOption && <option value={profile.domain}>{profile.domain}</option>}
          </select>
        </label>
        <label>
          <span>Ваши проекты и типичные задачи</span>
          <textarea
            rows={3}
            placeholder="Например: веду бухгалтерию нескольких компаний, сверяю выгрузки из 1С и готовлю отчёты."
            value={profile.about}
            onChange={(e) => setField('about')(limitChars(profile.about, e.target.value, ABOUT_LIMIT))}
          />
        </label>
      </div>
      {skillsFaults(props.status) > 0 && (
        <div className="hint warn setup-skill-faults">
          В папках навыков {faultsWord(skillsFaults(props.status))}: что не так и как это исправить — на шаге навыков.{' '}
          <button type="button" className="linkbtn" disabled={busy} onClick={() => showStage('skills')}>
            Показать
          </button>
        </div>
      )}
      <Conversation history={history} />
      <div className="hint">
        Помощник знакомства — Qwen через ULVO, бесплатно для пользователя. В диалог отправляются ваши ответы,
        документы не читаются.
      </div>
      {history.length > 0 && history.length < MAX_HISTORY && (
        <>
          <textarea
            className="setup-reply"
            rows={2}
            aria-label="Ответ помощнику знакомства"
            placeholder="Ваш ответ…"
            value={reply}
            disabled={busy}
            aria-describedby={replyNotices.length > 0 ? replyNotices.join(' ') : undefined}
            onChange={(e) => {
              const kept = limitChars(reply, e.target.value, REPLY_LIMIT);
              setReply(kept);
              setReplyCut(kept !== e.target.value);
            }}
          />
          {/* Present while the box is, so that the notices are read out when they appear. */}
          <div className="hint warn setup-cut" id={cutNoticeId} role="status">
            {cutNotice}
          </div>
          <div className="hint warn setup-fit" id={fitNoticeId} role="status">
            {fitNotice}
          </div>
        </>
      )}
      <div className="actions setup-actions">
        <button type="button" className="ghost" disabled={busy} onClick={() => showStage('skills')}>
          Выбрать навыки вручную
        </button>
        {history.length < MAX_HISTORY ? (
          <button
            type="button"
            className="primary"
            disabled={busy || (history.length > 0 && reply.trim() === '')}
            onClick={() => void send()}
          >
            {busy ? 'Помощник отвечает…' : history.length > 0 ? 'Ответить' : 'Обсудить с помощником'}
          </button>
        ) : (
          <button type="button" className="primary" onClick={() => showStage('skills')}>
            Перейти к навыкам
          </button>
        )}
      </div>
    </>
  );

  const skillsProblemText = skillsProblem(props.status);
  const skillsStage = (
    <>
      {skillsProblemText !== '' && (
        <>
          <div className="hint err" role="alert">
            {skillsProblemText}
          </div>
          <HiddenFix text={skillsProblemText} path={problemWayOut(props.status, ['skills_folder'], skillsProblemText)} />
        </>
      )}
      <SkillsPassedOver status={props.status} />
      {loading && (
        <div className="hint" role="status">
          Загружаю каталог навыков…
        </div>
      )}
      {catalogMessage !== '' && (
        <div className="hint" role="status">
          {catalogMessage}
        </div>
      )}
      <div className="row skill-selection">
        <button
          type="button"
          className="small-btn"
          disabled={busy || loading}
          onClick={() => setSelected(catalog.map((skill) => skill.id))}
        >
          Выбрать все
        </button>
        <button type="button" className="small-btn" disabled={busy} onClick={() => setSelected(recommended)}>
          Рекомендуемые
        </button>
        <span className="small muted">Выбрано: {selected.length}</span>
      </div>
      <div className="row skill-filters">
        <input
          type="search"
          aria-label="Найти навык"
          placeholder="Найти навык…"
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setVisibleCount(PAGE_SIZE);
          }}
        />
        <select
          aria-label="Область навыков"
          value={area}
          onChange={(e) => {
            setArea(e.target.value);
            setVisibleCount(PAGE_SIZE);
          }}
        >
          <option value="">{`Все области · ${catalog.length}`}</option>
          {groups.map((g) => (
            <option key={g} value={g}>
              {g}
            </option>
          ))}
        </select>
      </div>
      <SkillOptions
        skills={listed}
        selected={selectedSet}
        recommended={recommendedSet}
        disabled={busy}
        onToggle={toggle}
      />
      {matching.length > listed.length && (
        <button type="button" className="linkbtn" onClick={() => setVisibleCount((n) => n + PAGE_SIZE)}>
          Показать ещё ({matching.length - listed.length})
        </button>
      )}
      {bytes !== null && (
        <div className="hint">
          Загрузка выбранных навыков: до {formatMebibytes(bytes)} МБ. Сохранённые пакеты используются повторно без
          скачивания.
        </div>
      )}
      {busy && progress && (
        <div className="hint" role="status">
          Подготовка навыков: {progress.done} из {progress.total}
        </div>
      )}
      <label className="profile-review">
        <span>Что Kestrune запомнит о вашей работе</span>
        <textarea
          rows={3}
          value={profile.about}
          onChange={(e) => setField('about')(limitChars(profile.about, e.target.value, ABOUT_LIMIT))}
        />
      </label>
      <div className="actions">
        {/* Beside the buttons, not under the error line: in a low window the card has no room below. */}
        {error !== '' && finishFailed && props.onChooseFolder && (
          <button type="button" className="way-out" disabled={busy} onClick={() => props.onChooseFolder?.(error)}>
            Выбрать другую папку
          </button>
        )}
        <button type="button" className="ghost" disabled={busy} onClick={() => showStage('intro')}>
          Назад
        </button>
        <button
          type="button"
          className="primary"
          disabled={busy || loading || catalog.length === 0}
          onClick={() => void save()}
        >
          {busy ? 'Подготавливаю навыки…' : `Сохранить навыки (${selected.length})`}
        </button>
      </div>
    </>
  );

  return (
    <div className="onb">
      <div className="onb-card skill-setup">
        <div className="small muted">Настройка Kestrune · {intro ? 'Знакомство' : 'Навыки'}</div>
        <h1>{intro ? 'Давайте познакомимся' : 'Выберите навыки под вашу работу'}</h1>
        <p className="muted">
          {intro
            ? 'Расскажите о себе и проектах. Kestrune запомнит ваши задачи и предложит подходящие навыки.'
            : 'Отметьте нужное или выберите всё. Набор можно изменить позже по кнопке «Скилы».'}
        </p>
        {intro ? introStage : skillsStage}
        {error !== '' && (
          <>
            <div className="hint err" role="alert">
              {error}
            </div>
            <HiddenFix text={error} />
          </>
        )}
        {pct !== null && (
          <div className="preparing" role="status">
            <span aria-hidden="true">!</span>
            <span>
              Python ещё распаковывается ({pct}%). Настройку можно пройти сейчас, запуск задач станет доступен после
              подготовки.
            </span>
          </div>
        )}
        {props.onCancel && (
          <button type="button" className="linkbtn" disabled={busy} onClick={props.onCancel}>
            Вернуться без изменений
          </button>
        )}
      </div>
    </div>
  );
}
