import { beforeEach, describe, expect, it } from "vitest";
import { apply_deep_link } from "../../src/flows/reload";
import { state } from "../../src/state";
import type { GameView, View } from "../../src/types";

const entry = (id: string) => ({ game: { id, name: id } }) as GameView;

beforeEach(() => {
  state.current_view = { games: [entry("abc"), entry("x-1")] } as unknown as View;
  state.current_page = "settings";
  state.selected_game = "x-1";
});

describe("apply_deep_link", () => {
  it.each([
    [null, false, "settings", "x-1"],
    ["", false, "settings", "x-1"],
    ["library", true, "home", null],
    ["game:abc", true, "game", "abc"],
    ["game:nosuch", false, "settings", "x-1"],
    ["game:", false, "settings", "x-1"],
    ["Library", false, "settings", "x-1"],
    ["kvr://game/abc", false, "settings", "x-1"],
  ])("%j applies %s, leaving page %s and game %s", (link, applied, page, game) => {
    expect(apply_deep_link(link)).toBe(applied);
    expect(state.current_page).toBe(page);
    expect(state.selected_game).toBe(game);
  });
});
