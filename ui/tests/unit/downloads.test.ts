import { beforeEach, describe, expect, it } from "vitest";
import { game_view, product, view } from "../browser/fixtures";
import { automatic_update_candidates, run_automatic_updates } from "../../src/flows/downloads";
import { fresh_progress } from "../../src/rules/progress";
import { state } from "../../src/state";
import type { View } from "../../src/types";
import { fake_launcher } from "./fake_launcher";

let starts: unknown[] = [];

beforeEach(() => {
  starts = [];
  fake_launcher((msg) => {
    if (msg.cmd === "start_install") starts.push(msg.args);
    return null;
  });
  document.body.innerHTML = '<div id="app"></div>';
  // No typefaces to ask the web-font service for.
  state.product = { ...product().product, branding: {} };
  state.install_record = null;
  state.download_queue = [];
  state.update_checks.clear();
});

function library(extra: Record<string, unknown> = {}, games = ["a", "b", "c"]): View {
  const v = view({
    games: games.map((id) => game_view(id, id.toUpperCase(), { installed: true })),
    ...extra,
  }) as unknown as View;
  for (const id of games) state.update_checks.set(id, { needed: true });
  return v;
}

describe("automatic updates", () => {
  it.each([
    { name: "every installed game with an update", change: () => {}, out: ["a", "b", "c"] },
    { name: "launcher-wide off", change: (v: View) => (v.autoUpdate = false), out: [] },
    { name: "offline", change: (v: View) => (v.offline = true), out: [] },
    { name: "a game runs", change: (v: View) => (v.running = "z"), out: [] },
    {
      name: "the game's own choice is off",
      change: (v: View) => (v.games[0].autoUpdate = false),
      out: ["b", "c"],
    },
    { name: "held after a stop", change: (v: View) => (v.games[1].updateHeld = true), out: ["a", "c"] },
    { name: "not installed", change: (v: View) => (v.games[2].installed = false), out: ["a", "b"] },
    {
      name: "no update needed",
      change: () => state.update_checks.set("a", { needed: false }),
      out: ["b", "c"],
    },
    {
      name: "needs a newer launcher",
      change: () => state.update_checks.set("b", { needed: true, launcher_too_old: true }),
      out: ["a", "c"],
    },
    {
      name: "may not be installed",
      change: (v: View) => (v.games[2].game.you!.install = false),
      out: ["a", "b"],
    },
  ])("candidates: $name", ({ change, out }) => {
    const v = library();
    change(v);
    expect(automatic_update_candidates(v)).toEqual(out);
  });

  it("starts the first, queues the rest, and keeps what the player queued earlier after them", async () => {
    state.current_view = library();
    state.download_queue = ["z", "b"];
    await run_automatic_updates();
    expect(starts).toEqual([{ game: "a", verify: false }]);
    expect(state.download_queue).toEqual(["b", "c", "z"]);
  });

  it("starts nothing while an install is already recorded", async () => {
    state.current_view = library();
    state.install_record = { game: "x", p: fresh_progress() };
    await run_automatic_updates();
    expect([starts, state.download_queue]).toEqual([[], []]);
  });
});
