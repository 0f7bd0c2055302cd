import { beforeEach, describe, expect, it } from "vitest";
import { invoke, pick_folder } from "../../src/bridge";

// A launcher that takes every message and keeps it; the test answers through __kvrReply.
let posted: Record<string, unknown>[] = [];
let refuse: string | null = null;

beforeEach(() => {
  posted = [];
  refuse = null;
  window.__kvrBridgeKey = undefined;
  (window as any).webkit = {
    messageHandlers: {
      kvr: {
        postMessage: async (msg: Record<string, unknown>) => {
          posted.push(msg);
          if (refuse !== null) throw new Error(refuse);
          return undefined;
        },
      },
    },
  };
});

const reply = (n: number, kind: string, text: string) => window.__kvrReply!(posted[n].id as string, kind, text);

describe("the page's bridge", () => {
  it("sends the command, its arguments, a fresh id and the top frame's key", async () => {
    Object.defineProperty(window, "__kvrBridgeKey", { value: "k3y", configurable: true });
    void invoke("get_view");
    void invoke("sign_in", { a: 1 });
    await Promise.resolve();
    expect(posted.map(({ cmd, args, key }) => ({ cmd, args, key }))).toEqual([
      { cmd: "get_view", args: {}, key: "k3y" },
      { cmd: "sign_in", args: { a: 1 }, key: "k3y" },
    ]);
    expect(posted[0].id).not.toEqual(posted[1].id);
    delete (window as any).__kvrBridgeKey;
  });

  it("settles each call by its own id, in whatever order and however late the answers come", async () => {
    const first = invoke("sign_in");
    const second = invoke("get_view");
    const third = invoke("refresh");
    await Promise.resolve();
    reply(1, "value", '{"signedIn":true}');
    reply(2, "error", "The service can't be reached.");
    window.__kvrReply!("someone-else-1", "value", "1");
    reply(0, "value", "null");
    reply(0, "value", "2");
    await expect(second).resolves.toEqual({ signedIn: true });
    await expect(third).rejects.toThrow("The service can't be reached.");
    await expect(first).resolves.toBeNull();
  });

  it("rejects with the launcher's refusal, and with a sentence for an answer it cannot read", async () => {
    refuse = "The launcher refused a request from another page.";
    await expect(invoke("quit_app")).rejects.toThrow("The launcher refused a request from another page.");
    refuse = null;
    const call = invoke("get_view");
    await Promise.resolve();
    reply(1, "value", "{not json");
    await expect(call).rejects.toThrow("The launcher's answer could not be read.");
  });

  it("answers the folder picker with the chosen path, or null when it was cancelled", async () => {
    const chosen = pick_folder("Games library", "/games");
    const cancelled = pick_folder("Launcher data");
    await Promise.resolve();
    expect(posted[0]).toMatchObject({ cmd: "dialog:pick_folder", args: { title: "Games library", startDir: "/games" } });
    expect(posted[1]).toMatchObject({ args: { title: "Launcher data", startDir: null } });
    reply(0, "value", '"/games/new"');
    reply(1, "value", "null");
    await expect(chosen).resolves.toBe("/games/new");
    await expect(cancelled).resolves.toBeNull();
  });

  it("fails when the page runs outside the launcher", async () => {
    (window as any).webkit = undefined;
    await expect(invoke("get_view")).rejects.toThrow("The launcher's bridge is not available.");
  });
});
