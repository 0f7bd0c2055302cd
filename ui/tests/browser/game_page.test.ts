import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { game_view, view } from "./fixtures";
import { use_harness, with_view, type LauncherPage, type Replies } from "./harness";

const { start } = use_harness();
const kShots = fileURLToPath(new URL("../../test-results/", import.meta.url));

function ostreval(extra: Record<string, unknown> = {}) {
  const g = game_view("ostreval", "Ostreval", {
    installed: true,
    installedBuild: "1.0.0",
    canRollBack: true,
    installedBytes: 1_200_000_000,
    chunkCacheBytes: 40_000_000,
    lastPlayedAt: Math.floor(Date.now() / 1000) - 2 * 86_400,
    installedNotes: "- The Arena opens.",
    ...extra,
  });
  Object.assign(g.game, {
    tagline: "Duels in the Arena, ranked and open.",
    links: { news: "/news/{slug}", support: "/support", patchNotes: "/devlog" },
    channels: [
      { id: "live", label: "Release", about: "The build everyone plays." },
      { id: "beta", label: "Beta", about: "Early builds; may break." },
      { id: "staff", label: "Staff", about: "" },
    ],
    art: { hero: "https://art.example/ostreval-hero.svg", cover: "https://art.example/ostreval-cover.svg" },
    text: { notes: ["The sand remembers.", "Bow before the duel.", "Count the torches."] },
  });
  g.game.you.channels = ["live", "beta"];
  return g;
}

const board = {
  season: { name: "Season of Embers", endsAt: 1_769_904_000_000 },
  looks: {
    champion: { name: "Champion", shape: "crown", fill: "#E8B04B", edge: "#5A3B00" },
    veteran: { name: "Veteran", shape: "shield", fill: "#6C8EBF", edge: "#FFFFFF" },
    first: { name: "First Flame", shape: "star", fill: "red", edge: "#FFFFFF" },
  },
  entries: ["Ashwalker", "Lampwright", "Dev Player", "Moth", "Cinder", "Wren"].map((name, i) => ({
    rank: i + 1,
    name,
    rating: 2400 - 75 * i,
    wins: 30 - 3 * i,
    losses: 4 + i,
    draws: i % 2,
    ...(i === 0 ? { badge: "champion", title: "first" } : i < 3 ? { badge: "veteran" } : {}),
  })),
};

const posts = [
  {
    id: "1",
    slug: "arena-opens",
    title: "The Arena opens",
    summary: "Ranked play begins.",
    publish_at: 1_767_225_600_000,
  },
  { id: "2", slug: "torches", title: "Torches and tactics", summary: null, publish_at: 1_766_000_000_000 },
];

function replies(v: ReturnType<typeof view>, extra: Replies = {}): Replies {
  return with_view(v, {
    news: { value: posts },
    leaderboard: { value: board },
    start_install: { value: null },
    rollback: { value: v },
    launch: { value: null },
    ...extra,
  });
}

const open = async (p: LauncherPage, id = "ostreval") => {
  await p.page.locator(`[data-game="${id}"]`).click();
  await p.page.locator("#hero-title").waitFor();
  await p.settled();
};

describe("the game page", () => {
  it("runs a double-clicked Roll back once, after one question", async () => {
    const v = view({ games: [ostreval()] });
    const p = await start(replies(v, { check_update: { value: { needed: false } } }));
    await open(p);
    await p.page.locator("#rollback").dblclick();
    await p.page.locator("dialog[open]").waitFor();
    expect(await p.page.locator("dialog").count()).toBe(1);
    expect(await p.page.locator("dialog h2").textContent()).toBe("Go back a build?");
    await p.page.locator("dialog [data-yes]").click();
    await p.page.locator(".toast", { hasText: "Rolled back." }).waitFor();
    await p.settled();
    expect(await p.calls("rollback")).toHaveLength(1);
    expect(await p.page.locator("dialog").count()).toBe(0);
  });

  it("saves a channel change, checks again and gives the focus back to the choice", async () => {
    const v = view({ games: [ostreval()] });
    const p = await start(replies(v));
    await open(p);
    const options = (await p.page.locator("#channel option").allTextContents()).map((t) => t.trim());
    expect(options).toEqual(["Release", "Beta"]);
    expect(await p.page.locator("#channel-about").textContent()).toBe("The build everyone plays.");
    await p.set_reply("check_update", { value: { needed: true, build: "1.1.0", download_bytes: 3_000_000 } });
    await p.page.locator("#channel").focus();
    await p.page.locator("#channel").selectOption("beta");
    await p.page.locator(".toast", { hasText: "Beta has the 1.1.0. Press Update to switch." }).waitFor();
    expect(await p.page.evaluate(() => document.activeElement?.id)).toBe("channel");
    const saves = (await p.calls("save_game_settings")).map((c) => c.args);
    expect(saves.at(-1)).toEqual({ game: "ostreval", channel: "beta" });
    const checks = await p.calls("check_update");
    expect(checks.at(-1)!.args).toEqual({ game: "ostreval" });
    expect(await p.page.locator("#install").textContent()).toBe("Update · 3 MB");
    expect(await p.page.locator("#play-anyway").count()).toBe(1);
  });

  it("shows its news, notes, field notes and install card, and loads each once", async () => {
    const v = view({ games: [ostreval(), game_view("vornhale", "Vornhale")], autoUpdate: false });
    const p = await start(
      replies(v, {
        check_update: {
          value: {
            needed: true,
            build: "1.1.0",
            notes: "**Faster** duels",
            download_bytes: 0,
            space_needed: 90_000_000_000,
          },
        },
      }),
    );
    const { page } = p;
    await open(p);
    await page.locator(".stories li").first().waitFor();
    expect(await page.locator("#stories-title").textContent()).toBe("From the Ostreval devlog");
    expect(await page.locator(".stories [data-slug]").allTextContents()).toEqual([
      "The Arena opens",
      "Torches and tactics",
    ]);
    // Each title starts where its date line starts.
    const lefts = await page.locator(".stories li").evaluateAll((items) =>
      items.map((li) => {
        const range = document.createRange();
        range.selectNodeContents(li.querySelector("[data-slug]")!);
        return [range.getBoundingClientRect().left, li.querySelector(".small")!.getBoundingClientRect().left];
      }),
    );
    mkdirSync(kShots, { recursive: true });
    await page.locator("section[aria-labelledby='stories-title']").screenshot({ path: `${kShots}news-card.png` });
    for (const [title, date] of lefts) expect(Math.abs(title - date)).toBeLessThan(1);
    await page.locator('[data-slug="torches"]').click();
    await page.waitForFunction(() => (window as any).__bridge.calls.some((c: any) => c.cmd === "open_site"));
    expect((await p.calls("open_site")).map((c) => c.args)).toEqual([
      { game: "ostreval", link: "news", slug: "torches" },
    ]);
    expect(await page.locator("#notes-title").textContent()).toBe("Notes for the update");
    expect(await page.locator(".notes-prev summary").textContent()).toBe("Notes for the installed build");
    expect(await page.locator("#have-notes").count()).toBe(0);
    expect(await page.locator(".reason").textContent()).toBe(
      "This needs about 90.00 GB free. This disk has 50.00 GB.",
    );
    expect(await page.locator("#install").isDisabled()).toBe(false);
    const first = await page.locator(".field-note").textContent();
    await page.locator("#note-prev").click();
    await page.locator("#note-next").click();
    await page.locator("#note-next").click();
    const notes = ["The sand remembers.", "Bow before the duel.", "Count the torches."];
    expect(await page.locator(".field-note").textContent()).toBe(notes[(notes.indexOf(first!) + 1) % 3]);
    const rows = await page
      .locator("#install-title ~ .row > :first-child")
      .evaluateAll((els) => els.map((e) => (e as HTMLElement).innerText.trim().split("\n")[0]));
    expect(rows).toEqual([
      "Channel",
      "Folder",
      "Installed size",
      "Free space",
      "Download cache",
      "",
      "Game files",
      "On this computer",
      "Update this game when the launcher starts",
      "Links",
    ]);
    expect(await page.locator("#folder").innerText()).toBe("Move…");
    expect(await page.locator("#game-auto").isChecked()).toBe(true);
    // Another game's page and back: news come once per page load, the board within its 300 s.
    await open(p, "vornhale");
    await open(p, "ostreval");
    await p.settled();
    expect(await p.calls("news")).toHaveLength(1);
    expect(await p.calls("leaderboard")).toHaveLength(1);
  });

  it.each([
    { id: "vornhale", heading: "News", link: "All patch notes", failed: false },
    { id: "ember", heading: "From the Ember devlog", link: "All devlog posts", failed: true },
  ])(
    "titles the news card of $id and says when posts could not load",
    async ({ id, heading, link, failed }) => {
      const g = game_view(id, id === "ember" ? "Ember" : "Vornhale");
      Object.assign(g.game, { links: { news: "/news/{slug}", patchNotes: "/notes" } });
      const v = view({ games: [g] });
      const p = await start(replies(v, failed ? { news: { error: "The service can't be reached." } } : {}));
      await open(p, id);
      await p.page.locator("#stories-title", { hasText: heading }).waitFor();
      expect((await p.page.locator("#patch-notes").textContent())?.trim()).toBe(link);
      expect(await p.page.locator("#stories-title ~ p.muted").count()).toBe(failed ? 1 : 0);
      await p.page.locator("#patch-notes").click();
      await p.page.waitForFunction(() =>
        (window as any).__bridge.calls.some((c: any) => c.cmd === "open_site"),
      );
      expect((await p.calls("open_site")).map((c) => c.args)).toEqual([{ game: id, link: "patchNotes" }]);
    },
  );

  it("draws a late update check, but not over a running install's page", async () => {
    const v = view({ games: [ostreval(), game_view("vornhale", "Vornhale")] });
    const p = await start(replies(v));
    const { page } = p;
    await page.locator("aside.side").waitFor();
    const open_vornhale = async () => {
      await page.locator('[data-game="vornhale"]').click();
      await page.locator("#hero-title", { hasText: "Vornhale" }).waitFor();
      await page.evaluate(() => ((window as any).__hero = document.getElementById("hero-title")));
    };
    const same_hero = () =>
      page.evaluate(() => (window as any).__hero === document.getElementById("hero-title"));
    await p.set_reply("check_update", { hold: true });

    await open_vornhale();
    await p.settle("check_update", { value: { needed: true, download_bytes: 3_000_000 } });
    await page.locator("#install", { hasText: "Install · 3 MB" }).waitFor();
    expect(await same_hero()).toBe(false);

    await page.locator("#install").click();
    await page.locator("#pause").waitFor();
    await page.locator('[data-game="ostreval"]').click();
    await p.settle("check_update", { value: { needed: false } });
    await open_vornhale();
    await p.settle("check_update", { value: { needed: true, download_bytes: 3_000_000 } });
    await p.settled();
    expect(await same_hero()).toBe(true);
    expect(await page.locator(".progress[aria-label='Install progress']").count()).toBe(1);
  });

  it("shows the update error online and the game's actions call their commands", async () => {
    const v = view({ games: [ostreval({ pinned: false })] });
    const p = await start(
      replies(v, {
        check_update: { error: "The service can't be reached right now." },
        make_shortcut: { value: "/home/ana/Desktop/Ostreval.desktop" },
        clear_chunks: { value: 40_000_000 },
        open_folder: { value: null },
      }),
    );
    const { page } = p;
    await open(p);
    await page.locator(".update-err", { hasText: "The service can't be reached right now." }).waitFor();
    expect(await page.locator("#play").textContent()).toBe("Play");
    await page.locator("#shortcut").click();
    await page.locator(".toast", { hasText: "Shortcut added: /home/ana/Desktop/Ostreval.desktop" }).waitFor();
    await page.locator("#clear-chunks").click();
    await page.locator(".toast", { hasText: "Cleared 40 MB of leftover download pieces." }).waitFor();
    await page.locator("#open-saves").click();
    await page.locator("#game-auto").uncheck();
    await page.locator("#play").click();
    await page.waitForFunction(() => (window as any).__bridge.calls.some((c: any) => c.cmd === "launch"));
    await p.settled();
    const sent = (await p.calls())
      .map((c) => c.cmd)
      .filter((c) => ["open_folder", "launch", "save_game_settings"].includes(c));
    expect(sent).toEqual(["save_game_settings", "open_folder", "save_game_settings", "launch"]);
    expect((await p.calls("save_game_settings")).at(-1)!.args).toEqual({
      game: "ostreval",
      autoUpdate: false,
    });
    expect((await p.calls("open_folder"))[0].args).toEqual({ which: "saves", game: "ostreval" });
  });
});

describe("moving a game", () => {
  const refusal = "That folder can't be written.";
  it.each([
    { answer: "moved", reply: { value: { leftover: false } }, after: [".toast:not(.err)", "Ostreval moved."] },
    { answer: "refused", reply: { error: refusal }, after: [".toast.err", refusal] },
  ])("says Moving only while the move runs: $answer", async ({ reply, after }) => {
    const v = view({ games: [ostreval()] });
    const picked: Replies = { "dialog:pick_folder": { value: "/mnt/games" }, move_game: { hold: true } };
    const p = await start(replies(v, picked));
    await open(p);
    await p.page.locator("#folder").click();
    await p.page.locator(".toast", { hasText: "Moving Ostreval…" }).waitFor();
    await p.settle("move_game", reply);
    await p.page.locator(after[0], { hasText: after[1] }).waitFor();
    await p.settled();
    expect(await p.page.locator(".toast").allTextContents()).toEqual([after[1]]);
  });
});

describe("the Arena board", () => {
  it("shows the podium and the standings, switches modes and keeps the focus on the mode", async () => {
    const v = view({ games: [ostreval()] });
    const p = await start(replies(v));
    const { page } = p;
    await open(p);
    await page.locator(".arena .podium").first().waitFor();
    expect(await page.locator(".podium-name").allTextContents()).toEqual([
      "Ashwalker",
      "Lampwright",
      "Dev Player",
    ]);
    expect(await page.locator(".stand-rank").allTextContents()).toEqual(["4", "5", "6"]);
    expect(await page.locator(".podium.first .small.muted").first().textContent()).toBe("First Flame");
    expect(await page.locator(".podium.first svg.badge path").getAttribute("fill")).toBe("#E8B04B");
    expect(await page.locator(".arena > p").textContent()).toMatch(/^Season of Embers · ends \S/);
    await p.set_reply("leaderboard", { value: { ...board, entries: [] } });
    await page.locator('[data-board-mode="open"]').click();
    await page.locator(".arena p", { hasText: "No Open games yet this season." }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-board-mode"))).toBe("open");
    expect(await page.locator('[data-board-mode="open"]').getAttribute("aria-pressed")).toBe("true");
    expect((await p.calls("leaderboard")).map((c) => c.args)).toEqual([
      { game: "ostreval", mode: "ranked" },
      { game: "ostreval", mode: "open" },
    ]);
  });

  it("draws the shield for a shape named like a property every object has", async () => {
    const odd = ["constructor", "toString", "__proto__", "hasOwnProperty", "valueOf", "hexagon"];
    const looks = Object.fromEntries(odd.map((shape, i) => [`look${i}`, { name: `Look ${i}`, shape }]));
    const entries = odd.map((_, i) => ({ ...board.entries[i], badge: `look${i}` }));
    const v = view({ games: [ostreval()] });
    const p = await start(replies(v, { leaderboard: { value: { ...board, looks, entries } } }));
    await open(p);
    await p.page.locator(".arena .standings").waitFor();
    const shield = "M12 2 L20 5 V11 C20 16.5 16.6 20.4 12 22 C7.4 20.4 4 16.5 4 11 V5 Z";
    const drawn = await p.page
      .locator(".arena svg.badge path")
      .evaluateAll((els) => els.map((e) => e.getAttribute("d")));
    expect(drawn).toEqual(odd.map(() => shield));
  });

  it("hides the season end when it does not parse, and never asks for another game", async () => {
    const v = view({ games: [ostreval(), game_view("vornhale", "Vornhale")] });
    const p = await start(
      replies(v, { leaderboard: { value: { ...board, season: { name: "Season of Ash", endsAt: "soon" } } } }),
    );
    await open(p, "vornhale");
    await open(p);
    await p.page.locator(".arena > p", { hasText: "Season of Ash" }).waitFor();
    expect(await p.page.locator(".arena > p").textContent()).toBe("Season of Ash");
    expect((await p.calls("leaderboard")).map((c) => c.args.game)).toEqual(["ostreval"]);
  });
});

describe("screenshots", () => {
  it("of the shelf, a game page during an install with the dock, and the Arena board", async () => {
    mkdirSync(kShots, { recursive: true });
    const list = [
      ostreval(),
      game_view("vornhale", "Vornhale", { installed: true, pinned: true }),
      game_view("ember-trail", "Ember Trail"),
      game_view("starfall", "Starfall"),
    ];
    list[1].game.art = { cover: "https://art.example/vornhale-cover.svg" };
    list[1].game.tagline = "The realm the older launcher knew.";
    list[2].game.art = { cover: "https://art.example/ember-cover.svg" };
    list[2].game.tagline = "Follow the lanterns through the ash woods.";
    for (const entry of list.slice(1)) {
      Object.assign(entry.game, {
        channels: [{ id: "live", label: "Release", about: "The build everyone plays." }],
      });
    }
    list[3].game.state = "coming_soon";
    list[3].game.you.install = false;
    list[3].game.theme = { colors: { accent: "#6c8ebf" }, fonts: {} };
    const v = view({ games: list, autoUpdate: false });
    const p = await start(
      replies(v, { check_update: { value: { needed: true, build: "1.1.0", download_bytes: 2_000_000 } } }),
    );
    const { page } = p;
    await page.locator(".shelf-card").first().waitFor();
    await page.waitForLoadState("networkidle");
    await page.screenshot({ path: `${kShots}shelf.png` });

    await open(p, "ember-trail");
    await page.locator("#install").click();
    await open(p, "starfall");
    await open(p, "vornhale");
    await open(p, "ostreval");
    await page.locator("#install").click();
    await open(p, "ember-trail");
    await p.emit("install-progress", {
      game: "ember-trail",
      progress: {
        phase: "downloading",
        build: "1.0.1",
        done_bytes: 1_420_000_000,
        total_bytes: 2_600_000_000,
        downloaded_bytes: 1_420_000_000,
        bytes_per_second: 38_000_000,
        files_done: 0,
        files_total: 0,
        message: null,
      },
    });
    await page.locator(".progress .meta span", { hasText: "min left" }).waitFor();
    await page.locator("#dock .queue").waitFor();
    // The dock follows the same progress; the bars ease to their width, the toasts step aside.
    expect(await page.locator("#dock .dock-meta").textContent()).toContain("1.42 GB of 2.60 GB");
    await page.evaluate(() => document.querySelector(".toasts")?.remove());
    await page.waitForTimeout(400);
    await page.screenshot({ path: `${kShots}game-installing.png` });

    await open(p, "ostreval");
    await page.locator(".arena").scrollIntoViewIfNeeded();
    await page.screenshot({ path: `${kShots}arena.png` });
  });
});

describe("screenshots of a game that needs a newer launcher", () => {
  it("before and after Update the launcher is pressed", async () => {
    mkdirSync(kShots, { recursive: true });
    const v = view({ games: [ostreval(), game_view("vornhale", "Vornhale")] });
    const p = await start(
      replies(v, {
        check_update: {
          value: { needed: true, build: "1.2.0", launcher_too_old: true, min_launcher: "1.3.0" },
        },
      }),
    );
    const { page } = p;
    await open(p);
    await page.locator(".reason", { hasText: "This build needs KVR Launcher 1.3.0 or newer." }).waitFor();
    const buttons = page.locator(".game-hero .play-row").first().locator("button");
    expect((await buttons.allTextContents()).map((t) => t.trim())).toEqual(["Update the launcher"]);
    await page.waitForLoadState("networkidle");
    await page.screenshot({ path: `${kShots}launcher-too-old.png` });

    await p.set_reply("check_launcher_update", { value: { version: "1.3.0", notes: null } });
    await page.locator("#selfupdate").click();
    await page.locator("dialog h2", { hasText: "KVR Launcher 1.3.0 is ready" }).waitFor();
    await page.screenshot({ path: `${kShots}launcher-too-old-pressed.png` });
  });
});

describe("text from outside on the game page, the Arena board and the dock", () => {
  const evil = (tag: string) =>
    `<img src=x class=pwn onerror="window.__xss='${tag}'"><b class=pwn>${tag}</b>"'`;

  it("never becomes an element", async () => {
    const g = ostreval();
    Object.assign(g.game, {
      name: evil("name"),
      studio: evil("studio"),
      tagline: evil("tagline"),
      channels: [{ id: "live", label: evil("label"), about: evil("about") }],
      text: { notes: [evil("note")] },
    });
    g.installDir = evil("dir");
    const other = game_view("vornhale", evil("other"));
    const v = view({ games: [g, other], autoUpdate: false });
    const hostile_board = {
      season: { name: evil("season"), endsAt: evil("ends") },
      looks: { x: { name: evil("look"), shape: evil("shape"), fill: evil("fill"), edge: evil("edge") } },
      entries: [1, 2, 3, 4].map((rank) => ({
        rank: evil(`rank${rank}`),
        name: evil("player"),
        rating: evil("rating"),
        wins: evil("w"),
        losses: 1,
        draws: 0,
        badge: "x",
        title: "x",
      })),
    };
    const p = await start(
      replies(v, {
        news: {
          value: [
            { id: "1", slug: evil("slug"), title: evil("title"), summary: evil("summary"), publish_at: 0 },
          ],
        },
        leaderboard: { value: hostile_board },
        check_update: {
          value: { needed: true, build: evil("build"), notes: evil("notes"), download_bytes: 5 },
        },
      }),
    );
    const { page } = p;
    await open(p);
    await page.locator(".podium").first().waitFor();
    await page.locator(".stories li").first().waitFor();
    await page.locator("#install").click();
    await open(p, "vornhale");
    await page.locator("#install").click();
    await p.emit("install-progress", {
      game: "ostreval",
      progress: { phase: evil("phase"), message: evil("message"), done_bytes: 1, total_bytes: 2 },
    });
    await page.locator("#dock .queue").waitFor();
    expect(
      await page.evaluate(() => ({
        count: document.querySelectorAll(".pwn, [onerror], script:not([src])").length,
        ran: (window as any).__xss ?? null,
      })),
    ).toEqual({ count: 0, ran: null });
    expect(await page.locator(".dock-meta").textContent()).toContain("<b class=pwn>message</b>");
  });
});
