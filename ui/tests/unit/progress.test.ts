import { describe, expect, it } from "vitest";
import { fresh_progress, progress_line, progress_percent } from "../../src/rules/progress";
import type { Progress } from "../../src/types";

const p = (extra: Partial<Progress>): Progress => ({ ...fresh_progress(), ...extra });

describe("progress_line", () => {
  it.each([
    { name: "a fresh record", r: p({}), paused: false, out: "Checking your files" },
    { name: "an unknown phase", r: p({ phase: "warping" }), paused: false, out: "Getting ready" },
    {
      name: "the message wins over the phase label",
      r: p({ phase: "indexing", message: "Reading old files" }),
      paused: false,
      out: "Reading old files",
    },
    {
      name: "checking with a file count, paused",
      r: p({ files_done: 3, files_total: 12 }),
      paused: true,
      out: "Checking your files · paused · 3 of 12 files",
    },
    {
      name: "total 0 shows no sizes",
      r: p({ phase: "downloading", bytes_per_second: 2_000_000 }),
      paused: false,
      out: "Downloading · 2 MB/s",
    },
    {
      name: "rate 0 shows no time left",
      r: p({ phase: "downloading", done_bytes: 1_000_000, total_bytes: 4_000_000 }),
      paused: false,
      out: "Downloading · 1 MB of 4 MB",
    },
    {
      name: "30 s left read as 1 min",
      r: p({
        phase: "downloading",
        done_bytes: 1_000_000,
        total_bytes: 4_000_000,
        bytes_per_second: 100_000,
      }),
      paused: false,
      out: "Downloading · 1 MB of 4 MB · 100 KB/s · 1 min left",
    },
    {
      name: "minutes round up",
      r: p({ phase: "downloading", done_bytes: 0, total_bytes: 61_000_000, bytes_per_second: 1_000_000 }),
      paused: false,
      out: "Downloading · 1 KB of 61 MB · 1 MB/s · 2 min left",
    },
    {
      name: "at 100 % no minutes",
      r: p({
        phase: "downloading",
        done_bytes: 4_000_000,
        total_bytes: 4_000_000,
        bytes_per_second: 100_000,
      }),
      paused: false,
      out: "Downloading · 4 MB of 4 MB · 100 KB/s",
    },
    {
      name: "no rate or files outside their phases",
      r: p({
        phase: "patching",
        files_total: 4,
        bytes_per_second: 5,
        total_bytes: 2_000_000,
        done_bytes: 1_000_000,
      }),
      paused: false,
      out: "Patching · 1 MB of 2 MB",
    },
  ])("$name", ({ r, paused, out }) => {
    expect(progress_line(r, paused)).toBe(out);
  });
});

describe("progress_percent", () => {
  it.each([
    { done: 0, total: 0, out: 0 },
    { done: 500, total: 0, out: 0 },
    { done: 1, total: 3, out: 100 / 3 },
    { done: 5, total: 4, out: 100 },
  ])("$done of $total is $out %", ({ done, total, out }) => {
    expect(progress_percent(p({ done_bytes: done, total_bytes: total }))).toBeCloseTo(out, 6);
  });
});
