import { describe, expect, it } from "vitest";
import { game_view, view } from "./fixtures";
import { use_harness, with_view, type LauncherPage, type Replies } from "./harness";

const { start } = use_harness();

const names = ["Ashfall", "Bramble", "Cinder", "Dunmere"];
const games = () => names.map((name) => game_view(name.toLowerCase(), name));

// Install commands answer at once; each test scripts the events.
function replies(v: ReturnType<typeof view>, extra: Replies = {}): Replies {
  return with_view(v, {
    start_install: { value: null },
    cancel_install: { value: null },
    sync_game: { value: v },
    ...extra,
  });
}

const starts = async (p: LauncherPage) => (await p.calls("start_install")).map((c) => c.args.game);
const toast_seen = (p: LauncherPage, text: string) => p.page.locator(".toast", { hasText: text }).waitFor();

async function press_install(p: LauncherPage, id: string): Promise<void> {
  await p.page.locator(`[data-game="${id}"]`).click();
  await p.settled();
  await p.page.locator("#install").click();
}

function progress(done: number, total: number, extra: Record<string, unknown> = {}) {
  return {
    phase: "downloading",
    build: "1.1.0",
    done_bytes: done,
    total_bytes: total,
    downloaded_bytes: done,
    bytes_per_second: 1_000_000,
    files_done: 0,
    files_total: 0,
    message: null,
    ...extra,
  };
}

describe("the download queue", () => {
  it("queues in pressing order, starts the next after an error and a stop, and waits for a running game", async () => {
    const v = view({ games: games() });
    const p = await start(replies(v));
    const { page } = p;
    await page.locator("aside.side").waitFor();
    await press_install(p, "ashfall");
    await page.waitForFunction(() => document.activeElement?.id === "pause");
    for (const id of ["bramble", "cinder", "dunmere"]) await press_install(p, id);
    await toast_seen(p, "Dunmere will start when the current download finishes.");
    expect(await starts(p)).toEqual(["ashfall"]);
    expect(await page.locator(".queue .row > span:first-child").allTextContents()).toEqual([
      "Bramble",
      "Cinder",
      "Dunmere",
    ]);
    const disabled = (sel: string) =>
      page.locator(sel).evaluateAll((els) => els.map((e) => (e as HTMLButtonElement).disabled));
    expect(await disabled("[data-qup]")).toEqual([true, false, false]);
    expect(await disabled("[data-qdown]")).toEqual([false, false, true]);
    expect(await page.locator("#unqueue").textContent()).toBe("Queued (#3) · Remove");
    expect(await page.locator(".reason").textContent()).toBe("Waiting for the download ahead of it.");

    // Pressing Install again for a queued game keeps one place in the line.
    await page.locator('[data-game="cinder"]').click();
    expect(await page.locator("#install").count()).toBe(0);

    await p.emit("install-error", { game: "ashfall", message: "The disk is full.", cancelled: false });
    await page.locator(".toast.err", { hasText: "The disk is full." }).waitFor();
    await page.waitForFunction(
      () => (window as any).__bridge.calls.filter((c: any) => c.cmd === "start_install").length === 2,
    );
    expect(await starts(p)).toEqual(["ashfall", "bramble"]);

    await page.locator("#dock-stop").click();
    await page.locator("dialog h2", { hasText: "Stop this download?" }).waitFor();
    await page.locator("dialog [data-yes]", { hasText: "Stop download" }).click();
    await page.waitForFunction(() =>
      (window as any).__bridge.calls.some((c: any) => c.cmd === "cancel_install"),
    );
    expect(await starts(p)).toEqual(["ashfall", "bramble"]);
    await p.emit("install-error", { game: "bramble", message: "Cancelled.", cancelled: true });
    await toast_seen(p, "Stopped. Press Install or Update to carry on where it left off.");
    await page.waitForFunction(
      () => (window as any).__bridge.calls.filter((c: any) => c.cmd === "start_install").length === 3,
    );

    // A game starts while Cinder installs: its finish does not start Dunmere, the game's exit does.
    const playing = view({ games: games(), running: "ashfall" });
    await p.set_reply("get_view", { value: playing });
    await p.emit("install-done", {
      game: "cinder",
      build: "1.0.0",
      repair: false,
      changedFiles: 0,
      downloadedBytes: 900_000,
    });
    await toast_seen(p, "Cinder (1.0.0) is ready.");
    await p.settled();
    expect(await starts(p)).toEqual(["ashfall", "bramble", "cinder"]);
    expect(await page.locator(".dock .dock-meta").textContent()).toBe("Waiting");
    await p.emit("game-exited", { game: "ashfall" });
    await page.waitForFunction(
      () => (window as any).__bridge.calls.filter((c: any) => c.cmd === "start_install").length === 4,
    );
    expect(await starts(p)).toEqual(["ashfall", "bramble", "cinder", "dunmere"]);
    expect((await p.calls("sync_game")).map((c) => c.args)).toEqual([{ game: "ashfall" }]);
    expect((await p.calls("start_install")).every((c) => c.args.verify === false)).toBe(true);
  });

  // Without a fresh View the page cannot tell whether native code is still busy or a game started.
  it.each([
    {
      event: "install-error",
      payload: { game: "ashfall", message: "The disk is full.", cancelled: false },
      toast: "The disk is full.",
    },
    {
      event: "install-done",
      payload: { game: "ashfall", build: "1.0.0", repair: false, changedFiles: 0, downloadedBytes: 0 },
      toast: "Ashfall (1.0.0) is ready.",
    },
  ])("keeps the queue waiting when the View can't be read after $event, until the next event", async ({
    event,
    payload,
    toast,
  }) => {
    const p = await start(replies(view({ games: games() })));
    const { page } = p;
    await press_install(p, "ashfall");
    await press_install(p, "bramble");
    await toast_seen(p, "Bramble will start when the current download finishes.");
    await p.set_reply("get_view", { error: "The launcher's state couldn't be read." });
    await p.emit(event, payload);
    await toast_seen(p, toast);
    await p.settled();
    expect(await starts(p)).toEqual(["ashfall"]);
    expect(await page.locator(".dock .dock-meta").textContent()).toBe("Waiting");
    expect(await page.locator(".queue .row > span:first-child").allTextContents()).toEqual(["Bramble"]);

    await p.emit("game-exited", { game: "ashfall" });
    await page.waitForFunction(
      () => (window as any).__bridge.calls.filter((c: any) => c.cmd === "start_install").length === 2,
    );
    expect(await starts(p)).toEqual(["ashfall", "bramble"]);
  });

  it("moves queued games up and down and takes them out from the dock and the game page", async () => {
    const p = await start(replies(view({ games: games() })));
    const { page } = p;
    for (const id of ["ashfall", "bramble", "cinder", "dunmere"]) await press_install(p, id);
    const queue = () => page.locator(".queue .row > span:first-child").allTextContents();
    await page.locator('[data-qdown="bramble"]').click();
    expect(await queue()).toEqual(["Cinder", "Bramble", "Dunmere"]);
    await page.locator('[data-qup="dunmere"]').click();
    expect(await queue()).toEqual(["Cinder", "Dunmere", "Bramble"]);
    await page.locator('[data-qdrop="cinder"]').click();
    expect(await queue()).toEqual(["Dunmere", "Bramble"]);
    await page.locator('[data-game="bramble"]').click();
    await page.locator("#unqueue").click();
    expect(await queue()).toEqual(["Dunmere"]);
    expect(await page.locator("#install").count()).toBe(1);
  });

  it("refuses Check files while a download runs, and a failed start leaves no install behind", async () => {
    const v = view({
      games: [game_view("ashfall", "Ashfall", { installed: true }), game_view("bramble", "Bramble")],
    });
    const p = await start(
      replies(v, {
        start_install: { error: "Another game is installing. Wait for it to finish, or stop it first." },
      }),
    );
    const { page } = p;
    await press_install(p, "bramble");
    await page.locator(".toast.err", { hasText: "Another game is installing." }).waitFor();
    expect(await page.locator("#install").count()).toBe(1);
    expect(await page.locator("#dock").count()).toBe(0);

    await p.set_reply("start_install", { value: null });
    await page.locator("#install").click();
    await page.locator('[data-game="ashfall"]').click();
    await page.locator("#verify").click();
    await page.locator("dialog [data-yes]", { hasText: "Check files" }).click();
    await toast_seen(p, "Wait for the current download to finish, then check files.");
    expect(await starts(p)).toEqual(["bramble", "bramble"]);
    expect(await page.locator(".queue").count()).toBe(0);
  });
});

describe("progress", () => {
  it("keeps the focus on Pause while progress streams in, patching the bar and the line in place", async () => {
    const p = await start(replies(view({ games: games() })));
    const { page } = p;
    await press_install(p, "ashfall");
    await page.waitForFunction(() => document.activeElement?.id === "pause");
    await page.evaluate(() => ((window as any).__pause = document.getElementById("pause")));
    for (let i = 1; i <= 12; i++)
      await p.emit("install-progress", { game: "ashfall", progress: progress(i * 250_000, 4_000_000) });
    expect(
      await page.evaluate(
        () => document.activeElement === (window as any).__pause && document.activeElement?.isConnected,
      ),
    ).toBe(true);
    const block = page.locator(".progress[aria-label='Install progress']");
    expect(await block.getAttribute("aria-valuenow")).toBe("75");
    expect(await block.locator(".bar i").evaluate((e) => (e as HTMLElement).style.width)).toBe("75%");
    expect(await block.locator(".meta span").first().textContent()).toBe(
      "Downloading · 3 MB of 4 MB · 1 MB/s · 1 min left",
    );

    await p.emit("install-progress", { game: "ashfall", progress: progress(1_000_000, 3_000_000) });
    expect(await block.locator(".bar i").evaluate((e) => (e as HTMLElement).style.width)).toBe("33.3%");
    expect(await block.getAttribute("aria-valuenow")).toBe("33");

    // The pause reads back in the line; the dock follows on another page without a redraw.
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("pause")?.textContent === "Resume");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("pause");
    expect((await p.calls("pause_install")).map((c) => c.args)).toEqual([{ paused: true }]);
    await page.locator('[data-game="bramble"]').click();
    await page.evaluate(() => ((window as any).__dock = document.getElementById("dock")));
    await p.emit("install-progress", { game: "ashfall", progress: progress(2_000_000, 4_000_000) });
    expect(await page.locator(".dock-meta").textContent()).toBe(
      "Downloading · paused · 2 MB of 4 MB · 1 MB/s · 1 min left",
    );
    expect(await page.locator("#dock .bar").getAttribute("aria-valuenow")).toBe("50");
    expect(await page.evaluate(() => (window as any).__dock === document.getElementById("dock"))).toBe(true);
    await page.locator("#dock-pause").click();
    await page.locator("#dock-pause", { hasText: "Pause" }).waitFor();
    await page.locator("#dock-open").click();
    await page.locator("#hero-title", { hasText: "Ashfall" }).waitFor();
    expect(await page.locator("#dock").count()).toBe(0);
  });

  it("draws a dock with its bar and actions for the first progress of an install the page did not start", async () => {
    const busy = view({ games: games(), busy: "cinder" });
    const p = await start(replies(busy));
    const { page } = p;
    await page.locator('[data-game="cinder"]').click();
    expect(await page.locator("#pause").count()).toBe(1);
    await page.locator('[data-game="ashfall"]').click();
    await page.locator("#install").click();
    await toast_seen(p, "Ashfall will start when the current download finishes.");
    expect(await page.locator("#dock .bar").count()).toBe(0);
    await p.emit("install-progress", { game: "cinder", progress: progress(0, 0, { phase: "checking" }) });
    await page.locator("#dock .bar").waitFor();
    expect(await page.locator("#dock .dock-copy b").textContent()).toBe("Cinder");
    expect(await page.locator("#dock-stop").count()).toBe(1);
  });

  it.each([
    { done: { repair: true, changedFiles: 1 }, toast: "Repaired 1 file." },
    { done: { repair: true, changedFiles: 3 }, toast: "Repaired 3 files." },
    { done: { repair: true, changedFiles: 0 }, toast: "Every file checked out." },
    {
      done: { repair: false, build: "1.1.0", downloadedBytes: 2_400_000 },
      toast: "Ashfall (1.1.0) is ready: 2 MB downloaded.",
    },
  ])("reports a finished job: $toast", async ({ done, toast }) => {
    const p = await start(replies(view({ games: games() })));
    await p.page.locator("aside.side").waitFor();
    await p.emit("install-done", {
      game: "ashfall",
      build: "1.0.0",
      downloadedBytes: 0,
      changedFiles: 0,
      ...done,
    });
    await toast_seen(p, toast);
  });
});
