// Opens the built page in Debian's chromium with a scripted stand-in of the launcher's bridge.
// Each command answers from a table the test gives: a value, an error text, an answer the test
// releases later ("hold"), or none at all ("never").

import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { serve_dist } from "./server";
import { product, view } from "./fixtures";

export type Reply = { value: unknown } | { error: string } | { hold: true } | { never: true };
export type Replies = Record<string, Reply>;
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  dialogs: number;
}

function find_chromium(): string {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(dir, "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  throw new Error("chromium is not on PATH (Debian package chromium)");
}

export function default_replies(signed_in = true): Replies {
  const v = view({ signedIn: signed_in });
  return {
    get_product: { value: product() },
    get_view: { value: v },
    refresh: { value: v },
    check_launcher_update: { value: null },
    peek_deep_link: { value: null },
    take_deep_link: { value: null },
    check_update: { value: { needed: false } },
    server_status: {
      value: { account: { displayName: "Ana", email: "ana@mail.example", verified: true }, grade: "owner" },
    },
    save_game_settings: { value: v },
    pause_install: { value: null },
    quit_app: { value: null },
    notify_user: { value: null },
    open_site: { value: null },
    open_url: { value: null },
    cancel_sign_in: { value: null },
  };
}

// The default answers with one View for both `get_view` and `refresh`, and the test's own on top.
export function with_view(v: unknown, extra: Replies = {}): Replies {
  return { ...default_replies(), get_view: { value: v }, refresh: { value: v }, ...extra };
}

function bridge_script(replies: Replies): void {
  type Held = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const calls: unknown[] = [];
  const held: Record<string, Held[]> = {};
  // Answers still on their way, not counting the ones the test holds or never gives.
  let owed = 0;
  let answered = 0;
  const violations: string[] = [];
  const w = window as unknown as Record<string, unknown>;
  w.__bridge = {
    calls,
    replies,
    violations,
    held_count: (cmd: string) => held[cmd]?.length ?? 0,
    // What the page has been told so far: "" while an answer is still owed.
    progress: () => (owed > 0 ? "" : `${calls.length}/${answered}`),
    settle(cmd: string, reply: { value?: unknown; error?: string }) {
      const h = held[cmd]?.shift();
      if (!h) throw new Error(`no held call of ${cmd}`);
      if (reply.error !== undefined) h.reject(reply.error);
      else h.resolve(reply.value ?? null);
    },
  };
  document.addEventListener("securitypolicyviolation", (e) =>
    violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  w.webkit = {
    messageHandlers: {
      kvr: {
        // As the launcher does: takes the message at once and answers through __kvrReply.
        postMessage(msg: { cmd: string; args: Record<string, unknown>; id: string }) {
          calls.push({ cmd: msg.cmd, args: msg.args, dialogs: document.querySelectorAll("dialog").length });
          const r = (w.__bridge as { replies: Record<string, Record<string, unknown>> }).replies[msg.cmd];
          const owed_now = !r || !(r.never || r.hold);
          if (owed_now) owed++;
          const answer: Promise<unknown> = !r
            ? Promise.reject(`Command ${msg.cmd} not found`)
            : r.never
              ? new Promise(() => {})
              : r.hold
                ? new Promise((resolve, reject) => (held[msg.cmd] ??= []).push({ resolve, reject }))
                : "error" in r
                  ? Promise.reject(r.error)
                  : Promise.resolve(r.value ?? null);
          const reply = w.__kvrReply as (id: string, kind: string, text: string) => void;
          // The launcher answers in a task of its own, never within the call's own turn.
          const in_a_later_task = (deliver: () => void) => {
            const turn = new MessageChannel();
            turn.port1.onmessage = () => {
              answered++;
              if (owed_now) owed--;
              deliver();
            };
            turn.port2.postMessage(0);
          };
          answer.then(
            (value) => in_a_later_task(() => reply(msg.id, "value", JSON.stringify(value ?? null))),
            (err) => in_a_later_task(() => reply(msg.id, "error", String(err))),
          );
          return Promise.resolve(undefined);
        },
      },
    },
  };
}

// A landscape in two colours taken from the address, so each game's art looks its own.
function art_svg(url: string): string {
  let hash = 0;
  for (const c of url) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  const hue = hash % 360;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 100" preserveAspectRatio="xMidYMid slice">
    <defs><linearGradient id="s" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="hsl(${hue},45%,32%)"/><stop offset="1" stop-color="hsl(${(hue + 40) % 360},55%,12%)"/>
    </linearGradient></defs>
    <rect width="160" height="100" fill="url(#s)"/>
    <circle cx="118" cy="30" r="14" fill="hsl(${(hue + 180) % 360},70%,70%)" opacity=".55"/>
    <path d="M0 78 L34 52 L58 70 L92 40 L128 66 L160 50 V100 H0 Z" fill="hsl(${hue},30%,8%)" opacity=".85"/>
  </svg>`;
}

export interface OpenOptions {
  clock?: boolean;
  viewport?: { width: number; height: number };
}

const kClockStart = Date.UTC(2026, 0, 31, 12);

export class Harness {
  private browser?: Browser;
  private server?: { url: string; close: () => Promise<void> };

  async start(): Promise<void> {
    this.server = await serve_dist();
    this.browser = await chromium.launch({ executablePath: find_chromium(), headless: true });
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    await this.server?.close();
  }

  // A fresh page on the launcher's window size, handed over once its start-up has settled; `clock`
  // fakes the page's timers from the start.
  async open(replies: Replies, options: OpenOptions = {}): Promise<LauncherPage> {
    const context = await this.browser!.newContext({
      viewport: options.viewport ?? { width: 1180, height: 740 },
    });
    const page = await context.newPage();
    // A wait that fails says where, well before the test's own time limit.
    page.setDefaultTimeout(10_000);
    const errors: string[] = [];
    page.on("pageerror", (err) => errors.push(String(err)));
    page.on("console", (msg) => {
      if (msg.type() === "error" && !/fonts\.(googleapis|gstatic)\.com|ERR_FAILED/.test(msg.text()))
        errors.push(msg.text());
    });
    // There is no network here or in CI: the font service fails at once, as offline.
    await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort());
    // Game art in the fixtures comes from this host: a painted gradient per address.
    await context.route(/^https:\/\/art\.example\//, (route) =>
      route.fulfill({ contentType: "image/svg+xml", body: art_svg(route.request().url()) }),
    );
    // A paused fake clock: the page's timers run only when the test moves the time on.
    if (options.clock) {
      await page.clock.install({ time: kClockStart });
      await page.clock.pauseAt(kClockStart + 1000);
    }
    await page.addInitScript(bridge_script, replies);
    await page.goto(this.server!.url);
    const opened = new LauncherPage(page, errors, !!options.clock);
    await opened.settled();
    return opened;
  }
}

export class LauncherPage {
  constructor(
    readonly page: Page,
    readonly errors: string[],
    private readonly fake_clock = false,
  ) {}

  calls(cmd?: string): Promise<Call[]> {
    return this.page.evaluate(
      (name) => ((window as any).__bridge.calls as Call[]).filter((c) => !name || c.cmd === name),
      cmd,
    );
  }

  violations(): Promise<string[]> {
    return this.page.evaluate(() => (window as any).__bridge.violations as string[]);
  }

  emit(name: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([n, p]) => (window as any).__kvrEvent(n, p), [name, payload] as const);
  }

  async set_reply(cmd: string, reply: Reply): Promise<void> {
    await this.page.evaluate(
      ([c, r]) => {
        (window as any).__bridge.replies[c as string] = r;
      },
      [cmd, reply] as const,
    );
  }

  async settle(cmd: string, reply: { value?: unknown; error?: string }): Promise<void> {
    await this.page.waitForFunction((c) => (window as any).__bridge.held_count(c) > 0, cmd);
    await this.page.evaluate(([c, r]) => (window as any).__bridge.settle(c, r), [cmd, reply] as const);
  }

  // Lets the page's pending promise chains run; a message-channel turn, which no fake clock holds.
  private async idle(): Promise<void> {
    for (let turn = 0; turn < 5; turn++) {
      await this.page.evaluate(
        () =>
          new Promise<void>((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(0);
          }),
      );
    }
  }

  // Waits until the page has settled: every answer the bridge owes has arrived (those the test
  // holds or never gives aside), the promise chains they set going have run, the draw asked for the
  // next frame is done, and a whole round of that passed without a new call or answer. The page
  // draws again when its loads arrive, so a test reads the page only once this returns. On the fake
  // clock the frames wait for the test's own clock moves.
  async settled(): Promise<void> {
    const deadline = Date.now() + 10_000;
    let before = "";
    for (;;) {
      await this.idle();
      if (!this.fake_clock) {
        await this.page.evaluate(
          () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))),
        );
        await this.idle();
      }
      const now: string = await this.page.evaluate(() => (window as any).__bridge.progress());
      if (now !== "" && now === before) return;
      if (Date.now() > deadline) throw new Error("the page did not settle in 10 s");
      before = now;
    }
  }

  async close(): Promise<void> {
    await this.page.context().close();
  }
}

// One browser per test file and one page per test; every test ends with no page errors and no
// policy violations.
export function use_harness() {
  const harness = new Harness();
  let current: LauncherPage | undefined;
  beforeAll(() => harness.start());
  afterAll(() => harness.stop());
  afterEach(async () => {
    if (current) {
      expect(current.errors).toEqual([]);
      expect(await current.violations()).toEqual([]);
      await current.close();
    }
    current = undefined;
  });
  return {
    harness,
    async start(replies: Replies, options: OpenOptions = {}): Promise<LauncherPage> {
      current = await harness.open(replies, options);
      return current;
    },
  };
}
