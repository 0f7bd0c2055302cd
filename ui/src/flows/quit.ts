// The tray's Quit asks first while a download or a game runs; the download sentence wins when both
// run. The question follows what runs: when the download or the game it names ends, it closes, or
// asks again about what still runs.

import { call_command } from "../actions";
import { confirm_dialog } from "../dialog";
import { state, subscribe } from "../state";

type Question = "download" | "game";

interface Running {
  busy: boolean;
  running: boolean;
}

function question(now: Running): Question | null {
  return now.busy ? "download" : now.running ? "game" : null;
}

// What runs as the page knows it: its install record and the View's install job and game.
function running_now(): Running {
  const view = state.current_view;
  return { busy: !!(state.install_record || view?.busy), running: !!view?.running };
}

export async function confirm_quit(payload: unknown): Promise<void> {
  const busy = (payload as { busy?: unknown } | null)?.busy === true;
  let asked: Question = busy ? "download" : "game";
  // The page's own reading may lag behind the launcher's, which asked: only a change of it counts.
  let seen = running_now();
  for (;;) {
    const outdated = new AbortController();
    let next: Question | null = null;
    const stop = subscribe(() => {
      const now = running_now();
      if (now.busy === seen.busy && now.running === seen.running) return;
      seen = now;
      next = question(now);
      if (next !== asked) outdated.abort();
    });
    const yes = await confirm_dialog(
      asked === "download" ? "Quit while a download is running?" : "Quit while a game is running?",
      asked === "download" ? "The download stops. Press Install later to carry on." : "",
      "Quit",
      true,
      "Cancel",
      false,
      outdated.signal,
    );
    stop();
    if (yes) {
      await call_command("quit_app");
      return;
    }
    if (!outdated.signal.aborted || next === null) return;
    asked = next;
  }
}
