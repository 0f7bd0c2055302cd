import { beforeEach, describe, expect, it } from "vitest";
import { game_view, view } from "../browser/fixtures";
import { filter_and_sort_shelf, game_state_text, shelf_records, type ShelfRecord } from "../../src/rules/library";
import { fresh_progress } from "../../src/rules/progress";
import { state } from "../../src/state";
import type { GameView, View } from "../../src/types";

type Entry = ReturnType<typeof game_view>;

function entry(extra: Record<string, unknown> = {}, game: Record<string, unknown> = {}, you = {}): Entry {
  const e = game_view("g", "Game", extra);
  Object.assign(e.game, game);
  Object.assign(e.game.you, you);
  return e;
}

beforeEach(() => {
  state.current_view = view() as unknown as View;
  state.install_record = null;
  state.update_checks.clear();
});

describe("game_state_text", () => {
  it.each([
    {
      name: "an install runs for it",
      setup: () => (state.install_record = { game: "g", p: fresh_progress() }),
      e: entry({ installed: true }),
      text: "Installing…",
    },
    {
      name: "it runs, even while installed with an update",
      setup: () => {
        state.current_view!.running = "g";
        state.update_checks.set("g", { needed: true });
      },
      e: entry({ installed: true }),
      text: "Playing",
    },
    {
      name: "coming soon and not installable",
      e: entry({}, { state: "coming_soon" }, { install: false }),
      text: "Coming soon",
    },
    {
      name: "coming soon but testers may install",
      e: entry({}, { state: "coming_soon" }, { install: true }),
      text: "Ready to install",
    },
    {
      name: "disabled and installed",
      e: entry({ installed: true }, { state: "disabled" }),
      text: "Installed · no longer offered",
    },
    {
      name: "disabled, not installed, not on Linux",
      e: entry({ onThisOs: false }, { state: "disabled" }),
      text: "No longer offered",
    },
    {
      name: "not on Linux and not installed",
      e: entry({ onThisOs: false }, { state: "testers" }),
      text: "Not on Linux yet",
    },
    { name: "not on Linux but installed", e: entry({ onThisOs: false, installed: true }), text: "Installed" },
    {
      name: "installed with an update offered",
      setup: () => state.update_checks.set("g", { needed: true }),
      e: entry({ installed: true }),
      text: "Update ready",
    },
    {
      name: "testers, as a tester",
      e: entry({}, { state: "testers" }, { tester: true }),
      text: "Testers only",
    },
    {
      name: "hidden, not a tester",
      e: entry({}, { state: "hidden" }, { tester: false }),
      text: "Studio only",
    },
    { name: "not owned", e: entry({}, {}, { grade: "none" }), text: "Not owned" },
    { name: "otherwise", e: entry(), text: "Ready to install" },
  ])("$name: $text", ({ setup, e, text }) => {
    setup?.();
    expect(game_state_text(e as unknown as GameView)).toBe(text);
  });
});

function record(id: string, extra: Partial<ShelfRecord> = {}): ShelfRecord {
  return { id, name: id, installed: false, pinned: false, lastPlayedAt: null, updateNeeded: false, ...extra };
}

describe("filter_and_sort_shelf", () => {
  const shelf = [
    record("ostreval", { name: "Ostreval", installed: true, lastPlayedAt: 100 }),
    record("vornhale", { name: "The Realm", installed: true, updateNeeded: true }),
    record("ember", { name: "Ember Trail", pinned: true }),
    record("amber", { name: "Ámber Road", lastPlayedAt: 300 }),
    record("zed", { name: "Zed", installed: true, lastPlayedAt: 200 }),
  ];
  const ids = (search: string, filter: string, sort: string) =>
    filter_and_sort_shelf(shelf, search, filter, sort).map((r) => r.id);

  it.each([
    {
      search: "   ",
      filter: "all",
      sort: "catalogue",
      out: ["ember", "ostreval", "vornhale", "amber", "zed"],
    },
    { search: " OSTRE ", filter: "all", sort: "catalogue", out: ["ostreval"] },
    { search: "trail", filter: "all", sort: "catalogue", out: ["ember"] },
    // The id matches as well as the name.
    { search: "VORNH", filter: "all", sort: "catalogue", out: ["vornhale"] },
    { search: "", filter: "installed", sort: "catalogue", out: ["ostreval", "vornhale", "zed"] },
    { search: "", filter: "updates", sort: "catalogue", out: ["vornhale"] },
    { search: "", filter: "missing", sort: "catalogue", out: ["ember", "amber"] },
    // Pinned first under every sort; locale-aware names put the accented A among the A's.
    { search: "", filter: "all", sort: "name", out: ["ember", "amber", "ostreval", "vornhale", "zed"] },
    // Never played counts as 0: last, in catalogue order among themselves.
    { search: "", filter: "all", sort: "played", out: ["ember", "amber", "zed", "ostreval", "vornhale"] },
    { search: "nothing", filter: "all", sort: "name", out: [] },
  ])("search $search, filter $filter, sort $sort", ({ search, filter, sort, out }) => {
    expect(ids(search, filter, sort)).toEqual(out);
  });

  it("keeps the View's order for equal names and for pinned games among themselves", () => {
    const twins = [
      record("b", { name: "Same", pinned: true }),
      record("a", { name: "Same" }),
      record("c", { name: "Same", pinned: true }),
    ];
    expect(filter_and_sort_shelf(twins, "", "all", "name").map((r) => r.id)).toEqual(["b", "c", "a"]);
  });

  it("reads update readiness from the last check, so the updates filter is empty before any check", () => {
    const games = [game_view("a", "A", { installed: true }), game_view("b", "B", { installed: true })];
    const list = () =>
      filter_and_sort_shelf(shelf_records(games as unknown as GameView[]), "", "updates", "catalogue");
    expect(list()).toEqual([]);
    state.update_checks.set("b", { needed: true });
    expect(list().map((r) => r.id)).toEqual(["b"]);
  });
});
