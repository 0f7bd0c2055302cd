// The page's download queue over the launcher's one install job: the start rules, the automatic
// updates after a reload, the dock with its queue rows, the stop confirmation, the pause that the
// tray and the page share, and the install events.

import { bind_button, call_command } from "../actions";
import { confirm_dialog } from "../dialog";
import { format_build_name, format_size } from "../format";
import { html, type Html } from "../html";
import { may_install } from "../rules/library";
import { bar_width, fresh_progress, progress_line, progress_percent } from "../rules/progress";
import { check_game_update, open_game } from "./loads";
import { changed_now, find_game_view, state } from "../state";
import { keep_toasts_above, show_error, show_toast } from "../toast";
import type { Progress, View } from "../types";

function name_of(id: string): string | undefined {
  return find_game_view(id)?.game.name || undefined;
}

function install_in_progress(): boolean {
  return !!(state.install_record || state.current_view?.busy);
}

export async function begin_install(id: string, verify: boolean): Promise<void> {
  state.download_queue = state.download_queue.filter((queued) => queued !== id);
  state.install_record = { game: id, p: fresh_progress() };
  state.paused = false;
  changed_now();
  document.getElementById("pause")?.focus();
  try {
    await call_command("start_install", { game: id, verify });
  } catch (err) {
    state.install_record = null;
    changed_now();
    throw err;
  }
}

export async function request_install(id: string, verify: boolean): Promise<void> {
  if (verify && install_in_progress()) {
    show_toast("Wait for the current download to finish, then check files.");
    return;
  }
  const current = state.install_record?.game ?? state.current_view?.busy ?? null;
  if (!current) {
    await begin_install(id, verify);
    return;
  }
  if (id !== current && !state.download_queue.includes(id)) state.download_queue.push(id);
  show_toast(`${name_of(id) ?? "That game"} will start when the current download finishes.`);
  changed_now();
}

export async function start_next_queued(): Promise<void> {
  if (install_in_progress() || state.current_view?.running) return;
  const next = state.download_queue.shift();
  if (next === undefined) return;
  await begin_install(next, false).catch(show_error);
}

// The installed games that want their offered update now, in the View's order.
export function automatic_update_candidates(view: View): string[] {
  if (!view.autoUpdate || view.offline || view.running) return [];
  return view.games
    .filter((entry) => {
      const check = state.update_checks.get(entry.game.id);
      return (
        entry.autoUpdate !== false &&
        !entry.updateHeld &&
        entry.installed &&
        check?.needed === true &&
        !check.launcher_too_old &&
        may_install(entry)
      );
    })
    .map((entry) => entry.game.id);
}

// The first candidate starts; the others wait, ahead of what the player queued earlier.
export async function run_automatic_updates(): Promise<void> {
  const view = state.current_view;
  if (!view || state.install_record) return;
  const candidates = automatic_update_candidates(view);
  if (candidates.length === 0) return;
  const earlier = state.download_queue.filter((id) => !candidates.includes(id));
  state.download_queue = [...candidates.slice(1), ...earlier];
  await begin_install(candidates[0], false).catch(show_error);
}

export async function toggle_pause(): Promise<void> {
  state.paused = !state.paused;
  try {
    await call_command("pause_install", { paused: state.paused });
  } finally {
    changed_now();
  }
}

export async function stop_download(): Promise<void> {
  const yes = await confirm_dialog(
    "Stop this download?",
    "Progress stays in the download cache. Automatic updates stay off for this game until you press Install or Update.",
    "Stop download",
    true,
  );
  if (yes) await call_command("cancel_install");
}

// The progress role of a bar or block, its value the percentage rounded to a whole number.
function progress_role(percent: number, label: string): Html {
  return html` role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(percent)}"
  aria-label="${label}"`;
}

function progress_bar(p: Progress, label: string): Html {
  const percent = progress_percent(p);
  return html`<span class="bar" ${progress_role(percent, label)}
    ><i style="width:${bar_width(percent)}"></i
  ></span>`;
}

// The game page's progress block of the install in progress.
export function render_progress(p: Progress): Html {
  const percent = progress_percent(p);
  return html`<div class="progress" ${progress_role(percent, "Install progress")}>
    <span class="bar"><i style="width:${bar_width(percent)}"></i></span>
    <div class="meta"><span>${progress_line(p, state.paused)}</span><span></span></div>
  </div>`;
}

function dock_shown(): boolean {
  const record = state.install_record;
  if (!record && state.download_queue.length === 0) return false;
  const own_page = state.current_page === "game" && record && state.selected_game === record.game;
  return !(own_page && state.download_queue.length === 0);
}

export function render_dock(): Html {
  if (!dock_shown()) return html``;
  const record = state.install_record;
  const queue = state.download_queue;
  return html`<div class="dock" id="dock">
    <div class="dock-row">
      <span class="dock-copy">
        <b>${name_of(record?.game ?? state.current_view?.busy ?? "") ?? "A game"}</b>
        <span class="muted dock-meta">${record ? progress_line(record.p, state.paused) : "Waiting"}</span>
      </span>
      ${record ? progress_bar(record.p, "Download progress") : html`<span></span>`}
      ${
        record
          ? html`<span class="dock-actions">
              <button type="button" class="btn" id="dock-open">Open</button>
              <button type="button" class="btn" id="dock-pause">${state.paused ? "Resume" : "Pause"}</button>
              <button type="button" class="btn danger" id="dock-stop">Stop</button>
            </span>`
          : ""
      }
    </div>
    ${
      queue.length
        ? html`<div class="queue">
            ${queue.map(
              (id, i) =>
                html`<div class="row">
                  <span>${name_of(id) ?? id}</span>
                  <span class="manage">
                    <button type="button" class="btn" data-qup="${id}" ${i === 0 ? html` disabled` : ""}>
                      Up
                    </button>
                    <button
                      type="button"
                      class="btn"
                      data-qdown="${id}"
                      ${i === queue.length - 1 ? html` disabled` : ""}
                    >
                      Down
                    </button>
                    <button type="button" class="btn" data-qdrop="${id}">Remove</button>
                  </span>
                </div>`,
            )}
          </div>`
        : ""
    }
  </div>`;
}

function move_in_queue(id: string, step: number): void {
  const queue = state.download_queue;
  const from = queue.indexOf(id);
  const to = from + step;
  if (from < 0 || to < 0 || to >= queue.length) return;
  [queue[from], queue[to]] = [queue[to], queue[from]];
}

export function bind_dock_handlers(): void {
  keep_toasts_above(document.getElementById("dock"));
  bind_button("dock-open", () => state.install_record && open_game(state.install_record.game));
  bind_button("dock-pause", toggle_pause);
  bind_button("dock-stop", stop_download);
  const each = (key: string, act: (id: string) => void) => {
    for (const button of document.querySelectorAll<HTMLElement>(`[data-${key}]`)) {
      button.onclick = () => {
        act(button.getAttribute(`data-${key}`)!);
        changed_now();
      };
    }
  };
  each("qup", (id) => move_in_queue(id, -1));
  each("qdown", (id) => move_in_queue(id, 1));
  each("qdrop", (id) => (state.download_queue = state.download_queue.filter((q) => q !== id)));
}

// False when the View could not be read: the next event or action brings it again.
async function fresh_view(): Promise<boolean> {
  try {
    state.current_view = await call_command<View>("get_view");
    return true;
  } catch {
    return false;
  }
}

function patch_bar(bar: Element, percent: number): void {
  bar.setAttribute("aria-valuenow", String(Math.round(percent)));
  const fill = bar.querySelector<HTMLElement>("i");
  if (fill) fill.style.width = bar_width(percent);
}

// Progress is patched in place wherever it shows (the game's own page and the dock can show at
// once), so focus, hover and the bar's easing survive; a place not drawn yet needs a full draw.
export function on_install_progress(payload: unknown): void {
  const { game, progress } = payload as { game: string; progress: Progress };
  state.install_record = { game, p: progress };
  const own_page = state.current_page === "game" && state.selected_game === game;
  const block = own_page ? document.querySelector(".progress[aria-label='Install progress']") : null;
  const block_text = block?.querySelector(".meta span");
  const dock = document.getElementById("dock");
  const dock_bar = dock?.querySelector(".bar");
  const dock_meta = dock?.querySelector(".dock-meta");
  // A dock drawn while only the queue waited has no bar or actions yet.
  const stale = (own_page && !block_text) || (dock && !(dock_bar && dock_meta)) || (!own_page && !dock);
  if (stale) {
    changed_now();
    return;
  }
  const percent = progress_percent(progress);
  const line = progress_line(progress, state.paused);
  if (block && block_text) {
    patch_bar(block, percent);
    block_text.textContent = line;
  }
  if (dock_bar && dock_meta) {
    patch_bar(dock_bar, percent);
    dock_meta.textContent = line;
  }
}

export async function on_install_done(payload: unknown): Promise<void> {
  const p = (payload ?? {}) as {
    game: string;
    build?: string;
    repair?: boolean;
    changedFiles?: number;
    downloadedBytes?: number;
  };
  state.install_record = null;
  const known = await fresh_view();
  await check_game_update(p.game);
  if (p.repair) {
    const count = Number(p.changedFiles) || 0;
    show_toast(count > 0 ? `Repaired ${count} file${count === 1 ? "" : "s"}.` : "Every file checked out.");
  } else {
    const downloaded = Number(p.downloadedBytes) || 0;
    const size = downloaded >= 1_000_000 ? `: ${format_size(downloaded)} downloaded` : "";
    show_toast(`${name_of(p.game) ?? "The game"} (${format_build_name(p.build ?? "")}) is ready${size}.`);
  }
  changed_now();
  document.getElementById("play")?.focus();
  // Without a fresh View a game may have started or native code may still be busy: the queue
  // waits for the next event.
  if (known) await start_next_queued();
}

export async function on_install_error(payload: unknown): Promise<void> {
  const { message, cancelled } = (payload ?? {}) as { message?: string; cancelled?: boolean };
  state.install_record = null;
  const known = await fresh_view();
  if (cancelled) show_toast("Stopped. Press Install or Update to carry on where it left off.");
  else show_toast(message ?? "", true);
  changed_now();
  if (known) await start_next_queued();
}

export async function on_game_exited(payload: unknown): Promise<void> {
  const game = (payload as { game?: string } | null)?.game ?? "";
  state.note_index += 1;
  if (state.current_view?.offline) {
    await fresh_view();
  } else {
    try {
      state.current_view = await call_command<View>("sync_game", { game });
    } catch {
      await fresh_view();
    }
  }
  changed_now();
  await start_next_queued();
}
