// The install events as the page follows them, and the pause that the tray and the page share.
// The download queue, the dock's rows and the automatic updates build on these entry points.

import { call_command } from "./actions";
import { format_build_name } from "./format";
import { html, type Html } from "./html";
import { check_game_update } from "./reload";
import { render_page } from "./render";
import { find_game_view, state } from "./state";
import { show_toast } from "./toast";
import type { Progress, View } from "./types";

export function render_dock(): Html {
  return html``;
}

export async function run_automatic_updates(): Promise<void> {}

export async function toggle_pause(): Promise<void> {
  state.paused = !state.paused;
  try {
    await call_command("pause_install", { paused: state.paused });
  } finally {
    render_page();
  }
}

async function fresh_view(): Promise<void> {
  try {
    state.current_view = await call_command<View>("get_view");
  } catch {
    // The next event or action brings the View again.
  }
}

export function on_install_progress(payload: unknown): void {
  const { game, progress } = payload as { game: string; progress: Progress };
  state.install_record = { game, p: progress };
  render_page();
}

export async function on_install_done(payload: unknown): Promise<void> {
  const { game, build } = payload as { game: string; build: string };
  state.install_record = null;
  await fresh_view();
  await check_game_update(game);
  show_toast(
    `${find_game_view(game)?.game.name ?? "The game"} (${format_build_name(build ?? "")}) is ready.`,
  );
  render_page();
}

export async function on_install_error(payload: unknown): Promise<void> {
  const { message, cancelled } = payload as { message: string; cancelled: boolean };
  state.install_record = null;
  await fresh_view();
  if (cancelled) show_toast("Stopped. Press Install or Update to carry on where it left off.");
  else show_toast(message, true);
  render_page();
}

export async function on_game_exited(_payload: unknown): Promise<void> {
  state.note_index += 1;
  await fresh_view();
  render_page();
}
