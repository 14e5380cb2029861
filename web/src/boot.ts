// Imported first by the entry, so that this runs before the rest of the page's code is evaluated:
// the bridge's start and the start status are asked for while React and the screens still load.
import { init } from './bridge';
import { watchStatusEarly } from './startStatus';

export const ready: Promise<void> = init();
watchStatusEarly();
