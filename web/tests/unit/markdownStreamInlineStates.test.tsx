// Every state of a streamed answer is drawn exactly as the whole text at that moment would be: quotes and HTML, footnotes, links and references.
// The answers are split over files so that none runs long on a busy machine (markdownStates.tsx).

import { describeStates } from './markdownStates';

describeStates(5, 9);
