import { defineConfig } from 'vitest/config';

// The back-end embeds whatever lands in dist/ and the page refers to its files by name, so the
// build must stay exactly one HTML file, one script and one stylesheet: no split chunks, no
// public/ copies, no inlined assets, and no preload helper.
export default defineConfig({
  base: '/',
  publicDir: false,
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    // A test's own waits are for states, not times; on a starved machine (every core busy, thousands
    // of processes) a test that takes under a second alone takes many, so only one that hangs is cut.
    testTimeout: 60000,
    hookTimeout: 60000,
    teardownTimeout: 60000,
    // Each file in its own process: a file's jsdom, timers and module mocks cannot reach another's,
    // and a slow file holds up only its own worker. The worker's calls to the runner time out after a
    // minute of a blocked event loop; the setup file lets the loop turn after every test, and no
    // test file is one long synchronous stretch (the Markdown states are split by answer).
    pool: 'forks',
    setupFiles: ['tests/unit/setup.ts'],
  },
});
