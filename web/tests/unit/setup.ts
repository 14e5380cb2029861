// Set up once for every page unit test.
import { configure } from '@testing-library/dom';
import { afterEach } from 'vitest';

// waitFor and the find queries poll for a state; on a starved machine it comes late but comes.
configure({ asyncUtilTimeout: 60000 });

// The worker reports each test to the runner and waits at most 60 s for the answer. The answer is
// read only when the worker's event loop turns, and a file of synchronous tests never lets it turn:
// once the loop comes round, the timers run before the waiting answer is read, and a file that took
// over a minute on a busy machine fails a green suite. Letting the loop go round after every test
// bounds that stretch by one test instead of one file. Two immediates: the first may run in the
// round that is already past its poll phase, the second comes after a poll. The real setImmediate is
// kept because a test may fake the timers and leave them faked.
const immediate = globalThis.setImmediate;
const nextCheck = () => new Promise<void>((resolve) => immediate(() => resolve()));
afterEach(async () => {
  await nextCheck();
  await nextCheck();
});
