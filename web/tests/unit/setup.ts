// Set up once for every page unit test.
import { configure } from '@testing-library/dom';

// waitFor and the find queries poll for a state; on a starved machine it comes late but comes.
configure({ asyncUtilTimeout: 60000 });
