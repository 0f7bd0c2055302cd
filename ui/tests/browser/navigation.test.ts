import { describe, expect, it } from "vitest";
import { game_view, view } from "./fixtures";
import { default_replies, use_harness, with_view, type LauncherPage } from "./harness";

const { start } = use_harness();

// A fake standard controller behind navigator.getGamepads, connected with the window's event.
async function connect_pad(p: LauncherPage): Promise<void> {
  await p.page.evaluate(() => {
    const w = window as any;
    w.__pad = {
      id: "fake pad",
      index: 0,
      connected: true,
      mapping: "standard",
      axes: [0, 0, 0, 0],
      buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })),
    };
    w.__pads = [w.__pad];
    Object.defineProperty(navigator, "getGamepads", { value: () => w.__pads, configurable: true });
    window.dispatchEvent(new Event("gamepadconnected"));
  });
}

function set_button(p: LauncherPage, button: number, pressed: boolean): Promise<void> {
  return p.page.evaluate(
    ([b, down]) => {
      (window as any).__pad.buttons[b as number] = { pressed: down, value: down ? 1 : 0 };
    },
    [button, pressed] as const,
  );
}

// Presses and releases a button, each held for a few real animation frames.
async function tap(p: LauncherPage, button: number): Promise<void> {
  const frames = () =>
    p.page.evaluate(
      () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))),
    );
  await set_button(p, button, true);
  await frames();
  await set_button(p, button, false);
  await frames();
}

// Buttons of 20 x 20 pixels centred on the given points inside an open dialog that covers the page,
// so the dialog's controls are the whole focusable set.
async function geometry(p: LauncherPage, buttons: [string, number, number][], focused: string | null) {
  await p.page.evaluate(
    ([list, first]) => {
      const dialog = document.createElement("dialog");
      dialog.style.cssText =
        "position:fixed;inset:0;margin:0;padding:0;width:800px;height:600px;max-width:none;max-height:none;border:0";
      for (const [id, x, y] of list as [string, number, number][]) {
        const b = document.createElement("button");
        b.id = id;
        b.textContent = id;
        b.style.cssText = `position:absolute;left:${x - 10}px;top:${y - 10}px;width:20px;height:20px;padding:0;margin:0;border:0;min-width:0;min-height:0`;
        dialog.append(b);
      }
      document.body.append(dialog);
      dialog.showModal();
      (document.activeElement as HTMLElement | null)?.blur();
      if (first) document.getElementById(first as string)!.focus();
    },
    [buttons, focused] as const,
  );
}

const focused_id = (p: LauncherPage) => p.page.evaluate(() => document.activeElement?.id ?? "");

describe("move_focus", () => {
  // Buttons as [id, centre x, centre y]; the focus starts on `from` and moves with `key`.
  // prettier-ignore
  it.each<[string, [string, number, number][], string | null, string, string]>([
    ["the weighted score beats the nearest control",
      [["c", 200, 200], ["near", 260, 260], ["far", 400, 200]], "c", "ArrowRight", "far"],
    ["a control 4 px or less along the move is skipped",
      [["c", 200, 200], ["edge", 204, 100], ["next", 300, 300]], "c", "ArrowRight", "next"],
    ["equal scores go to the first in document order",
      [["c", 200, 200], ["low", 300, 220], ["high", 300, 180]], "c", "ArrowRight", "low"],
    ["a vertical move measures across horizontally",
      [["c", 200, 200], ["a", 290, 120], ["b", 200, 20]], "c", "ArrowUp", "b"],
    ["nothing in that direction keeps the focus",
      [["c", 200, 200], ["w", 100, 200]], "c", "ArrowRight", "c"],
    ["with nothing focused the first control gets the focus",
      [["x", 500, 500], ["y", 100, 100]], null, "ArrowLeft", "x"],
  ])("%s", async (_, buttons, from, key, expected) => {
    const p = await start(default_replies());
    await p.page.locator("aside.side").waitFor();
    await connect_pad(p);
    await geometry(p, buttons, from);
    await p.page.keyboard.press(key);
    expect(await focused_id(p)).toBe(expected);
    if (expected !== from) {
      expect(
        await p.page.evaluate(() => [...document.querySelectorAll(".pad-focus")].map((e) => e.id)),
      ).toEqual([expected]);
    }
  });
});

// A page on the fake clock with a connected pad and a line of buttons (across or down), the first
// focused; each focus move's time is recorded in window.__moves.
async function line_of_buttons(count: number, across: boolean): Promise<LauncherPage> {
  const p = await start(default_replies(), { clock: true });
  await p.page.clock.runFor(500);
  await p.page.locator("aside.side").waitFor();
  await connect_pad(p);
  const at = (i: number) => (across ? [40 + i * 60, 100] : [40, 40 + i * 60]);
  await geometry(
    p,
    Array.from({ length: count }, (_, i) => [`b${i}`, ...at(i)] as [string, number, number]),
    "b0",
  );
  await p.page.evaluate(() => {
    const w = window as any;
    w.__moves = [];
    document.addEventListener("focusin", () => w.__moves.push(Date.now()));
  });
  return p;
}

describe("the controller", () => {
  it("moves once for a held D-pad, again after 320 ms, then every 140 ms, and at once after a release", async () => {
    const p = await line_of_buttons(8, true);
    await set_button(p, 15, true);
    const t0 = await p.page.evaluate(() => Date.now());
    await p.page.clock.runFor(700);
    const moves: number[] = await p.page.evaluate(() => (window as any).__moves);
    expect(moves).toHaveLength(4);
    const gaps = moves.slice(1).map((t, i) => t - moves[i]);
    expect(moves[0] - t0).toBeLessThanOrEqual(17);
    expect(gaps[0]).toBeGreaterThanOrEqual(320);
    expect(gaps[0]).toBeLessThanOrEqual(337);
    for (const gap of gaps.slice(1)) {
      expect(gap).toBeGreaterThanOrEqual(140);
      expect(gap).toBeLessThanOrEqual(157);
    }
    expect(await focused_id(p)).toBe("b4");
    await set_button(p, 15, false);
    await p.page.clock.runFor(100);
    await set_button(p, 15, true);
    const t1 = await p.page.evaluate(() => Date.now());
    await p.page.clock.runFor(50);
    const after: number[] = await p.page.evaluate(() => (window as any).__moves);
    expect(after).toHaveLength(5);
    expect(after[4] - t1).toBeLessThanOrEqual(17);
  });

  it("moves every 320 ms for a held stick", async () => {
    const p = await line_of_buttons(6, false);
    await p.page.evaluate(() => ((window as any).__pad.axes[1] = 0.9));
    await p.page.clock.runFor(700);
    const moves: number[] = await p.page.evaluate(() => (window as any).__moves);
    expect(moves).toHaveLength(3);
    for (const [i, t] of moves.slice(1).entries()) {
      expect(t - moves[i]).toBeGreaterThanOrEqual(320);
      expect(t - moves[i]).toBeLessThanOrEqual(337);
    }
    expect(await focused_id(p)).toBe("b3");
  });

  it("steps the channel choice to the next channel with A and saves it", async () => {
    const entry = game_view("ostreval", "Ostreval", { installed: true, installedBuild: "1.0.0" });
    Object.assign(entry.game, {
      channels: [
        { id: "live", label: "Release", about: "" },
        { id: "beta", label: "Beta", about: "" },
      ],
    });
    entry.game.you.channels = ["live", "beta"];
    const v = view({ games: [entry] });
    const p = await start(with_view(v, { save_game_settings: { value: v } }));
    await p.page.locator('[data-game="ostreval"]').click();
    await p.page.locator("#channel").waitFor();
    await connect_pad(p);
    await p.page.locator("#channel").focus();
    await tap(p, 0);
    await p.page.waitForFunction(() =>
      (window as any).__bridge.calls.some((c: any) => c.cmd === "save_game_settings" && c.args.channel),
    );
    const saves = (await p.calls("save_game_settings")).map((c) => c.args).filter((a) => a.channel);
    expect(saves).toEqual([{ game: "ostreval", channel: "beta" }]);
  });

  it("switches pages with the shoulders, goes back with B, and answers a dialog with B", async () => {
    const v = view({
      games: [game_view("ostreval", "Ostreval", { installed: true, installedBuild: "1.0.0" })],
    });
    const p = await start(with_view(v, { remove_launcher: { value: null } }));
    await p.page.locator("aside.side").waitFor();
    await connect_pad(p);
    await p.page.locator("#pad-hint.on").waitFor();
    await tap(p, 4);
    await p.page.locator("h1", { hasText: "Settings" }).waitFor();
    await tap(p, 5);
    await p.page.locator("#lib-search").waitFor();
    await p.page.locator('[data-game="ostreval"]').click();
    await p.page.locator(".game-hero").waitFor();
    await tap(p, 5);
    await p.page.locator("#lib-search").waitFor();
    await tap(p, 5);
    await p.page.locator("#remove-launcher").click();
    await p.page.locator("dialog[open]").waitFor();
    await tap(p, 1);
    await p.page.locator("dialog").waitFor({ state: "detached" });
    expect(await p.page.locator("h1", { hasText: "Settings" }).count()).toBe(1);
    await tap(p, 1);
    await p.page.locator("#lib-search").waitFor();
    expect(await p.calls("remove_launcher")).toEqual([]);
  });

  it("presses the focused control with A, clicks nothing with no focus, and stops polling without a controller", async () => {
    const p = await start(with_view(view(), { open_site: { value: null } }));
    await p.page.locator("aside.side").waitFor();
    await connect_pad(p);
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator("#help").waitFor();
    await p.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await tap(p, 0);
    await p.settled();
    expect(await p.calls("open_site")).toEqual([]);
    await p.page.locator("#help").focus();
    await tap(p, 0);
    await p.settled();
    expect((await p.calls("open_site")).map((c) => c.args)).toEqual([{ link: "help" }]);
    const frames = await p.page.evaluate(async () => {
      const w = window as any;
      w.__pads = [];
      window.dispatchEvent(new Event("gamepaddisconnected"));
      await new Promise((r) => setTimeout(r, 100));
      let asked = 0;
      const original = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => {
        asked++;
        return original(cb);
      };
      await new Promise((r) => setTimeout(r, 200));
      return asked;
    });
    expect(frames).toBe(0);
    await p.page.locator("#pad-hint:not(.on)").waitFor({ state: "attached" });
  });
});

describe("keys", () => {
  it("leaves arrows alone until a controller connects and inside fields", async () => {
    const p = await start(default_replies());
    await p.page.locator("#lib-search").waitFor();
    await p.page.locator('[data-page="settings"]').focus();
    await p.page.keyboard.press("ArrowUp");
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("data-page"))).toBe("settings");
    await connect_pad(p);
    await p.page.keyboard.press("ArrowUp");
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("data-page"))).not.toBe(
      "settings",
    );
    for (const field of ["#lib-search"]) {
      await p.page.locator(field).focus();
      await p.page.keyboard.press("ArrowDown");
      expect(await focused_id(p)).toBe(field.slice(1));
    }
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator("#limit").focus();
    await p.page.keyboard.press("ArrowRight");
    expect(await focused_id(p)).toBe("limit");
  });

  it("types / in the search box, takes it elsewhere, and takes Ctrl+F inside fields", async () => {
    const p = await start(default_replies());
    await p.page.locator("#lib-search").waitFor();
    await p.page.locator("#lib-search").focus();
    await p.page.keyboard.type("a/b");
    expect(await p.page.locator("#lib-search").inputValue()).toBe("a/b");
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator("#help").focus();
    await p.page.keyboard.press("/");
    await p.page.locator("#lib-search:focus").waitFor();
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator("#limit").focus();
    await p.page.keyboard.press("Control+f");
    await p.page.locator("#lib-search:focus").waitFor();
  });

  it("answers an open dialog once with Escape and goes home with Escape otherwise", async () => {
    const p = await start(with_view(view(), { remove_launcher: { value: null } }));
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator("#remove-launcher").click();
    await p.page.locator("dialog[open] h2", { hasText: "Remove the KVR Launcher?" }).waitFor();
    await p.page.locator("dialog [data-yes]").click();
    await p.page.locator("dialog[open] h2", { hasText: "Keep your games?" }).waitFor();
    await p.page.keyboard.press("Escape");
    await p.page.waitForFunction(() =>
      (window as any).__bridge.calls.some((c: any) => c.cmd === "remove_launcher"),
    );
    await p.settled();
    expect(await p.page.locator("dialog").count()).toBe(0);
    expect((await p.calls("remove_launcher")).map((c) => c.args)).toEqual([
      { keepGames: true, deleteSaves: false },
    ]);
    expect(await p.page.locator("h1", { hasText: "Settings" }).count()).toBe(1);
    await p.page.keyboard.press("Escape");
    await p.page.locator("#lib-search").waitFor();
  });
});
