import type { SetStatus, Status } from '../status';
import { anySessionRunning } from '../status';
import { useStatusPoll } from '../statusPoll';

export interface WorkspaceViewProps {
  status: Status;
  setStatus: SetStatus;
  refreshStatus: () => Promise<void>;
  /** Shows the skills set-up in place of this screen. */
  openSkillsSetup: () => void;
}

function skillsPillText(status: Status): string {
  const skills = status.skills;
  if (skills?.loaded !== true) return 'Скилы: загрузка…';
  return `Скилы: ${typeof skills.count === 'number' ? skills.count : 0}`;
}

// The main screen's frame: the header with the product name and the skills pill, and the empty
// chat column. Sessions, the feed and the composer fill it in.
export function WorkspaceView(props: WorkspaceViewProps) {
  const { status } = props;
  useStatusPoll(anySessionRunning(status), props.refreshStatus);
  return (
    <div className="ws">
      <header>
        <span className="brand">Kestrune</span>
        <span className="spacer" />
        <button
          type="button"
          className="pill"
          title="Настроить навыки под вашу работу"
          onClick={props.openSkillsSetup}
        >
          {skillsPillText(status)}
        </button>
      </header>
      <main>
        <div className="chat">
          <div className="feed">
            <div className="empty">
              <h2>Что сделать?</h2>
            </div>
          </div>
        </div>
      </main>
    </div>
  );
}
