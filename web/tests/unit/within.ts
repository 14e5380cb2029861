// A bound on a promise a test awaits: it settles as the promise does, or fails after `ms` naming
// what was awaited, so a state that never comes is a failure with its reason rather than the
// runner's bare time-out.
export async function within<T>(promise: Promise<T>, what: string, ms = 30000): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${ms / 1000} s for ${what}, in vain`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}
