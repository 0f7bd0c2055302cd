import { defineConfig } from "vitest/config";

// The page in Debian's chromium, served from dist/ (build first).
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    maxWorkers: 3,
  },
});
