import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "jsdom",
    setupFiles: ["tests/unit/setup/dom.ts", "tests/unit/setup/timers.ts"],
    // Only a guard against a hung test: on a CI machine busy with builds a test that takes 200 ms
    // alone can take several seconds, and the defaults (5 s, 10 s) fail tests that were right.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
