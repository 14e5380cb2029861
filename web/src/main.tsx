import { ready } from './boot';
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { errorText } from './bridge';
import { StartFailure } from './StartFailure';
import { warmMarkdown } from './content/MarkdownView';
import { whileStartLogLoads } from './feed/logPreload';

// The feed draws Markdown first once the start session's log is in; the renderer warms up meanwhile.
whileStartLogLoads(warmMarkdown);

const root = createRoot(document.getElementById('root')!);

// The asset base must be known before anything renders, so that previews can build their
// addresses synchronously.
ready.then(
  () =>
    root.render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  (e: unknown) => root.render(<StartFailure text={errorText(e)} />),
);
