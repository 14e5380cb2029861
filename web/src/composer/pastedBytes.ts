// How a pasted file travels to the back-end: its bytes as base64 text (a third more than the bytes,
// where a JSON array of numbers costs up to four characters a byte and made big pastes too large
// for the bridge).

/**
 * The back-end refuses a paste of more than 64 MiB. Of a bigger one only this much is sent, together
 * with the whole size, so the refusal comes back at the cost of a paste that fits; the back-end never
 * saves a part, whatever its limit.
 */
export const PASTE_SEND_LIMIT = 64 * 1024 * 1024 + 1;

export interface PastedBytes {
  data: string;
  /** Present only when `data` holds just the beginning of the file. */
  size?: number;
}

// The browser's own encoder: far quicker on tens of megabytes than any loop in a script.
function base64OfBlob(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(blob);
  });
}

export async function pastedBytes(file: Blob, limit = PASTE_SEND_LIMIT): Promise<PastedBytes> {
  if (file.size <= limit) return { data: await base64OfBlob(file) };
  return { data: await base64OfBlob(file.slice(0, limit)), size: file.size };
}
