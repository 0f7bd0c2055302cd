// Layout rules that can be measured: toasts clear of the controls below them, one check-box style,
// values on their buttons' baseline, whole focus rings in the sidebar, addresses broken only at their
// soft breaks. Each case also leaves a screenshot in test-results/.

import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { game_view, view } from "./fixtures";
import { use_harness, with_view, type LauncherPage } from "./harness";

const { start } = use_harness();
const kShots = fileURLToPath(new URL("../../test-results/", import.meta.url));

async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(kShots, { recursive: true });
  await page.screenshot({ path: `${kShots}${name}.png` });
}

// The buttons under `within` that a toast covers, in part or whole.
async function toasts_over_buttons(page: Page, within: string): Promise<string[]> {
  return page.evaluate((scope) => {
    const meet = (a: DOMRect, b: DOMRect) =>
      a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const toasts = [...document.querySelectorAll(".toast")].map((t) => t.getBoundingClientRect());
    if (toasts.length === 0) throw new Error("no toast shows");
    return [...document.querySelectorAll<HTMLElement>(`${scope} button`)]
      .filter((b) => b.getClientRects().length > 0 && toasts.some((t) => meet(t, b.getBoundingClientRect())))
      .map((b) => b.id || b.outerHTML.slice(0, 60));
  }, within);
}

async function scroll_to_end(p: LauncherPage): Promise<void> {
  await p.page.locator("#main").evaluate((m) => (m.scrollTop = m.scrollHeight));
  await p.settled();
}

const games = () => ["Ashfall", "Bramble", "Cinder", "Dunmere"].map((n) => game_view(n.toLowerCase(), n));

describe("toasts", () => {
  it("stay above the dock and its queue", async () => {
    const v = view({ games: games() });
    const p = await start(with_view(v, { start_install: { value: null } }));
    for (const id of ["ashfall", "bramble", "cinder", "dunmere"]) {
      await p.page.locator(`[data-game="${id}"]`).click();
      await p.settled();
      await p.page.locator("#install").click();
    }
    await p.page.locator('[data-game="ashfall"]').click();
    await p.page.locator("#dock .queue").waitFor();
    await p.settled();
    expect(await p.page.locator(".toast").count()).toBe(3);
    expect(await toasts_over_buttons(p.page, "#dock")).toEqual([]);
    await shot(p.page, "dock-with-toasts");
    // The queue shrinks and the toasts follow the dock down.
    await p.page.locator('[data-qdrop="bramble"]').click();
    await p.page.locator('[data-qdrop="cinder"]').click();
    await p.settled();
    const gap = await p.page.evaluate(
      () =>
        document.getElementById("dock")!.getBoundingClientRect().top -
        document.querySelector(".toasts")!.getBoundingClientRect().bottom,
    );
    expect(gap).toBe(18);
  });

  const refusal = "Start the AppImage to remove it. An extracted copy has to be deleted by hand.";
  it("leave Settings' Remove clear at the end of the page", async () => {
    const p = await start(with_view(view(), { remove_launcher: { error: refusal } }));
    await p.page.locator('[data-page="settings"]').click();
    await p.settled();
    await scroll_to_end(p);
    await p.page.locator("#remove-launcher").click();
    await p.page.locator("dialog[open] h2", { hasText: "Remove the KVR Launcher?" }).waitFor();
    await shot(p.page, "removal-remove-launcher");
    await p.page.locator("dialog[open] [data-yes]").click();
    await p.page.locator("dialog[open] h2", { hasText: "Keep your games?" }).waitFor();
    await shot(p.page, "removal-keep-games");
    await p.page.locator("dialog[open] [data-no]").click();
    await p.page.locator("dialog[open] h2", { hasText: "Delete saves too?" }).waitFor();
    await shot(p.page, "removal-delete-saves");
    await p.page.locator("dialog[open] [data-no]").click();
    await p.page.locator(".toast.err", { hasText: refusal }).waitFor();
    await p.settled();
    // A toast of two lines, as long refusals are.
    const rows = await p.page.locator(".toast.err").evaluate((t) => {
      const range = document.createRange();
      range.selectNodeContents(t);
      return range.getClientRects().length;
    });
    expect(rows).toBe(2);
    expect(await toasts_over_buttons(p.page, "#main")).toEqual([]);
    await shot(p.page, "settings-end-with-toast");
  });

  it("leave the game page's last links clear at the end of the page", async () => {
    const g = game_view("ostreval", "Ostreval", { installed: true, installedBuild: "1.0.0" });
    Object.assign(g.game, { links: { support: "/support" } });
    const p = await start(with_view(view({ games: [g] }), { open_site: { error: refusal } }));
    await p.page.locator('[data-game="ostreval"]').click();
    await p.settled();
    await scroll_to_end(p);
    await p.page.locator("#game-support").click();
    await p.page.locator(".toast.err").waitFor();
    expect(await toasts_over_buttons(p.page, "#main")).toEqual([]);
    await shot(p.page, "game-page-end-with-toast");
  });
});

// A check box's square, and the room between it and the start of its label's text.
function check_box(page: Page, id: string) {
  return page.locator(`#${id}`).evaluate((box) => {
    const text = [...box.parentElement!.childNodes].find((n) => n.nodeType === 3 && n.textContent!.trim())!;
    const range = document.createRange();
    range.selectNodeContents(text);
    const square = box.getBoundingClientRect();
    return {
      width: square.width,
      height: square.height,
      accent: getComputedStyle(box).accentColor,
      room: Math.round(range.getClientRects()[0].left - square.right),
    };
  });
}

describe("check boxes", () => {
  it("look the same in Settings and on the game page, clear of their labels' text", async () => {
    const g = game_view("ostreval", "Ostreval", { installed: true, installedBuild: "1.0.0" });
    const p = await start(with_view(view({ games: [g] })));
    await p.page.locator('[data-game="ostreval"]').click();
    await p.settled();
    const game_box = await check_box(p.page, "game-auto");
    await p.page.locator("#game-auto").scrollIntoViewIfNeeded();
    await p.page.locator("#game-auto").focus();
    await shot(p.page, "game-page-install-card");
    await p.page.locator('[data-page="settings"]').click();
    await p.settled();
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
    await p.page.locator("#auto:focus-visible").waitFor();
    await shot(p.page, "settings-top");
    expect(game_box).toMatchObject({ width: 17, height: 17, accent: "rgb(201, 162, 74)" });
    // More room than a focus ring reaches out (6 px), so it never covers the first letter.
    expect(game_box.room).toBeGreaterThanOrEqual(9);
    for (const id of ["auto", "close-quits"]) expect(await check_box(p.page, id)).toEqual(game_box);
  });
});

// The bottom of the first line box of an element's text: equal for texts of one size on one baseline.
function text_bottom(page: Page, selector: string): Promise<number> {
  return page.locator(selector).evaluate((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    return range.getClientRects()[0].bottom;
  });
}

describe("values beside their buttons", () => {
  it.each([
    { where: "Settings", open: '[data-page="settings"]', button: "#clear-all-chunks" },
    { where: "the game page", open: '[data-game="ostreval"]', button: "#clear-chunks" },
  ])("sit on the baseline of the button in $where", async ({ open, button }) => {
    const g = game_view("ostreval", "Ostreval", { installed: true, chunkCacheBytes: 5_000_000 });
    const p = await start(with_view(view({ games: [g] })));
    await p.page.locator(open).click();
    await p.settled();
    const val = `.manage:has(${button}) .val`;
    expect(await p.page.locator(val).textContent()).toBe("5 MB");
    const [a, b] = [await text_bottom(p.page, val), await text_bottom(p.page, button)];
    expect(Math.abs(a - b)).toBeLessThan(1);
  });
});

describe("the sidebar", () => {
  it.each([1180, 1100])("shows a focused game's ring whole at %i px", async (width) => {
    const many = view({ games: Array.from({ length: 30 }, (_, i) => game_view(`g${i}`, `Game ${i}`)) });
    const p = await start(with_view(many), { viewport: { width, height: 740 } });
    const inside = (id: string) =>
      p.page.locator(`[data-game="${id}"]`).evaluate((game) => {
        const list = game.closest(".library")!;
        const clip = list.getBoundingClientRect();
        const ring = game.getBoundingClientRect();
        // The halo reaches 6 px out; the list clips at its padding box, left of its scroll bar.
        const reach = 6;
        return (
          ring.left - reach >= clip.left + list.clientLeft &&
          ring.right + reach <= clip.left + list.clientLeft + list.clientWidth &&
          ring.top - reach >= clip.top + list.clientTop
        );
      });
    await p.page.locator('[data-game="g0"]').focus();
    await p.page.keyboard.press("Shift+Tab");
    await p.page.keyboard.press("Tab");
    await p.page.locator('[data-game="g0"]:focus-visible').waitFor();
    expect(await inside("g0")).toBe(true);
    await shot(p.page, `sidebar-focus-${width}`);
  });

  it("breaks an address on its own line only where it may: before the @", async () => {
    const account = { displayName: null, email: "tester@kaverine.example", verified: true };
    const status = { account, grade: "owner" };
    const p = await start(with_view(view(), { server_status: { value: status } }), {
      viewport: { width: 1100, height: 740 },
    });
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator(".who .name", { hasText: "tester" }).waitFor();
    await p.settled();
    // Each run of text between the soft breaks stays on one row.
    const runs = await p.page.locator(".who").evaluate((who) =>
      [...who.querySelectorAll(".name, .email")].map((line) =>
        [...line.childNodes]
          .filter((n) => n.nodeType === 3)
          .map((n) => {
            const range = document.createRange();
            range.selectNodeContents(n);
            return [n.textContent, [...range.getClientRects()].filter((r) => r.width > 0).length];
          }),
      ),
    );
    const address = [
      ["tester", 1],
      ["@kaverine.example", 1],
    ];
    expect(runs).toEqual([address, address]);
    await p.page.locator(".who").screenshot({ path: `${kShots}account-box-1100.png` });
  });
});
