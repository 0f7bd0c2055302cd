import { beforeEach, describe, expect, it } from "vitest";
import { apply_deep_link, apply_pending_deep_link, open_deep_link, reload_all } from "../../src/flows/reload";
import { state } from "../../src/state";
import type { GameView, View } from "../../src/types";
import { fake_launcher, type Message } from "./fake_launcher";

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

// The launcher's pending slot as the native commands keep it.
let pending: string | null = null;

// `view`: what refresh answers, for a reload.
function launcher_with_slot(view?: unknown): void {
  fake_launcher((msg: Message) => {
    if (msg.cmd === "refresh" && view) return view;
    if (msg.cmd === "peek_deep_link") return pending;
    if (msg.cmd === "take_deep_link") {
      const link = msg.args.link;
      if (typeof link === "string" && link !== pending) return null;
      const taken = pending;
      pending = null;
      return taken;
    }
    throw new Error(`unexpected ${msg.cmd}`);
  });
}

describe("the pending deep link", () => {
  beforeEach(() => {
    launcher_with_slot();
    state.current_page = "home";
    state.selected_game = null;
  });

  it("stays in the launcher while the page cannot open it, and goes once it has", async () => {
    pending = "game:abc";
    state.current_view = { games: [] } as unknown as View; // no game list yet
    await apply_pending_deep_link(true);
    expect(state.current_page).toBe("home");
    expect(pending).toBe("game:abc");
    expect(await open_deep_link("game:abc")).toBe(false); // the event, as early
    expect(pending).toBe("game:abc");

    state.current_view = { games: [entry("abc")] } as unknown as View;
    await apply_pending_deep_link(true);
    expect([state.current_page, state.selected_game]).toEqual(["game", "abc"]);
    expect(pending).toBeNull();
  });

  it("lets go of the link it opened, not of a newer one handed over meanwhile", async () => {
    pending = "game:x-1";
    expect(await open_deep_link("game:abc")).toBe(true);
    expect(state.selected_game).toBe("abc");
    expect(pending).toBe("game:x-1");
    expect(await open_deep_link("game:x-1")).toBe(true);
    expect(pending).toBeNull();
  });

  it("a Refresh keeps a link it cannot open, and opens and lets go of one it can", async () => {
    const view = { signedIn: true, offline: true, games: [] as GameView[] };
    launcher_with_slot(view);
    pending = "game:abc";
    await reload_all();
    expect(state.current_page).toBe("home");
    expect(pending).toBe("game:abc");

    view.games = [entry("abc")];
    await reload_all();
    expect([state.current_page, state.selected_game]).toEqual(["game", "abc"]);
    expect(pending).toBeNull();
  });
});
