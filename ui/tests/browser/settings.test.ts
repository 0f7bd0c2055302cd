import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { game_view, product, view } from "./fixtures";
import { use_harness, with_view, type LauncherPage, type Replies } from "./harness";

const { start } = use_harness();
const kShots = fileURLToPath(new URL("../../test-results/", import.meta.url));

async function open_settings(replies: Replies): Promise<LauncherPage> {
  const p = await start(replies);
  await p.page.locator('[data-page="settings"]').click();
  await p.page.locator("h1", { hasText: "Settings" }).waitFor();
  await p.settled();
  return p;
}

// "Enter" presses the button that has the focus when the dialog opens.
type How = "yes" | "no" | "Escape" | "Enter";

async function answer(p: LauncherPage, title: string, how: How): Promise<void> {
  const dialog = p.page.locator("dialog[open]", { has: p.page.locator("h2", { hasText: title }) });
  await dialog.waitFor();
  if (how === "Escape" || how === "Enter") await p.page.keyboard.press(how);
  else await dialog.locator(how === "yes" ? "[data-yes]" : "[data-no]").click();
  await dialog.waitFor({ state: "detached" });
}

describe("settings page", () => {
  it("shows the three cards from the View and the account status", async () => {
    const v = view({
      bandwidthLimit: 2_600_000,
      autoUpdate: true,
      closeQuits: false,
      environment: "staging",
      games: [
        game_view("ostreval", "Ostreval", { installed: true, chunkCacheBytes: 30_000_000 }),
        game_view("vornhale", "Vornhale", { chunkCacheBytes: 12_000_000 }),
      ],
    });
    const p = await open_settings(with_view(v));
    await p.page.locator(".path", { hasText: "Ana · ana@mail.example" }).waitFor();
    expect(await p.page.locator("#limit").inputValue()).toBe("3");
    expect(await p.page.locator("#auto").isChecked()).toBe(true);
    expect(await p.page.locator("#close-quits").isChecked()).toBe(false);
    expect(await p.page.locator("#clear-all-chunks").isEnabled()).toBe(true);
    const text = await p.page.locator(".content").innerText();
    for (const part of [
      "Downloads, folders, and your account.",
      "42 MB",
      "/home/ana/Games",
      "/home/ana/.local/share/kvr",
      "Email confirmed · owner",
      "KVR Launcher 1.2.0 · staging · Kaverine Studio",
    ]) {
      expect(text).toContain(part);
    }
    mkdirSync(kShots, { recursive: true });
    await p.page.screenshot({ path: `${kShots}settings.png`, fullPage: true });
  });

  it.each([
    ["no game holds pieces", { games: [game_view("ostreval", "Ostreval")] }],
    [
      "an install runs",
      { busy: "ostreval", games: [game_view("ostreval", "Ostreval", { chunkCacheBytes: 9 })] },
    ],
  ])("disables Clear cache when %s", async (_, overrides) => {
    const p = await open_settings(with_view(view(overrides)));
    expect(await p.page.locator("#clear-all-chunks").isDisabled()).toBe(true);
  });

  it.each([
    ["2.5", 2_000_000, "Downloads limited to 2 MB/s."],
    ["", 0, "No download speed limit."],
    ["-3", 0, "No download speed limit."],
  ])("saves the limit typed as %j", async (typed, bytes, toast) => {
    const saved = view({ bandwidthLimit: bytes });
    const p = await open_settings({
      ...with_view(view({ bandwidthLimit: 5_000_000 })),
      save_settings: { value: saved },
    });
    await p.page.locator("#limit").fill(typed);
    await p.page.locator("#limit").press("Tab");
    await p.page.locator(".toast", { hasText: toast }).waitFor();
    expect((await p.calls("save_settings")).map((c) => c.args)).toEqual([{ bandwidthLimit: bytes }]);
  });

  it("refreshes the View when clearing every game's cache stops at a failure", async () => {
    const before = view({
      games: [
        game_view("ostreval", "Ostreval", { chunkCacheBytes: 30_000_000 }),
        game_view("vornhale", "Vornhale", { chunkCacheBytes: 12_000_000 }),
      ],
    });
    const after = view({
      games: [
        game_view("ostreval", "Ostreval"),
        game_view("vornhale", "Vornhale", { chunkCacheBytes: 12_000_000 }),
      ],
    });
    const p = await open_settings(with_view(before, { clear_chunks: { hold: true } }));
    await p.set_reply("get_view", { value: after });
    await p.page.locator("#clear-all-chunks").click();
    await p.settle("clear_chunks", { value: 30_000_000 });
    await p.settle("clear_chunks", { error: "Vornhale is running. Close it first." });
    await p.page.locator(".toast.err", { hasText: "Vornhale is running. Close it first." }).waitFor();
    expect((await p.calls("clear_chunks")).map((c) => c.args.game)).toEqual(["ostreval", "vornhale"]);
    await p.page.locator(".content", { hasText: "12 MB" }).waitFor();
    expect(await p.page.locator("#clear-all-chunks").isEnabled()).toBe(true);
  });

  it("changes the library through the picker and says so; a cancelled picker does nothing", async () => {
    const p = await open_settings(
      with_view(view(), { "dialog:pick_folder": { value: null }, choose_folders: { value: view() } }),
    );
    await p.page.locator("#pick-data").click();
    await p.settled();
    expect(await p.calls("choose_folders")).toEqual([]);
    await p.set_reply("dialog:pick_folder", { value: "/mnt/games" });
    await p.page.locator("#pick-library").click();
    await p.page.locator(".toast", { hasText: "New games install in that folder." }).waitFor();
    expect((await p.calls("dialog:pick_folder")).map((c) => c.args)).toEqual([
      { title: "Launcher data", startDir: "/home/ana/.local/share/kvr" },
      { title: "Games library", startDir: "/home/ana/Games" },
    ]);
    expect((await p.calls("choose_folders")).map((c) => c.args)).toEqual([
      { keep: false, library: "/mnt/games" },
    ]);
  });

  it("signs out after the question and draws the sign-in screen", async () => {
    const p = await open_settings(with_view(view(), { sign_out: { value: view({ signedIn: false }) } }));
    await p.page.locator("#signout").click();
    await answer(p, "Sign out?", "Escape");
    await p.settled();
    expect(await p.calls("sign_out")).toEqual([]);
    expect(await p.page.locator("h1", { hasText: "Settings" }).count()).toBe(1);
    await p.page.locator("#signout").click();
    await answer(p, "Sign out?", "yes");
    await p.page.locator("aside.side").waitFor({ state: "detached" });
    expect(await p.calls("sign_out")).toHaveLength(1);
  });
});

describe("removing the launcher", () => {
  type Step = [string, How];
  it.each<[string, Step[], Record<string, boolean> | null]>([
    ["Escape at the first question removes nothing", [["Remove the KVR Launcher?", "Escape"]], null],
    ["Enter at the first question removes nothing", [["Remove the KVR Launcher?", "Enter"]], null],
    [
      "Enter at the games question keeps games and saves",
      [
        ["Remove the KVR Launcher?", "yes"],
        ["Keep your games?", "Enter"],
      ],
      { keepGames: true, deleteSaves: false },
    ],
    [
      "Enter at the saves question keeps the saves",
      [
        ["Remove the KVR Launcher?", "yes"],
        ["Keep your games?", "no"],
        ["Delete saves too?", "Enter"],
      ],
      { keepGames: false, deleteSaves: false },
    ],
    [
      "Escape at the games question keeps games and saves",
      [
        ["Remove the KVR Launcher?", "yes"],
        ["Keep your games?", "Escape"],
      ],
      { keepGames: true, deleteSaves: false },
    ],
    [
      "Escape at the saves question keeps the saves",
      [
        ["Remove the KVR Launcher?", "yes"],
        ["Keep your games?", "no"],
        ["Delete saves too?", "Escape"],
      ],
      { keepGames: false, deleteSaves: false },
    ],
    [
      "removing games and saves",
      [
        ["Remove the KVR Launcher?", "yes"],
        ["Keep your games?", "no"],
        ["Delete saves too?", "yes"],
      ],
      { keepGames: false, deleteSaves: true },
    ],
  ])("%s", async (_, steps, args) => {
    const p = await open_settings(with_view(view(), { remove_launcher: { value: null } }));
    await p.page.locator("#remove-launcher").click();
    for (const [title, how] of steps) await answer(p, title, how);
    await p.settled();
    expect(await p.page.locator("dialog").count()).toBe(0);
    expect((await p.calls("remove_launcher")).map((c) => c.args)).toEqual(args ? [args] : []);
    // Escape answered the dialog only: the page stays on Settings.
    expect(await p.page.locator("h1", { hasText: "Settings" }).count()).toBe(1);
  });
});

describe("after the launcher removal answers", () => {
  const refusal = "Start the AppImage to remove it. An extracted copy has to be deleted by hand.";
  it.each([
    { answer: "a refusal", reply: { error: refusal } },
    { answer: "success", reply: { value: null } },
  ])("draws the View as it is now on $answer", async ({ reply }) => {
    const before = view();
    const after = view({ games: [game_view("ostreval", "Ostreval"), game_view("vornhale", "Vornhale")] });
    const p = await open_settings(with_view(before, { remove_launcher: reply }));
    const state = () => p.page.locator('[data-game="ostreval"] .gstate').textContent();
    expect(await state()).toBe("Installed");
    await p.set_reply("get_view", { value: after });
    await p.page.locator("#remove-launcher").click();
    await answer(p, "Remove the KVR Launcher?", "yes");
    await answer(p, "Keep your games?", "no");
    await answer(p, "Delete saves too?", "no");
    await p.settled();
    const sent = (await p.calls()).map((c) => c.cmd);
    expect(sent.slice(sent.indexOf("remove_launcher"))).toEqual(["remove_launcher", "get_view"]);
    expect(await state()).toBe("Ready to install");
    expect(await p.page.locator(".toast.err").allTextContents()).toEqual("error" in reply ? [refusal] : []);
  });
});

describe("first-run questions", () => {
  it("keeps the default folders when both pickers are cancelled, and says so", async () => {
    const asked = view({ needsFolders: true });
    const p = await start(
      with_view(asked, { "dialog:pick_folder": { value: null }, choose_folders: { value: view() } }),
    );
    const dialog = p.page.locator("dialog[open]");
    await dialog.locator("h2", { hasText: "Where should games go?" }).waitFor();
    expect(await dialog.locator("p").textContent()).toBe(
      "Games install in /home/ana/Games. Launcher data stays in /home/ana/.local/share/kvr.",
    );
    expect(await dialog.locator("[data-yes]").textContent()).toBe("Keep these");
    expect(await dialog.locator("[data-yes]").getAttribute("class")).toBe("btn primary");
    await dialog.locator("[data-no]", { hasText: "Choose folders" }).click();
    await p.page
      .locator(".toast", { hasText: "Using the default folders. You can change them anytime in Settings." })
      .waitFor();
    expect((await p.calls("dialog:pick_folder")).map((c) => c.args.title)).toEqual([
      "Games library",
      "Launcher data",
    ]);
    expect((await p.calls("choose_folders")).map((c) => c.args)).toEqual([
      { keep: false, library: null, data: null },
    ]);
  });

  it("keeps the folders on yes", async () => {
    const p = await start(with_view(view({ needsFolders: true }), { choose_folders: { value: view() } }));
    await answer(p, "Where should games go?", "yes");
    await p.settled();
    expect((await p.calls("choose_folders")).map((c) => c.args)).toEqual([{ keep: true }]);
    expect(await p.calls("dialog:pick_folder")).toEqual([]);
  });

  it("asks about the older launcher by name after the folders, and shows a refusal", async () => {
    const asked = view({ needsFolders: true, legacyLauncher: true });
    const replies = with_view(asked, {
      get_product: { value: product({ legacy: { credentialService: "Kaverine Hub", game: "ostreval" } }) },
      choose_folders: { value: view({ legacyLauncher: true }) },
      answer_legacy: { error: "The old launcher is already gone." },
    });
    const p = await start(replies);
    await answer(p, "Where should games go?", "yes");
    const dialog = p.page.locator("dialog[open]");
    await dialog.locator("h2", { hasText: "Remove the Kaverine Hub?" }).waitFor();
    expect(await dialog.locator("p").textContent()).toBe(
      "The KVR Launcher now runs Ostreval, with the same game files, saves and sign-in, so the Kaverine Hub " +
        "isn’t needed any more. Removing it keeps the game and your saves.",
    );
    await dialog.locator("[data-yes]", { hasText: "Remove it" }).click();
    await p.page.locator(".toast.err", { hasText: "The old launcher is already gone." }).waitFor();
    expect((await p.calls("answer_legacy")).map((c) => c.args)).toEqual([{ remove: true }]);
    await p.page.locator("aside.side").waitFor();
  });
});

describe("folder choices the launcher refuses", () => {
  const data_refused =
    "The data folder is set by KVR_DATA_DIR. Unset it and restart the launcher to move the data.";
  const library_refused =
    "The games library is set by KVR_DATA_DIR. Unset it and restart the launcher to choose another library.";
  it.each([
    {
      where: "first-run Choose folders",
      refusal: data_refused,
      needsFolders: true,
      success: "Using the default folders. You can change them anytime in Settings.",
    },
    {
      where: "Settings Change library",
      refusal: library_refused,
      needsFolders: false,
      success: "New games install in that folder.",
    },
  ])("$where: says why in an error toast and leaves the page as it was", async (c) => {
    const replies = with_view(view({ needsFolders: c.needsFolders }), {
      "dialog:pick_folder": { value: "/mnt/games" },
      choose_folders: { error: c.refusal },
    });
    const p = await start(replies);
    if (c.needsFolders) {
      await answer(p, "Where should games go?", "no");
    } else {
      await p.page.locator('[data-page="settings"]').click();
      await p.page.locator("#pick-library").click();
    }
    // The refusal shows somewhere: in an error toast, or on the start-up error screen.
    await p.page.locator(".toast.err, .signin .err").first().waitFor();
    mkdirSync(kShots, { recursive: true });
    const shot = c.needsFolders ? "folders-refused-first-run" : "folders-refused-settings";
    await p.page.screenshot({ path: `${kShots}${shot}.png` });
    await p.settled();
    expect(await p.page.locator(".toast.err").allTextContents()).toEqual([c.refusal]);
    expect(await p.page.locator(".toast:not(.err)").allTextContents()).not.toContain(c.success);
    expect(await p.page.locator("h1", { hasText: "The launcher couldn't start" }).count()).toBe(0);
    expect(await p.page.locator("aside.side").count()).toBe(1);
    expect(await p.page.locator("h1", { hasText: c.needsFolders ? "Your games" : "Settings" }).count()).toBe(1);
    if (!c.needsFolders) expect(await p.page.locator(".content").innerText()).toContain("/home/ana/Games");
    expect((await p.calls("choose_folders")).map((call) => call.args)).toEqual([
      c.needsFolders ? { keep: false, library: "/mnt/games", data: "/mnt/games" } : { keep: false, library: "/mnt/games" },
    ]);
  });
});

describe("scroll position", () => {
  it("opens Settings at its top from a scrolled page; a page drawn again keeps its place", async () => {
    const games = ["ostreval", "vornhale"].map((id) =>
      game_view(id, id[0].toUpperCase() + id.slice(1), { installed: true, chunkCacheBytes: 5_000_000 }),
    );
    Object.assign(games[0].game, { text: { notes: ["One.", "Two."] } });
    const p = await start(with_view(view({ games })));
    await p.page.locator('[data-game="ostreval"]').click();
    await p.page.locator("#hero-title").waitFor();
    await p.settled();
    const main = p.page.locator("#main");
    await main.evaluate((m) => (m.scrollTop = 200));
    await p.page.locator("#note-next").click({ force: true });
    await p.settled();
    expect(await main.evaluate((m) => m.scrollTop)).toBe(200);
    await p.page.locator('[data-page="settings"]').click();
    await p.page.locator("h1", { hasText: "Settings" }).waitFor();
    await p.settled();
    mkdirSync(kShots, { recursive: true });
    await p.page.screenshot({ path: `${kShots}settings-opened-from-scrolled-page.png` });
    expect(await p.page.locator("#main").evaluate((m) => m.scrollTop)).toBe(0);
  });
});
