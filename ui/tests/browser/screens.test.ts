import { describe, expect, it } from "vitest";
import { game_view, product, view } from "./fixtures";
import { default_replies, use_harness, with_view, type LauncherPage } from "./harness";

const { start } = use_harness();

const toasts = (p: LauncherPage) => p.page.locator(".toasts .toast").allTextContents();

describe("dialogs", () => {
  it("focuses the no button and answers Escape once, with the key handler also sending cancel", async () => {
    const p = await start(default_replies());
    await p.page.locator("aside.side").waitFor();
    // The controller and key navigation send their own cancel on Escape, beside the browser's.
    await p.page.evaluate(() =>
      window.addEventListener("keydown", (e) => {
        const dialog = document.querySelector("dialog[open]");
        if (e.key === "Escape" && dialog) dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
      }),
    );
    for (let round = 0; round < 2; round++) {
      await p.emit("confirm-quit", { busy: true, running: true });
      await p.page.locator("dialog[open]").waitFor();
      expect(await p.page.evaluate(() => document.activeElement?.hasAttribute("data-no"))).toBe(true);
      expect(await p.page.locator("dialog h2").textContent()).toBe("Quit while a download is running?");
      expect(await p.page.locator("dialog p").textContent()).toBe(
        "The download stops. Press Install later to carry on.",
      );
      expect(await p.page.locator("dialog [data-yes]").getAttribute("class")).toBe("btn danger");
      await p.page.keyboard.press("Escape");
      await p.page.locator("dialog").waitFor({ state: "detached" });
      await p.page.keyboard.press("Escape");
    }
    await p.settled();
    expect(await p.calls("quit_app")).toEqual([]);
  });

  it("removes the dialog before it answers yes", async () => {
    const p = await start(default_replies());
    await p.page.locator("aside.side").waitFor();
    await p.emit("confirm-quit", { running: true });
    expect(await p.page.locator("dialog p").textContent()).toBe("");
    await p.page.locator("dialog [data-yes]").click();
    await p.page.waitForFunction(() => (window as any).__bridge.calls.some((c: any) => c.cmd === "quit_app"));
    expect((await p.calls("quit_app"))[0].dialogs).toBe(0);
  });

  it("answers no with the no button and does nothing", async () => {
    const p = await start(default_replies());
    await p.page.locator("aside.side").waitFor();
    await p.emit("confirm-quit", {});
    await p.page.locator("dialog h2", { hasText: "Quit while a game is running?" }).waitFor();
    await p.page.locator("dialog [data-no]").click();
    await p.page.locator("dialog").waitFor({ state: "detached" });
    await p.settled();
    expect(await p.calls("quit_app")).toEqual([]);
  });
});

describe("the quit question", () => {
  const download = "Quit while a download is running?";
  const game = "Quit while a game is running?";
  it.each([
    {
      what: "the download ends",
      before: { busy: "ostreval" },
      after: {},
      event: ["install-done", { game: "ostreval", build: "1.1.0" }],
      then: null,
    },
    {
      what: "the download fails while a game runs",
      before: { busy: "ostreval", running: "vornhale" },
      after: { running: "vornhale" },
      event: ["install-error", { message: "The disk is full.", cancelled: false }],
      then: game,
    },
    {
      what: "the game exits",
      before: { running: "vornhale" },
      after: {},
      event: ["game-exited", { game: "vornhale" }],
      then: null,
    },
  ] as const)("closes or asks about what still runs when $what", async (c) => {
    const p = await start(with_view(view(c.before)));
    await p.emit("confirm-quit", { busy: "busy" in c.before, running: "running" in c.before });
    const asked = "busy" in c.before ? download : game;
    await p.page.locator("dialog[open] h2", { hasText: asked }).waitFor();
    await p.set_reply("get_view", { value: view(c.after) });
    await p.emit(c.event[0], c.event[1]);
    await p.settled();
    expect(await p.page.locator("dialog h2").allTextContents()).toEqual(c.then ? [c.then] : []);
    if (c.then) {
      expect(await p.page.evaluate(() => document.activeElement?.hasAttribute("data-no"))).toBe(true);
      await p.page.locator("dialog [data-yes]").click();
      await p.settled();
    }
    expect(await p.calls("quit_app")).toHaveLength(c.then ? 1 : 0);
  });

  it("stays while what it names still runs", async () => {
    const p = await start(with_view(view({ busy: "ostreval", running: "vornhale" })));
    await p.emit("confirm-quit", { busy: true, running: true });
    await p.page.locator("dialog[open] h2", { hasText: download }).waitFor();
    await p.set_reply("get_view", { value: view({ busy: "ostreval" }) });
    await p.emit("game-exited", { game: "vornhale" });
    await p.settled();
    expect(await p.page.locator("dialog h2").allTextContents()).toEqual([download]);
  });
});

describe("toasts", () => {
  it("keeps each error toast 8 s after it appeared, in the order they came", async () => {
    const p = await start(
      { ...default_replies(false), open_site: { error: "The site isn't available right now." } },
      { clock: true },
    );
    await p.page.locator("#signup").click();
    await p.page.locator(".toast.err").waitFor();
    await p.page.clock.runFor(3000);
    await p.page.locator("#signup").click();
    await p.page.waitForFunction(() => document.querySelectorAll(".toast.err").length === 2);
    await p.page.clock.runFor(4990);
    expect(await toasts(p)).toHaveLength(2);
    await p.page.clock.runFor(20);
    expect(await toasts(p)).toEqual(["The site isn't available right now."]);
    await p.page.clock.runFor(3000);
    expect(await toasts(p)).toEqual([]);
    expect(await p.page.locator(".toasts").getAttribute("role")).toBe("status");
  });

  it("keeps a plain toast 4 s", async () => {
    const p = await start(default_replies(), { clock: true });
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator("#selfupdate").click();
    await p.page.locator(".toast", { hasText: "KVR Launcher 1.2.0 is the latest version." }).waitFor();
    expect(await p.page.locator(".toast.err").count()).toBe(0);
    await p.page.clock.runFor(3990);
    expect(await toasts(p)).toHaveLength(1);
    await p.page.clock.runFor(20);
    expect(await toasts(p)).toEqual([]);
  });
});

describe("launcher update", () => {
  const update = { version: "1.3.0", notes: "- Faster **installs**\n[more](https://kaverine.example/notes)" };

  it("offers the update at start with Not now focused, and goes on when declined", async () => {
    const p = await start({ ...default_replies(), check_launcher_update: { value: update } });
    await p.page.locator("h1", { hasText: "1.3.0 is ready" }).waitFor();
    expect(await p.page.evaluate(() => document.activeElement?.id)).toBe("lu-later");
    expect(await p.page.locator(".notes-body.md li strong").textContent()).toBe("installs");
    await p.page.locator(".notes-body a.ext").click();
    expect((await p.calls("open_url")).map((c) => c.args)).toEqual([
      { url: "https://kaverine.example/notes" },
    ]);
    await p.page.locator("#lu-later").click();
    await p.page.locator("aside.side .lu", { hasText: "1.3.0" }).waitFor();
  });

  it.each([
    { name: "a game runs", v: view({ running: "ostreval" }) },
    { name: "a download runs", v: view({ busy: "vornhale" }) },
  ])("does not offer the update at start while $name, and keeps it in the sidebar", async ({ v }) => {
    const p = await start(with_view(v, { check_launcher_update: { value: update } }));
    await p.page.locator("aside.side, #lu-go").first().waitFor();
    expect(await p.page.locator("#lu-go").count()).toBe(0);
    await p.page.locator("aside.side .lu", { hasText: "1.3.0" }).waitFor();
  });

  it("without an AppImage says how to update and goes on", async () => {
    const v = view({ appImage: false });
    const p = await start({
      ...default_replies(),
      get_view: { value: v },
      refresh: { value: v },
      check_launcher_update: { value: update },
    });
    await p.page
      .locator(".toast.err", {
        hasText: "Start the AppImage itself to update. An extracted copy can\u2019t replace itself.",
      })
      .waitFor();
    await p.page.locator("aside.side").waitFor();
  });

  it("shows the download, then the install phase, and returns to the page when the update fails", async () => {
    const p = await start({
      ...default_replies(),
      check_launcher_update: { value: update },
      install_launcher_update: { hold: true },
    });
    await p.page.locator("#lu-go").click();
    await p.page.locator("h1", { hasText: "Updating the launcher" }).waitFor();
    expect(await p.page.locator(".signin p.muted").textContent()).toContain(
      "KVR Launcher 1.2.0 → 1.3.0. The launcher replaces the AppImage and opens again.",
    );
    await p.emit("launcher-update-progress", { doneBytes: 500_000, totalBytes: 0 });
    expect(await p.page.locator("#lu-size").textContent()).toBe("500 KB");
    expect(await p.page.locator("#lu-phase").textContent()).toBe("Downloading");
    await p.emit("launcher-update-progress", { doneBytes: 1_000_000, totalBytes: 4_000_000 });
    expect(await p.page.locator("#lu-size").textContent()).toBe("1 MB of 4 MB");
    expect(await p.page.locator("#lu-bar").evaluate((e) => (e as HTMLElement).style.width)).toBe("25%");
    await p.emit("launcher-update-progress", { doneBytes: 4_000_000, totalBytes: 4_000_000 });
    expect(await p.page.locator("#lu-phase").textContent()).toBe("Checking the signature and installing");
    expect(await p.page.locator(".progress").getAttribute("aria-valuenow")).toBe("100");
    await p.settle("install_launcher_update", { error: "The update's signature didn't match." });
    await p.page.locator(".toast.err", { hasText: "The update's signature didn't match." }).waitFor();
    await p.page.locator("aside.side .lu").waitFor();
    // Signed in: the page came back through the full reload.
    expect((await p.calls("refresh")).length).toBeGreaterThanOrEqual(1);
  });

  it("offers a newer launcher found by the six-hour check, with a notification while a game runs", async () => {
    const v = view({ running: "ostreval" });
    const p = await start(
      { ...default_replies(), get_view: { value: v }, refresh: { value: v } },
      { clock: true },
    );
    await p.page.locator("aside.side").waitFor();
    await p.set_reply("check_launcher_update", { value: { version: "1.4.0", notes: null } });
    await p.page.clock.runFor(21_600_000);
    const message = "KVR Launcher 1.4.0 is ready. It waits until the download or the game finishes.";
    await p.page.locator(".toast", { hasText: message }).waitFor();
    await p.page.locator("aside.side .lu", { hasText: "1.4.0" }).waitFor();
    expect((await p.calls("notify_user")).map((c) => c.args)).toEqual([
      { title: "KVR Launcher", body: message },
    ]);
    // The same version again is not offered twice.
    await p.page.clock.runFor(5_000);
    expect(await toasts(p)).toEqual([]);
    await p.page.clock.runFor(21_600_000);
    await p.settled();
    expect(await toasts(p)).toEqual([]);
    expect(await p.calls("notify_user")).toHaveLength(1);
  });

  it("asks before updating when the Settings check finds one", async () => {
    const p = await start({ ...default_replies(), install_launcher_update: { hold: true } });
    await p.page.locator('[data-page="settings"]').click();
    await p.set_reply("check_launcher_update", { value: update });
    await p.page.locator("#selfupdate").click();
    await p.page.locator("dialog h2", { hasText: "KVR Launcher 1.3.0 is ready" }).waitFor();
    await p.page.locator("dialog [data-yes]", { hasText: "Update and restart" }).click();
    await p.page.locator("h1", { hasText: "Updating the launcher" }).waitFor();
  });

  // A game whose build needs a newer launcher offers only this button; it must do what Settings' does.
  const too_old = view({
    games: [game_view("ostreval", "Ostreval", { installed: true, installedBuild: "1.0.0" })],
  });
  it.each([
    { place: "Settings", open: '[data-page="settings"]' },
    { place: "the game page", open: '[data-game="ostreval"]' },
  ])("checks for the launcher from $place: the latest, a question declined, then updating", async ({
    open,
  }) => {
    const p = await start(
      with_view(too_old, {
        check_update: { value: { needed: true, launcher_too_old: true, min_launcher: "1.3.0" } },
        install_launcher_update: { hold: true },
      }),
    );
    const { page } = p;
    await page.locator(open).click();
    const button = page.locator("#selfupdate");
    await button.click();
    await page.locator(".toast", { hasText: "KVR Launcher 1.2.0 is the latest version." }).waitFor();

    await p.set_reply("check_launcher_update", { value: update });
    await button.click();
    await page.locator("dialog h2", { hasText: "KVR Launcher 1.3.0 is ready" }).waitFor();
    // The sidebar already offers it behind the question.
    await page.locator("aside.side .lu", { hasText: "1.3.0" }).waitFor();
    expect(await page.locator("dialog p").textContent()).toBe(
      "The launcher replaces the AppImage and opens again.",
    );
    await page.locator("dialog [data-no]").click();
    await page.locator("dialog").waitFor({ state: "detached" });
    await p.settled();
    expect(await p.calls("install_launcher_update")).toEqual([]);

    await button.click();
    await page.locator("dialog [data-yes]", { hasText: "Update and restart" }).click();
    await page.locator("h1", { hasText: "Updating the launcher" }).waitFor();
    expect(await p.calls("check_launcher_update")).toHaveLength(4);
    expect(await p.calls("install_launcher_update")).toHaveLength(1);
  });
});

describe("markup from outside", () => {
  const evil = (tag: string) =>
    `<img src=x class=pwn onerror="window.__xss='${tag}'"><b class=pwn>${tag}</b>"'`;

  it("never becomes an element, on any screen", async () => {
    const games = [
      game_view("ostreval", evil("game name"), { installed: true, installedNotes: evil("notes") }),
      game_view("vornhale", "Vornhale"),
    ];
    games[0].game.tagline = evil("tagline");
    games[0].game.studio = evil("studio");
    const v = view({ signedIn: false, games, version: evil("version") });
    const reply = product({ name: evil("product"), studio: evil("product studio") });
    (reply.product.branding as Record<string, unknown>).welcome = evil("welcome");
    (reply.product.branding as Record<string, unknown>).tagline = evil("brand tagline");
    const p = await start({
      ...default_replies(),
      get_product: { value: reply },
      get_view: { value: v },
      refresh: { value: v },
      check_launcher_update: {
        value: {
          version: evil("update"),
          notes: `${evil("md")}\n- ${evil("item")}\n[${evil("label")}](javascript:alert(1))`,
        },
      },
      sign_in: { error: evil("sign-in error") },
      server_status: {
        value: { account: { displayName: null, email: evil("email") + "@x" }, grade: "owner" },
      },
      open_site: { error: evil("toast") },
    });
    const { page } = p;
    const injected = () =>
      page.evaluate(() => ({
        count: document.querySelectorAll(
          ".pwn, [onerror], [onload], script:not([src]), a[href^='javascript']",
        ).length,
        ran: (window as any).__xss ?? null,
      }));
    await page.locator("#lu-later").waitFor();
    expect(await injected()).toEqual({ count: 0, ran: null });
    await page.locator("#lu-later").click();
    await page.locator("#signin").click();
    await page.locator("#signin-msg .err").waitFor();
    await page.locator("#signup").click();
    await page.locator(".toast.err").waitFor();
    expect(await injected()).toEqual({ count: 0, ran: null });
    expect(await page.locator("#signin-msg .err").textContent()).toContain("<b class=pwn>sign-in error</b>");

    await page.locator("#offline").click();
    await page.locator("aside.side").waitFor();
    await p.set_reply("get_view", { value: { ...v, signedIn: true } });
    await p.set_reply("refresh", { value: { ...v, signedIn: true } });
    await page.locator("#retry").click();
    await page.locator('[data-page="settings"]').click();
    await page.locator(".who .email", { hasText: "email" }).waitFor();
    await page.locator("#selfupdate").click();
    await page.locator("dialog[open]").waitFor();
    expect(await injected()).toEqual({ count: 0, ran: null });
    await page.keyboard.press("Escape");
    await page.locator('[data-game="ostreval"]').click();
    await page.locator(".tagline").waitFor();
    expect(await injected()).toEqual({ count: 0, ran: null });
    expect(await page.locator("#hero-title").textContent()).toBe(evil("game name"));
  });
});

describe("layout", () => {
  it.each([
    { page: "the game page", open: '[data-game="ostreval"]', heading: "#hero-title" },
    { page: "Settings", open: '[data-page="settings"]', heading: "h1" },
  ])("draws no hairline above the first row of each card on $page", async ({ open, heading }) => {
    const p = await start(default_replies());
    await p.page.locator(open).click();
    await p.page.locator(heading).waitFor();
    await p.settled();
    const cards = await p.page.locator(".card").evaluateAll((els) =>
      els
        .map((card) =>
          [...card.children]
            .filter((child) => child.classList.contains("row"))
            .map((row) => getComputedStyle(row).borderTopWidth),
        )
        .filter((rows) => rows.length > 0),
    );
    expect(cards.length).toBeGreaterThan(0);
    for (const rows of cards) expect(rows).toEqual(["0px", ...rows.slice(1).map(() => "1px")]);
  });

  const many = view({ games: Array.from({ length: 30 }, (_, i) => game_view(`g${i}`, `Game ${i}`)) });
  const replies = { ...default_replies(), get_view: { value: many }, refresh: { value: many } };

  it.each([
    { width: 1180, side: 228 },
    { width: 1100, side: 196 },
  ])(
    "keeps the window still and scrolls the main area and the game list at $width px",
    async ({ width, side }) => {
      const p = await start(replies, { viewport: { width, height: 740 } });
      await p.page.locator("aside.side").waitFor();
      const box = await p.page.evaluate(() => {
        const main = document.getElementById("main")!;
        const library = document.querySelector(".library")!;
        return {
          side: document.querySelector("aside.side")!.getBoundingClientRect().width,
          main_height: main.clientHeight,
          main_scrolls: main.scrollHeight > main.clientHeight,
          library_scrolls: library.scrollHeight > library.clientHeight,
          page_scrolls: document.documentElement.scrollHeight > window.innerHeight,
        };
      });
      expect(box).toEqual({
        side,
        main_height: 740,
        main_scrolls: true,
        library_scrolls: true,
        page_scrolls: false,
      });
    },
  );
});
