import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { game_view, view } from "./fixtures";
import { use_harness, with_view, type LauncherPage } from "./harness";

const { start } = use_harness();
const kShots = fileURLToPath(new URL("../../test-results/", import.meta.url));

const shelf = () => [
  game_view("ostreval", "Ostreval", { installed: true, lastPlayedAt: 1_769_000_000 }),
  game_view("vornhale", "Vornhale", { installed: true, pinned: true }),
  game_view("ember-trail", "Ember Trail"),
  game_view("starfall", "Starfall"),
];

const cards = (p: LauncherPage) => p.page.locator(".shelf-card .h").allTextContents();

describe("the library shelf", () => {
  it("keeps the focus and the caret in the search box while it filters by name or id", async () => {
    const p = await start(with_view(view({ games: shelf() })));
    const { page } = p;
    const box = page.locator("#lib-search");
    await box.click();
    await page.keyboard.type("trai");
    expect(await cards(p)).toEqual(["Ember Trail"]);
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Backspace");
    expect(await cards(p)).toEqual([]);
    await page.keyboard.type("r");
    const caret = await page.evaluate(() => {
      const input = document.activeElement as HTMLInputElement;
      return [input.id, input.value, input.selectionStart, input.selectionEnd];
    });
    expect(caret).toEqual(["lib-search", "trai", 2, 2]);
    expect(await cards(p)).toEqual(["Ember Trail"]);
    await box.fill("VORN");
    expect(await cards(p)).toEqual(["Vornhale"]);
    await box.fill("   ");
    expect(await cards(p)).toHaveLength(4);
  });

  it("waits for the input method to finish composing before it redraws", async () => {
    const p = await start(with_view(view({ games: shelf() })));
    const { page } = p;
    await page.locator("#lib-search").click();
    await page.evaluate(() => ((window as any).__box = document.getElementById("lib-search")));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Input.imeSetComposition", { text: "st", selectionStart: 2, selectionEnd: 2 });
    await p.settled();
    expect(await page.evaluate(() => (window as any).__box === document.getElementById("lib-search"))).toBe(
      true,
    );
    expect(await cards(p)).toHaveLength(4);
    await cdp.send("Input.insertText", { text: "star" });
    await page.waitForFunction(() => document.querySelectorAll(".shelf-card").length === 1);
    expect(await cards(p)).toEqual(["Starfall"]);
    expect(
      await page.evaluate(() => [
        document.activeElement?.id,
        (document.activeElement as HTMLInputElement).selectionStart,
      ]),
    ).toEqual(["lib-search", 4]);
  });

  it("filters and sorts with pinned games first, and says when nothing matches", async () => {
    const p = await start(with_view(view({ games: shelf() })));
    const { page } = p;
    expect(await cards(p)).toEqual(["Vornhale", "Ostreval", "Ember Trail", "Starfall"]);
    expect(await page.locator(".shelf-card .eyebrow").first().textContent()).toBe("Kaverine Studio · Pinned");
    await page.locator("#lib-sort").focus();
    await page.locator("#lib-sort").selectOption("name");
    expect(await cards(p)).toEqual(["Vornhale", "Ember Trail", "Ostreval", "Starfall"]);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("lib-sort");
    await page.locator("#lib-sort").selectOption("played");
    expect(await cards(p)).toEqual(["Vornhale", "Ostreval", "Ember Trail", "Starfall"]);
    await page.locator('[data-filter="missing"]').click();
    expect(await cards(p)).toEqual(["Ember Trail", "Starfall"]);
    expect(await page.locator('[data-filter="missing"]').getAttribute("class")).toBe("btn primary");
    await page.locator('[data-filter="updates"]').click();
    expect(await cards(p)).toEqual([]);
    expect(await page.locator(".shelf .card p").textContent()).toBe("Nothing matches.");
    // The choices survive a visit to a game page.
    await page.locator('[data-game="starfall"]').click();
    await page.locator(".brand").click();
    expect(await page.locator('[data-filter="updates"]').getAttribute("class")).toBe("btn primary");
    expect(await page.locator("#lib-sort").inputValue()).toBe("played");
  });

  it("shows Refreshing while the library reloads, then a toast", async () => {
    const v = view({ games: shelf() });
    const p = await start(with_view(v));
    const { page } = p;
    await page.locator("#refresh-lib").waitFor();
    await p.set_reply("refresh", { hold: true });
    await page.locator("#refresh-lib").click();
    await page.locator("#refresh-lib", { hasText: "Refreshing…" }).waitFor();
    expect(await page.locator("#refresh-lib").isDisabled()).toBe(true);
    await p.settle("refresh", { value: v });
    await page.locator(".toast", { hasText: "Library refreshed." }).waitFor();
    await page.locator("#refresh-lib", { hasText: "Refresh" }).waitFor();
    expect(await page.locator("#refresh-lib").isDisabled()).toBe(false);
  });

  it("says nothing was refreshed when the reload ends offline: the banner says it", async () => {
    const v = view({ games: shelf() });
    const p = await start(with_view(v));
    const { page } = p;
    await page.locator("#refresh-lib").waitFor();
    await p.set_reply("refresh", { value: view({ games: shelf(), offline: true }) });
    await page.locator("#refresh-lib").click();
    await page.locator(".banner", { hasText: "You're offline." }).waitFor();
    await p.settled();
    mkdirSync(kShots, { recursive: true });
    await page.screenshot({ path: `${kShots}refresh-offline.png` });
    expect(await page.locator(".toast").allTextContents()).toEqual([]);
  });

  it.each([
    {
      v: view({ games: [], offline: true, signedIn: true }),
      side: "Connect to the internet to see your games.",
      card: "Connect to the internet to load your games.",
      refresh: 0,
    },
    { v: view({ games: [] }), side: "No games yet.", card: "Games you can play appear here.", refresh: 1 },
  ])("says why the library is empty: $side", async ({ v, side, card, refresh }) => {
    const p = await start(with_view(v, { refresh: { value: v } }));
    await p.page.locator("aside.side").waitFor();
    expect((await p.page.locator(".library p").textContent())?.trim()).toBe(side);
    expect((await p.page.locator(".shelf .card p").textContent())?.trim()).toBe(card);
    expect(await p.page.locator("#refresh-lib").count()).toBe(refresh);
    expect(await p.page.locator("#lib-search").count()).toBe(0);
  });
});

describe("art and colours from the catalogue", () => {
  const hostile = "https://art.example/cover.svg'); background-color: rgb(255, 0, 0); x: url('";
  const games = () => {
    const list = [game_view("ostreval", "Ostreval"), game_view("vornhale", "V"), game_view("ember", "Ember")];
    list[0].game.art = { cover: hostile, hero: hostile, logo: 'https://art.example/logo.svg")' };
    list[1].game.art = { logo: "http://art.example/plain.svg", cover: "http://art.example/plain.svg" };
    list[1].game.theme = {
      colors: { panel: "red;background-image:url(https://art.example/x.svg)", accent: "#00ff00" },
      fonts: {},
    };
    list[2].game.theme = { colors: { accent: "#123456" }, fonts: {} };
    return list;
  };

  it("cannot change the computed style, and plain web addresses count as no art", async () => {
    const p = await start(with_view(view({ games: games() })));
    const { page } = p;
    await page.locator(".shelf-card").first().waitFor();
    const style = (sel: string) =>
      page.locator(sel).evaluate((e) => {
        const s = getComputedStyle(e);
        return { color: s.backgroundColor, image: s.backgroundImage };
      });
    const card = await style('[data-shelf="ostreval"] .shelf-art');
    expect(card.color).toBe("rgba(0, 0, 0, 0)");
    expect(card.image).toContain("linear-gradient(");
    expect(card.image).toContain(
      "https://art.example/cover.svg%27%29;%20background-color:%20rgb%28255,%200,%200%29;%20x:%20url%28%27",
    );
    // The logo comes first for the tile.
    expect((await style('[data-game="ostreval"] .tile')).image).toContain("logo.svg%22%29");
    // No art: the tile's letter in the validated accent on the default panel colour.
    const tile = page.locator('[data-game="vornhale"] .tile');
    expect(await tile.textContent()).toBe("V");
    expect(await style('[data-game="vornhale"] .tile')).toEqual({ color: "rgb(34, 34, 34)", image: "none" });
    expect(await tile.evaluate((e) => getComputedStyle(e).color)).toBe("rgb(0, 255, 0)");
    expect((await style('[data-shelf="ember"] .shelf-art')).image).toContain("rgb(18, 52, 86)");
    await page.locator('[data-game="ostreval"]').click();
    // The game page is drawn again when its loads arrive: read the hero once they have.
    await p.settled();
    const hero = await style(".game-hero");
    expect(hero.color).toBe("rgba(0, 0, 0, 0)");
    expect(hero.image).toContain("cover.svg%27%29");
    expect(await page.locator(".game-hero").getAttribute("class")).toBe("game-hero has-art");
  });
});

describe("the sidebar", () => {
  it("shows each game's state and marks the open one", async () => {
    const list = [
      game_view("a", "Aster", { installed: true }),
      game_view("b", "Birch", { installed: true }),
      game_view("c", "Cedar", { onThisOs: false }),
      game_view("d", "Dace"),
    ];
    const v = view({ games: list, running: "b" });
    const p = await start(
      with_view(v, {
        check_update: { value: { needed: true, build: "2", download_bytes: 5 } },
        start_install: { value: null },
      }),
    );
    const { page } = p;
    await page.locator(".gstate").first().waitFor();
    const states = () => page.locator(".library .gstate").allTextContents();
    await page.waitForFunction(
      () => document.querySelector(".library .gstate")?.textContent === "Update ready",
    );
    expect(await states()).toEqual(["Update ready", "Playing", "Not on Linux yet", "Ready to install"]);
    await page.locator('[data-game="d"]').click();
    expect(await page.locator('[data-game="d"]').getAttribute("aria-current")).toBe("page");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-game"))).toBe("d");
    await page.locator("#install").click();
    await page.locator('.library [data-game="d"] .gstate', { hasText: "Installing…" }).waitFor();
    expect((await p.calls("save_game_settings")).map((c) => c.args)).toEqual([{ game: "d", last: true }]);
  });
});
