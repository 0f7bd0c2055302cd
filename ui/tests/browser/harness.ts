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

function bridge_script(replies: Replies): void {
  type Held = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const calls: unknown[] = [];
  const held: Record<string, Held[]> = {};
  const violations: string[] = [];
  const w = window as unknown as Record<string, unknown>;
  w.__bridge = {
    calls,
    replies,
    violations,
    held_count: (cmd: string) => held[cmd]?.length ?? 0,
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
        postMessage(msg: { cmd: string; args: Record<string, unknown> }) {
          calls.push({ cmd: msg.cmd, args: msg.args, dialogs: document.querySelectorAll("dialog").length });
          const r = (w.__bridge as { replies: Record<string, Record<string, unknown>> }).replies[msg.cmd];
          if (!r) return Promise.reject(`Command ${msg.cmd} not found`);
          if (r.never) return new Promise(() => {});
          if (r.hold)
            return new Promise((resolve, reject) => (held[msg.cmd] ??= []).push({ resolve, reject }));
          if ("error" in r) return Promise.reject(r.error);
          return Promise.resolve(JSON.parse(JSON.stringify(r.value ?? null)));
        },
      },
    },
  };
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

  // A fresh page on the launcher's window size; `clock` fakes the page's timers from the start.
  async open(replies: Replies, options: OpenOptions = {}): Promise<LauncherPage> {
    const context = await this.browser!.newContext({
      viewport: options.viewport ?? { width: 1180, height: 740 },
    });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (err) => errors.push(String(err)));
    page.on("console", (msg) => {
      if (msg.type() === "error" && !/fonts\.(googleapis|gstatic)\.com|ERR_FAILED/.test(msg.text()))
        errors.push(msg.text());
    });
    // There is no network here or in CI: the font service fails at once, as offline.
    await context.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, (route) => route.abort());
    // A paused fake clock: the page's timers run only when the test moves the time on.
    if (options.clock) {
      await page.clock.install({ time: kClockStart });
      await page.clock.pauseAt(kClockStart + 1000);
    }
    await page.addInitScript(bridge_script, replies);
    await page.goto(this.server!.url);
    return new LauncherPage(page, errors);
  }
}

export class LauncherPage {
  constructor(
    readonly page: Page,
    readonly errors: string[],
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
  async idle(): Promise<void> {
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
