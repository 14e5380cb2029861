// Every state of a streamed answer is drawn exactly as the whole text at that moment would be: headings, tables, lists and code.
// The answers are split over files so that none runs long on a busy machine (markdownStates.tsx).

import { describeStates } from './markdownStates';

describeStates(0, 5);
