import { beforeEach, describe, expect, it } from "vitest";
import { game_view, product, view } from "../browser/fixtures";
import { blocking_reason, play_row_buttons } from "../../src/rules/game_rules";
import { fresh_progress } from "../../src/rules/progress";
import { state } from "../../src/state";
import type { GameView, UpdateCheck, View } from "../../src/types";

interface Case {
  name: string;
  extra?: Record<string, unknown>;
  game?: Record<string, unknown>;
  you?: Record<string, unknown>;
  view?: Record<string, unknown>;
  check?: UpdateCheck;
  queue?: string[];
  record?: string;
  paused?: boolean;
}

function setup(c: Case): GameView {
  const e = game_view("g", "Deep & Dark", c.extra ?? {});
  Object.assign(e.game, { links: {} }, c.game ?? {});
  Object.assign(e.game.you, c.you ?? {});
  state.current_view = view({ games: [e, game_view("h", "Other")], ...(c.view ?? {}) }) as unknown as View;
  state.update_checks.clear();
  if (c.check) state.update_checks.set("g", c.check);
  state.download_queue = c.queue ?? [];
  state.install_record = c.record ? { game: c.record, p: fresh_progress() } : null;
  state.paused = c.paused ?? false;
  return state.current_view.games[0];
}

const shown = (e: GameView) =>
  play_row_buttons(e).map((b) => `${b.id ?? "-"}:${b.label}${b.disabled ? " (off)" : ""}`);

beforeEach(() => {
  state.product = product().product;
});

describe("play_row_buttons", () => {
  const installed = { installed: true, installedBuild: "1.0.0" };
  it.each<Case & { out: string[] }>([
    { name: "its install runs (page record)", record: "g", out: ["pause:Pause", "cancel:Stop"] },
    {
      name: "its install runs (View busy), paused",
      view: { busy: "g" },
      paused: true,
      out: ["pause:Resume", "cancel:Stop"],
    },
    { name: "it runs", extra: installed, view: { running: "g" }, out: ["play:Playing… (off)"] },
    {
      name: "queued second, installed, nothing runs",
      extra: installed,
      queue: ["h", "g"],
      record: "h",
      out: ["play:Play", "unqueue:Queued (#2) · Remove"],
    },
    {
      name: "queued, another game runs",
      extra: installed,
      queue: ["g"],
      view: { running: "h" },
      out: ["unqueue:Queued (#1) · Remove"],
    },
    {
      name: "the launcher is too old",
      extra: installed,
      check: { needed: true, launcher_too_old: true },
      out: ["selfupdate:Update the launcher"],
    },
    {
      name: "coming soon with a store link",
      game: { state: "coming_soon", links: { store: "/s" } },
      you: { install: false },
      out: ["-:Coming soon (off)", "store:Find out more"],
    },
    { name: "not on Linux", extra: { onThisOs: false }, out: ["-:Not on Linux yet (off)"] },
    {
      name: "disabled, not installable",
      game: { state: "disabled" },
      you: { install: false },
      out: ["-:No longer offered (off)"],
    },
    { name: "not installable", you: { install: false }, out: ["-:Not available (off)"] },
    {
      name: "not owned with store and supporter links",
      you: { grade: "none" },
      game: { links: { store: "/s", supporter: "/p" } },
      out: ["store:Get Deep & Dark", "supporter:Every game: KVR Supporter"],
    },
    { name: "not owned without a store link", you: { grade: "none" }, out: ["-:Not on this account (off)"] },
    {
      name: "installable, with the download size",
      check: { needed: true, download_bytes: 0, total_bytes: 1_500_000_000 },
      out: ["install:Install · 1.50 GB"],
    },
    { name: "installable, offline, no check", view: { offline: true }, out: ["install:Install (off)"] },
    {
      name: "update offered",
      extra: installed,
      check: { needed: true, build: "1.1.0", download_bytes: 2_400_000 },
      out: ["install:Update · 2 MB", "play-anyway:Play this build"],
    },
    {
      name: "update offered with nothing to download",
      extra: installed,
      check: { needed: true, download_bytes: 0 },
      out: ["install:Update", "play-anyway:Play this build"],
    },
    {
      name: "update offered but offline",
      extra: installed,
      view: { offline: true },
      check: { needed: true },
      out: ["play:Play"],
    },
    {
      name: "installed, another game runs",
      extra: installed,
      view: { running: "h" },
      out: ["play:Play (off)"],
    },
  ])("$name", (c) => {
    expect(shown(setup(c))).toEqual(c.out);
  });

  it("gives the Update button the offered build as its tooltip", () => {
    const e = setup({ name: "", extra: installed, check: { needed: true, build: "main-20250317b" } });
    expect(play_row_buttons(e)[0].title).toBe("main-20250317b");
  });
});

describe("blocking_reason", () => {
  it.each<Case & { out: string | null }>([
    {
      name: "not available here",
      extra: { onThisOs: false },
      view: { offline: true },
      out: "Not on Linux yet.",
    },
    {
      name: "launcher too old with its version",
      check: { launcher_too_old: true, min_launcher: "2.0.0" },
      view: { offline: true },
      out: "This build needs KVR Launcher 2.0.0 or newer.",
    },
    {
      name: "launcher too old without a version",
      check: { launcher_too_old: true, min_launcher: null },
      out: "This build needs KVR Launcher a newer version or newer.",
    },
    {
      name: "offline and not installed",
      view: { offline: true, busy: "h" },
      out: "You're offline. Connect to install or update.",
    },
    {
      name: "another install, this one queued",
      record: "h",
      queue: ["g"],
      out: "Waiting for the download ahead of it.",
    },
    {
      name: "another install, not queued",
      view: { busy: "h", running: "h" },
      out: "Another download is running. This one will wait its turn.",
    },
    { name: "another game runs", view: { running: "h" }, out: "Another game is running. Close it first." },
    {
      name: "space is short",
      extra: { installed: true, freeBytes: 1_000_000_000 },
      check: { needed: true, space_needed: 2_500_000_000 },
      out: "This needs about 2.50 GB free. This disk has 1.00 GB.",
    },
    {
      name: "space unknown",
      extra: { installed: true, freeBytes: null },
      check: { needed: true, space_needed: 2_500_000_000 },
      out: null,
    },
    {
      name: "space enough",
      extra: { freeBytes: 3_000_000_000 },
      check: { needed: true, space_needed: 2_500_000_000 },
      out: null,
    },
    { name: "its own install runs", record: "g", out: null },
    {
      name: "no longer offered",
      game: { state: "disabled" },
      you: { install: false },
      out: "This game is no longer offered.",
    },
    { name: "not on this account", you: { install: false, grade: "none" }, out: "Not on this account." },
    { name: "nothing in the way", out: null },
  ])("$name", (c) => {
    expect(blocking_reason(setup(c))).toBe(c.out);
  });

  it("leaves the Update button enabled when space is short", () => {
    const e = setup({
      name: "",
      extra: { installed: true, freeBytes: 1 },
      check: { needed: true, space_needed: 10 },
    });
    const [update] = play_row_buttons(e);
    expect([update.id, !!update.disabled]).toEqual(["install", false]);
  });
});
