import { beforeEach, describe, expect, it } from "vitest";
import { game_view, view } from "../browser/fixtures";
import { load_arena_board } from "../../src/flows/loads";
import { badge_svg, render_arena_card, season_line } from "../../src/pages/arena";
import { state } from "../../src/state";
import type { Board, GameView, View } from "../../src/types";
import { fake_launcher } from "./fake_launcher";

// A stand-in of the launcher's bridge that records each call and answers from `answer`.
let calls: { cmd: string; args: Record<string, unknown> }[] = [];
let answer: (args: Record<string, unknown>) => Promise<unknown>;

beforeEach(() => {
  calls = [];
  answer = async (args) => ({ season: null, entries: [], mode_was: args.mode });
  fake_launcher((msg) => {
    calls.push(msg);
    return answer(msg.args);
  });
  state.arena_boards.clear();
  state.current_view = view() as unknown as View;
});

describe("load_arena_board", () => {
  let now = 1_000_000;
  const clock = () => now;
  const modes = () => calls.map((c) => `${c.args.game}:${c.args.mode}`);

  it("asks again only for the other mode or after 300 s, and defaults to the mode chosen last", async () => {
    await load_arena_board("ostreval", undefined, clock);
    now += 299_999;
    await load_arena_board("ostreval", undefined, clock);
    await load_arena_board("ostreval", "ranked", clock);
    expect(modes()).toEqual(["ostreval:ranked"]);
    await load_arena_board("ostreval", "open", clock);
    await load_arena_board("ostreval", undefined, clock);
    expect(modes()).toEqual(["ostreval:ranked", "ostreval:open"]);
    now += 300_000;
    await load_arena_board("ostreval", undefined, clock);
    expect(modes()).toEqual(["ostreval:ranked", "ostreval:open", "ostreval:open"]);
    expect(state.arena_boards.get("ostreval")).toMatchObject({ mode: "open", at: now });
  });

  it("never asks for a game without a board, nor while offline", async () => {
    await load_arena_board("vornhale", "ranked", clock);
    state.current_view = view({ offline: true }) as unknown as View;
    await load_arena_board("ostreval", "ranked", clock);
    expect(calls).toEqual([]);
  });

  it("keeps the old board under the new mode when the fetch fails, and stores nothing without one", async () => {
    answer = () => Promise.reject("The service can't be reached.");
    await load_arena_board("ostreval", "ranked", clock);
    expect(state.arena_boards.has("ostreval")).toBe(false);
    answer = async () => ({ season: { name: "S" }, entries: [] });
    await load_arena_board("ostreval", "ranked", clock);
    const board = state.arena_boards.get("ostreval")!.board;
    answer = () => Promise.reject("The service can't be reached.");
    await load_arena_board("ostreval", "open", clock);
    expect(state.arena_boards.get("ostreval")).toMatchObject({ mode: "open", board });
  });
});

describe("badge_svg", () => {
  const drawn = (look: Record<string, unknown>) => {
    const box = document.createElement("div");
    box.innerHTML = badge_svg(look).text;
    const path = box.querySelector("path")!;
    return { fill: path.getAttribute("fill"), edge: path.getAttribute("stroke"), d: path.getAttribute("d") };
  };

  it.each([
    { look: { fill: "#E8B04B", edge: "#5a3b00" }, fill: "#E8B04B", edge: "#5a3b00" },
    { look: { fill: "red", edge: "#fff" }, fill: "#888888", edge: "#ffffff" },
    { look: { fill: '#123456" onload="x', edge: "url(#a)" }, fill: "#888888", edge: "#ffffff" },
    { look: { fill: 0x123456 }, fill: "#888888", edge: "#ffffff" },
  ])("draws $look.fill / $look.edge as $fill / $edge", ({ look, fill, edge }) => {
    expect(drawn(look)).toMatchObject({ fill, edge });
  });

  it.each([
    { shape: "crown", starts: "M3 8" },
    { shape: "star", starts: "M12 2 L14.9" },
    { shape: "hexagon", starts: "M12 2 L20 5" },
    { shape: undefined, starts: "M12 2 L20 5" },
    { shape: "constructor", starts: "M12 2 L20 5" },
    { shape: "__proto__", starts: "M12 2 L20 5" },
  ])("outlines the shape $shape", ({ shape, starts }) => {
    expect(drawn({ shape }).d!.startsWith(starts)).toBe(true);
  });
});

describe("the Arena card", () => {
  const entry = (rank: number) => ({
    rank,
    name: `P${rank}`,
    rating: 2000 - rank,
    wins: 12,
    losses: 3,
    draws: 1,
  });
  const card = (board: Board, mode: "ranked" | "open" = "ranked") => {
    state.arena_boards.set("ostreval", { mode, at: 0, board });
    const box = document.createElement("div");
    box.innerHTML = render_arena_card(game_view("ostreval", "Ostreval") as unknown as GameView).text;
    return box;
  };

  it("shows three on the podium and the rest up to rank 20 in the standings", () => {
    const five = card({ season: { name: "S" }, entries: [1, 2, 3, 4, 5].map(entry) });
    expect(five.querySelectorAll(".podium").length).toBe(3);
    expect(five.querySelectorAll(".podium.first").length).toBe(1);
    expect([...five.querySelectorAll(".stand-rank")].map((e) => e.textContent)).toEqual(["4", "5"]);
    expect(five.querySelector(".podium .small.muted")!.textContent).toBe("12–3–1");
    const many = card({ season: { name: "S" }, entries: Array.from({ length: 25 }, (_, i) => entry(i + 1)) });
    const ranks = [...many.querySelectorAll(".stand-rank")].map((e) => e.textContent);
    expect([ranks.length, ranks.at(-1)]).toEqual([17, "20"]);
  });

  it("says why there is nothing to show, by mode", () => {
    expect(card({ season: null, entries: [entry(1)] }).querySelector(".card p:last-child")!.textContent).toBe(
      "No Arena season is running right now.",
    );
    expect(card({ season: { name: "S" }, entries: [] }, "open").textContent).toContain(
      "No Open games yet this season.",
    );
    const box = card({ season: { name: "S" }, entries: [] }, "open");
    expect([...box.querySelectorAll("[data-board-mode]")].map((b) => b.getAttribute("aria-pressed"))).toEqual(
      ["false", "true"],
    );
  });

  it("draws nothing without a cached board", () => {
    const box = document.createElement("div");
    box.innerHTML = render_arena_card(game_view("ostreval", "Ostreval") as unknown as GameView).text;
    expect(box.innerHTML).toBe("");
  });
});

describe("season_line", () => {
  it.each([
    { season: null, out: "Ranked and Open, from the live season." },
    { season: { name: "Embers", endsAt: "not a date" }, out: "Embers" },
    { season: { name: "Embers", endsAt: { at: 1 } }, out: "Embers" },
    { season: { name: "Embers" }, out: "Embers" },
  ])("reads $season.endsAt as $out", ({ season, out }) => {
    expect(season_line({ season })).toBe(out);
  });

  it("takes the end as milliseconds or as a date text", () => {
    const ms = Date.UTC(2026, 1, 1, 12);
    expect(season_line({ season: { name: "E", endsAt: ms } })).toMatch(/^E · ends .*2026/);
    expect(season_line({ season: { name: "E", endsAt: "2026-02-01T12:00:00Z" } })).toBe(
      season_line({ season: { name: "E", endsAt: ms } }),
    );
  });
});
