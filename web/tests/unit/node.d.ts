// The few Node.js pieces the page's unit tests use beside the DOM (the page itself never runs in Node,
// so the project carries no Node typings).

declare module 'node:child_process' {
  export function execFileSync(file: string, args: readonly string[], options?: { input?: Uint8Array }): Uint8Array;
}

declare function setImmediate(callback: () => void): unknown;
