// How a pasted file travels to the back-end: as the request's own body (see invokeBytes), which the
// browser reads from its copy of the file and sends off the page's thread. Nothing of it passes
// through the page's script, so a paste of tens of megabytes neither stops the page from drawing
// nor costs it the memory of an encoded copy.

import { backend } from '../backend';

/** The back-end refuses a paste of more than 64 MiB; exactly 64 MiB is accepted. */
export const PASTE_LIMIT = 64 * 1024 * 1024;

/**
 * Saves a pasted file in the inbox: resolves with the back-end's answer (the saved path), rejects
 * with its error text. The size of a file is known before any of it is read, so a file over the
 * limit is not read at all: only its size is sent, and the back-end answers at once with its
 * refusal.
 */
export function importPasted(file: Blob, name: string): Promise<unknown> {
  if (file.size > PASTE_LIMIT) return backend.importBytesOfSize(name, file.size);
  return backend.importBytes(name, file);
}
