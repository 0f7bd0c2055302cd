import { defineConfig } from "vite";

// The page is served by the launcher from its own URI scheme: relative asset paths, one module
// script and one stylesheet, nothing inlined that the content-security policy would refuse.
export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.ts"],
  },
});
