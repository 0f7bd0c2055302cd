import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { game_view, view } from "./fixtures";
import { default_replies, use_harness, with_view } from "./harness";

const { harness, start } = use_harness();
const kShots = fileURLToPath(new URL("../../test-results/", import.meta.url));

const installed = game_view("ostreval", "Ostreval", { installed: true });
const missing = game_view("vornhale", "Vornhale");

describe("start-up", () => {
  it.each([
    { name: "signed in", v: view({ signedIn: true }), frame: true, offline_button: false },
    {
      name: "signed out, online, a game installed",
      v: view({ signedIn: false, games: [installed, missing] }),
      frame: false,
      offline_button: true,
    },
    {
      name: "signed out, offline, a game installed",
      v: view({ signedIn: false, offline: true, games: [installed, missing] }),
      frame: true,
      offline_button: false,
    },
    {
      name: "signed out, offline, nothing installed",
      v: view({ signedIn: false, offline: true, games: [missing] }),
      frame: false,
      offline_button: false,
    },
  ])("$name", async ({ v, frame, offline_button }) => {
    const p = await start(with_view(v));
    const { page } = p;
    if (frame) {
      await page.locator("aside.side").waitFor();
      expect(await page.locator("#signin").count()).toBe(0);
      expect(await page.locator(".banner").count()).toBe(v.offline ? 1 : 0);
    } else {
      await page.locator("#signin").waitFor();
      expect(await page.locator("aside.side").count()).toBe(0);
      expect(await page.locator("#offline").count()).toBe(offline_button ? 1 : 0);
      expect(await page.evaluate(() => document.activeElement?.id)).toBe("signin");
    }
    expect(await page.title()).toBe("KVR Launcher");
  });

  it("checks every installed game for an update when signed in, and lets go of the pending link it opened", async () => {
    const p = await start(with_view(view(), { peek_deep_link: { value: "game:vornhale" } }));
    await p.page.locator("h1", { hasText: "Vornhale" }).waitFor();
    // The reload checks the installed games; the opened page then checks its own game.
    await p.page.waitForFunction(
      () => (window as any).__bridge.calls.filter((c: any) => c.cmd === "check_update").length === 2,
    );
    expect((await p.calls("check_update")).map((c) => c.args)).toEqual([
      { game: "ostreval" },
      { game: "vornhale" },
    ]);
    expect((await p.calls("take_deep_link")).map((c) => c.args)).toEqual([{ link: "game:vornhale" }]);
  });

  it("opens the last game played when no link is pending, and the library for a link to an unknown game", async () => {
    const p = await start(with_view(view({ lastGame: "vornhale" })));
    await p.page.locator("h1", { hasText: "Vornhale" }).waitFor();
    const q = await harness.open(with_view(view(), { peek_deep_link: { value: "game:nosuch" } }));
    await q.page.locator("h1", { hasText: "Your games" }).waitFor();
    expect(await q.calls("take_deep_link")).toHaveLength(0); // it waits for a game list that has it
    await q.close();
  });

  it("goes on without the launcher update when its check does not answer in 6 s", async () => {
    const p = await start(with_view(view(), { check_launcher_update: { never: true } }), { clock: true });
    await p.page.clock.runFor(5_900);
    expect(await p.page.locator("#app").innerHTML()).toBe("");
    await p.page.clock.runFor(200);
    await p.page.locator("aside.side").waitFor();
    expect(await p.page.locator(".lu").count()).toBe(0);
  });

  it("shows the start-up error screen, escaped, when a start-up step fails", async () => {
    const p = await start({ ...default_replies(), get_view: { error: "Broken <b class=pwn>view</b>" } });
    await p.page.locator("h1", { hasText: "The launcher couldn't start" }).waitFor();
    expect(await p.page.locator("p.err").textContent()).toBe("Broken <b class=pwn>view</b>");
    expect(await p.page.locator(".pwn").count()).toBe(0);
  });
});

describe("events during and after start-up", () => {
  it("answers the tray's Pause and Quit while the View is still loading", async () => {
    const p = await start({ ...default_replies(), get_view: { hold: true } });
    await p.page.waitForFunction(() => (window as any).__bridge.held_count("get_view") > 0);
    await p.emit("tray-pause");
    await p.emit("confirm-quit", { busy: true, running: false });
    await p.page.locator("dialog h2", { hasText: "Quit while a download is running?" }).waitFor();
    await p.page.locator("dialog [data-yes]").click();
    await p.page.waitForFunction(() => (window as any).__bridge.calls.some((c: any) => c.cmd === "quit_app"));
    expect((await p.calls("pause_install")).map((c) => c.args)).toEqual([{ paused: true }]);
  });

  it("answers the tray's Quit after a failed start", async () => {
    const p = await start({ ...default_replies(), get_product: { error: "no product" } });
    await p.page.locator("p.err", { hasText: "no product" }).waitFor();
    await p.emit("confirm-quit", { busy: false, running: true });
    await p.page.locator("dialog h2", { hasText: "Quit while a game is running?" }).waitFor();
    await p.page.locator("dialog [data-yes]").click();
    await p.page.waitForFunction(() => (window as any).__bridge.calls.some((c: any) => c.cmd === "quit_app"));
  });

  it("applies a deep link that arrives later and lets go of it, so a reload does not apply it again", async () => {
    const p = await start(with_view(view()));
    await p.page.locator("h1", { hasText: "Your games" }).waitFor();
    await p.emit("deep-link", "game:vornhale");
    await p.page.locator("h1", { hasText: "Vornhale" }).waitFor();
    await p.emit("deep-link", "library");
    await p.page.locator("h1", { hasText: "Your games" }).waitFor();
    // A link to a game the page does not know stays in the launcher for a later reload.
    await p.emit("deep-link", "game:nosuch");
    await p.settled();
    expect(await p.page.locator("h1").first().textContent()).toBe("Your games");
    expect((await p.calls("take_deep_link")).map((c) => c.args)).toEqual([
      { link: "game:vornhale" },
      { link: "library" },
    ]);
  });
});

describe("navigation and reloads", () => {
  it("moves the focus to the page shown and asks for the account of the first installed game", async () => {
    const v = view({ games: [missing, installed] });
    const p = await start(with_view(v));
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator(".who .name", { hasText: "Ana" }).waitFor();
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("data-page"))).toBe("settings");
    expect((await p.calls("server_status")).map((c) => c.args)).toEqual([{ game: "ostreval" }]);
    await p.page.locator(".brand").click();
    expect(await p.page.evaluate(() => document.activeElement?.classList.contains("brand"))).toBe(true);
  });

  it.each([
    { button: "Refresh", id: "#refresh-lib", offline: false },
    { button: "Try again", id: "#retry", offline: true },
  ])("stays on the library when $button reloads, where start-up opened the last game", async (c) => {
    const p = await start(with_view(view({ offline: c.offline, lastGame: "vornhale" })));
    await p.page.locator("h1", { hasText: "Vornhale" }).waitFor();
    await p.page.locator(".brand").click();
    await p.page.locator(c.id).click();
    await p.page.waitForFunction(
      () => (window as any).__bridge.calls.filter((c: any) => c.cmd === "refresh").length === 2,
    );
    await p.settled();
    expect(await p.page.locator("h1").first().textContent()).toBe("Your games");
  });

  it("opens the last game played after signing in", async () => {
    const signed_in = view({ lastGame: "vornhale" });
    const p = await start(with_view(view({ signedIn: false }), { sign_in: { value: signed_in } }));
    await p.set_reply("refresh", { value: signed_in });
    await p.page.locator("#signin").click();
    await p.page.locator("h1", { hasText: "Vornhale" }).waitFor();
  });

  it("reloads from the offline banner without update checks while offline, and forgets a game that left", async () => {
    const offline = view({ offline: true, lastGame: "vornhale" });
    const p = await start(with_view(offline, { refresh: { error: "unreachable" } }));
    await p.page.locator("h1", { hasText: "Vornhale" }).waitFor();
    await p.set_reply("get_view", { value: view({ offline: true, games: [installed] }) });
    await p.page.locator("#retry").click();
    await p.page.locator("h1", { hasText: "Your games" }).waitFor();
    expect(await p.calls("check_update")).toEqual([]);
    expect((await p.calls("refresh")).length).toBe(2);
  });
});

describe("sign-in screen", () => {
  const signed_out = () =>
    with_view(view({ signedIn: false, games: [installed, missing] }), { sign_in: { hold: true } });

  it("shows the browser wait, then a failure except a cancellation, then the frame after signing in", async () => {
    const p = await start(signed_out());
    const { page } = p;
    await page.locator("#signin").click();
    await page.locator("#cancel-signin").waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("cancel-signin");
    expect(await page.locator("p.muted").first().textContent()).toContain("Your browser opened.");
    await p.settle("sign_in", { error: "Sign-in timed out. Please try again." });
    await page.locator("#signin-msg span.err", { hasText: "Sign-in timed out. Please try again." }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("signin");

    await page.locator("#signin").click();
    await p.settle("sign_in", { error: "Sign-in was cancelled." });
    await page.locator("#signin").waitFor();
    expect(await page.locator("#signin-msg").textContent()).toBe("");

    await page.locator("#signin").click();
    await p.set_reply("refresh", { value: view({ signedIn: true }) });
    await p.settle("sign_in", { value: view({ signedIn: true }) });
    await page.locator("aside.side").waitFor();
  });

  it("reopens the browser by cancelling and signing in again", async () => {
    const p = await start(signed_out());
    await p.page.locator("#signin").click();
    await p.page.locator("#signin-again").click();
    await p.settle("sign_in", { error: "Sign-in was cancelled." });
    await p.page.waitForFunction(() => (window as any).__bridge.held_count("sign_in") > 0);
    await p.page.locator("#cancel-signin").waitFor();
    expect((await p.calls()).map((c) => c.cmd).filter((c) => c.includes("sign_in"))).toEqual([
      "sign_in",
      "cancel_sign_in",
      "sign_in",
    ]);
  });

  it("plays offline with an installed game, and opens the account page", async () => {
    const p = await start(signed_out());
    await p.page.locator("#signup").click();
    await p.page.locator("#offline").click();
    await p.page.locator(".banner", { hasText: "You're offline." }).waitFor();
    expect((await p.calls("open_site")).map((c) => c.args)).toEqual([{ link: "signup" }]);
  });
});

describe("screenshots", () => {
  it("of the sign-in screen and the frame at 1180x740", async () => {
    mkdirSync(kShots, { recursive: true });
    const out = await start(with_view(view({ signedIn: false, games: [installed, missing] })));
    await out.page.locator("#signin").waitFor();
    await out.page.screenshot({ path: `${kShots}sign-in.png` });
    const signed = await harness.open(with_view(view({ signedIn: true, lastGame: null })));
    await signed.page.locator("h1", { hasText: "Your games" }).waitFor();
    await signed.page.screenshot({ path: `${kShots}frame.png` });
    await signed.emit("confirm-quit", { busy: true });
    await signed.page.locator("dialog[open]").waitFor();
    await signed.page.screenshot({ path: `${kShots}quit-dialog.png` });
    expect(signed.errors).toEqual([]);
    await signed.close();
  });
});
