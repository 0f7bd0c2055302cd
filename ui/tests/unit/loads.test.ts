import { beforeEach, describe, expect, it } from "vitest";
import { game_view, view } from "../browser/fixtures";
import { check_game_update } from "../../src/flows/loads";
import { state } from "../../src/state";
import type { View } from "../../src/types";
import { fake_launcher, type Message } from "./fake_launcher";

// Each check_update waits until the test lets it answer, so the answers can come in any order.
let pending: { msg: Message; answer: (value: unknown) => void; fail: (err: Error) => void }[] = [];

beforeEach(() => {
  pending = [];
  fake_launcher(
    (msg) =>
      new Promise((answer, fail) => {
        pending.push({ msg, answer, fail });
      }),
  );
  state.current_view = view({ games: [game_view("a", "A", { installed: true })] }) as unknown as View;
  state.update_checks.clear();
  state.update_errors.clear();
});

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

describe("overlapping update checks of one game", () => {
  const before = { needed: false, build: "1.0.0" };
  const after = { needed: true, build: "1.0.1" };

  it.each([
    { name: "the newer check answers first", order: [1, 0] },
    { name: "the newer check answers last", order: [0, 1] },
  ])("keep the newer check's answer when $name", async ({ order }) => {
    // The first check read the settings of before a channel change, the second those of after.
    const first = check_game_update("a");
    const second = check_game_update("a");
    await settle();
    expect(pending.map((p) => p.msg.cmd)).toEqual(["check_update", "check_update"]);
    const answers = [before, after];
    for (const i of order) {
      pending[i].answer(answers[i]);
      await settle();
    }
    await Promise.all([first, second]);
    expect(state.update_checks.get("a")).toEqual(after);
    expect(state.update_errors.get("a")).toBeNull();
  });

  it("an older check's failure does not hide the newer answer, nor a newer failure an older answer", async () => {
    const first = check_game_update("a");
    const second = check_game_update("a");
    await settle();
    pending[1].answer(after);
    await settle();
    pending[0].fail(new Error("can't reach the servers: timed out"));
    await Promise.all([first, second]);
    expect(state.update_checks.get("a")).toEqual(after);
    expect(state.update_errors.get("a")).toBeNull();

    const third = check_game_update("a");
    const fourth = check_game_update("a");
    await settle();
    pending[3].fail(new Error("can't reach the servers: timed out"));
    await settle();
    pending[2].answer(before);
    await Promise.all([third, fourth]);
    expect(state.update_checks.get("a")).toBeNull();
    expect(state.update_errors.get("a")).toBe("can't reach the servers: timed out");
  });
});
