// The launcher's own update: the offer at start, the updating screen, and the check that the
// Settings page and the game page offer.

import { bind_external_links, call_command } from "../actions";
import { listen } from "../bridge";
import { confirm_dialog } from "../dialog";
import { format_size } from "../format";
import { html } from "../html";
import { render_markdown } from "../markdown";
import { reload_all } from "./reload";
import { brand, show_bare_screen } from "../screens";
import { changed_now, state } from "../state";
import { show_error, show_toast } from "../toast";
import type { LauncherUpdate } from "../types";

// While an update screen is up, nothing else draws over it.
let screen_up = false;

export function launcher_screen_shown(): boolean {
  return screen_up;
}

export function update_explanation(): string {
  return state.current_view?.appImage
    ? "The launcher replaces the AppImage and opens again."
    : "Start the AppImage itself to update. An extracted copy can\u2019t replace itself.";
}

export async function offer_launcher_update(): Promise<boolean> {
  const update = state.launcher_update;
  if (!update) return false;
  if (!state.current_view?.appImage) {
    show_toast(update_explanation(), true);
    return false;
  }
  screen_up = true;
  show_bare_screen(html`${brand()}
    <h1>${update.version} is ready</h1>
    <p class="muted">${update_explanation()}</p>
    ${update.notes ? html`<div class="notes-body md">${render_markdown(update.notes)}</div>` : ""}
    <div class="play-row center-row">
      <button type="button" class="btn primary" id="lu-go">Update now</button>
      <button type="button" class="btn" id="lu-later">Not now</button>
    </div>`);
  bind_external_links(document.getElementById("app")!);
  const go = document.getElementById("lu-go")!;
  const later = document.getElementById("lu-later")!;
  later.focus();
  const answer = await new Promise<boolean>((resolve) => {
    go.onclick = () => resolve(true);
    later.onclick = () => resolve(false);
  });
  screen_up = false;
  return answer;
}

function show_progress(done: number, total: number): void {
  const percent = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  const bar = document.getElementById("lu-bar");
  if (bar) bar.style.width = `${percent.toFixed(1)}%`;
  document.querySelector(".progress")?.setAttribute("aria-valuenow", String(Math.round(percent)));
  const size = document.getElementById("lu-size");
  if (size)
    size.textContent = total > 0 ? `${format_size(done)} of ${format_size(total)}` : format_size(done);
  const phase = document.getElementById("lu-phase");
  if (phase && total > 0 && done >= total) phase.textContent = "Checking the signature and installing";
}

export async function run_launcher_update(): Promise<boolean> {
  const update = state.launcher_update;
  if (!update) return false;
  screen_up = true;
  show_bare_screen(html`${brand()}
    <h1>Updating the launcher</h1>
    <p class="muted">
      ${state.product?.launcherName} ${state.current_view?.version} → ${update.version}. ${update_explanation()}
    </p>
    <div class="progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"
      aria-label="Launcher update">
      <span class="bar"><i id="lu-bar"></i></span>
      <div class="meta"><span id="lu-phase">Downloading</span><span id="lu-size"></span></div>
    </div>`);
  const stop = listen("launcher-update-progress", (payload) => {
    const p = (payload ?? {}) as { doneBytes?: number; totalBytes?: number };
    show_progress(Number(p.doneBytes) || 0, Number(p.totalBytes) || 0);
  });
  try {
    await call_command("install_launcher_update");
    return true;
  } catch (err) {
    stop();
    screen_up = false;
    show_error(err);
    if (state.current_view?.signedIn) await reload_all();
    else changed_now();
    return false;
  }
}

export async function check_for_launcher_update(): Promise<void> {
  const update = await call_command<LauncherUpdate | null>("check_launcher_update");
  const name = state.product?.launcherName ?? "";
  if (!update) {
    show_toast(`${name} ${state.current_view?.version ?? ""} is the latest version.`);
    return;
  }
  state.launcher_update = update;
  changed_now();
  const yes = await confirm_dialog(
    `${name} ${update.version} is ready`,
    update_explanation(),
    "Update and restart",
  );
  if (yes) await run_launcher_update();
}
