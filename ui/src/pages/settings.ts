// The Settings page, the folder change from it and the dialog chain that removes the launcher.

import { bind_button, call_command, run_guarded_action } from "../actions";
import { pick_folder as ask_for_folder } from "../bridge";
import { confirm_dialog } from "../dialog";
import { format_size, soft_breaks, text_or_empty } from "../format";
import { html, type Html } from "../html";
import { limit_field_value, limit_from_field, limit_toast } from "../rules/speed_limit";
import { changed_now, state } from "../state";
import { show_toast } from "../toast";
import type { View } from "../types";

function cache_bytes(view: View): number {
  return view.games.reduce((sum, g) => sum + Math.max(0, g.chunkCacheBytes ?? 0), 0);
}

function account_line(view: View): Html {
  const status = state.account_status;
  const account = status?.account;
  const shown = account?.displayName
    ? `${account.displayName} · ${account.email ?? ""}`
    : account?.email || (view.offline ? "Offline" : "Signed in");
  return html`<div>
    <div class="path">${shown}</div>
    ${
      status
        ? html`<div class="small muted">
            ${account?.verified ? "Email confirmed" : "Email not confirmed yet"} · ${status.grade ?? ""}
          </div>`
        : ""
    }
  </div>`;
}

export function render_settings(): Html {
  const view = state.current_view!;
  const product = state.product!;
  const cached = cache_bytes(view);
  const clear_enabled = cached > 0 && !state.install_record && !view.busy && !state.action_busy;
  return html`<div class="content">
    <div class="page-head">
      <h1>Settings</h1>
      <p class="muted">Downloads, folders, and your account.</p>
    </div>
    <section class="card" aria-labelledby="set-downloads">
      <h2 id="set-downloads">Downloads</h2>
      <div class="row">
        <label for="limit">Download speed limit <span class="small muted">(MB/s, 0 = no limit)</span></label>
        <input
          id="limit"
          type="number"
          min="0"
          step="1"
          inputmode="numeric"
          aria-label="Download speed limit in megabytes per second, 0 for no limit"
          value="${limit_field_value(view.bandwidthLimit)}"
        />
      </div>
      <div class="row">
        <label class="inline"
          ><input id="auto" type="checkbox" ${view.autoUpdate ? html`checked` : ""} /> Update installed games
          automatically when the launcher starts</label
        >
      </div>
      <div class="row">
        <div>
          <label class="inline"
            ><input id="close-quits" type="checkbox" ${view.closeQuits ? html`checked` : ""} /> Close button
            quits, even during a download</label
          >
          <p class="small muted">
            Otherwise the window hides to the tray while a download or a game is running, and the download
            keeps going.
          </p>
        </div>
      </div>
      <div class="row">
        <div>
          <div>Leftover download cache</div>
          <div class="small muted">Temporary download pieces across all games.</div>
        </div>
        <div class="manage">
          <span class="val">${cached > 0 ? format_size(cached) : "Empty"}</span>
          <button type="button" class="btn" id="clear-all-chunks" ${clear_enabled ? "" : html`disabled`}>
            Clear cache
          </button>
        </div>
      </div>
    </section>
    <section class="card" aria-labelledby="set-folders">
      <h2 id="set-folders">Folders</h2>
      <div class="row">
        <div>
          <div>Games library</div>
          <div class="small muted path">${soft_breaks(text_or_empty(view.libraryDir))}</div>
          <div class="small muted">New games install here. Each game's page can put it somewhere else.</div>
        </div>
        <div class="manage"><button type="button" class="btn" id="open-library">Open</button></div>
      </div>
      <div class="row">
        <div>
          <div>Launcher data</div>
          <div class="small muted path">${soft_breaks(text_or_empty(view.dataDir))}</div>
          <div class="small muted">Settings and the saved game list.</div>
        </div>
        <div class="manage">
          <button type="button" class="btn" id="open-logs">Open log</button>
          <button type="button" class="btn" id="open-data">Open</button>
        </div>
      </div>
      <div class="row">
        <span class="muted">Move these later</span>
        <div class="manage">
          <button type="button" class="btn" id="pick-library">Change library</button>
          <button type="button" class="btn" id="pick-data">Change data folder</button>
        </div>
      </div>
    </section>
    <section class="card" aria-labelledby="set-account">
      <h2 id="set-account">Account and help</h2>
      <div class="row">
        ${account_line(view)}
        <div class="manage">
          <button type="button" class="btn" id="account">Manage account</button>
          <button type="button" class="btn" id="signout" ${state.action_busy ? html`disabled` : ""}>
            Sign out
          </button>
        </div>
      </div>
      <div class="row">
        <div>
          <div>Help</div>
          <div class="small muted">Guides, refunds, and talking to a person.</div>
        </div>
        <div class="manage">
          <button type="button" class="btn" id="help">Help centre</button>
          <button type="button" class="btn" id="support">Contact support</button>
        </div>
      </div>
      <div class="row">
        <span class="muted">Keys</span>
        <span class="small muted"
          >Search on the library (Ctrl+F or /). Escape goes back. A controller's menu button presses
          Play.</span
        >
      </div>
      <div class="row">
        <span class="muted"
          >${product.launcherName} ${view.version}${view.environment === "staging" ? " · staging" : ""} ·
          <button type="button" class="btn link" id="studio">${product.studio}</button></span
        >
        <button type="button" class="btn" id="selfupdate">Check for launcher updates</button>
      </div>
      <div class="row">
        <div>
          <div>Remove the launcher</div>
          <div class="small muted">Deletes this app. You choose whether games and saves stay.</div>
        </div>
        <button type="button" class="btn danger" id="remove-launcher">Remove</button>
      </div>
    </section>
  </div>`;
}

// A failed change of these fields is not reported; the field keeps what was entered.
function on_change(id: string, action: (element: HTMLInputElement) => Promise<void>): void {
  const element = document.getElementById(id);
  if (!(element instanceof HTMLInputElement)) return;
  element.onchange = () => void action(element).catch(() => {});
}

async function save_limit(field: HTMLInputElement): Promise<void> {
  const limit = limit_from_field(field.value);
  state.current_view = await call_command<View>("save_settings", { bandwidthLimit: limit });
  const saved = state.current_view.bandwidthLimit;
  show_toast(limit_toast(typeof saved === "number" ? saved : limit));
  changed_now();
}

// Stops at the first game that fails; the View is fetched again however it ends, so the page
// never shows pieces that are already gone.
async function clear_all_chunks(): Promise<void> {
  const games = state.current_view!.games.filter((g) => (g.chunkCacheBytes ?? 0) > 0);
  let cleared = 0;
  try {
    for (const entry of games) {
      cleared += Number(await call_command<number>("clear_chunks", { game: entry.game.id })) || 0;
    }
  } finally {
    state.current_view = await call_command<View>("get_view").catch(() => state.current_view!);
  }
  show_toast(
    cleared > 0
      ? `Cleared ${format_size(cleared)} of leftover download pieces.`
      : "No leftover pieces to clear.",
  );
}

async function sign_out(): Promise<void> {
  const yes = await confirm_dialog(
    "Sign out?",
    "Installed games still play offline on this computer.",
    "Sign out",
  );
  if (!yes) return;
  state.current_view = await call_command<View>("sign_out");
  state.account_status = null;
}

export async function pick_folder(which: "library" | "data"): Promise<void> {
  const view = state.current_view!;
  const library = which === "library";
  const path = await ask_for_folder(
    library ? "Games library" : "Launcher data",
    text_or_empty(library ? view.libraryDir : view.dataDir) || undefined,
  );
  if (!path) return;
  state.current_view = await call_command<View>(
    "choose_folders",
    library ? { keep: false, library: path } : { keep: false, data: path },
  );
  show_toast(library ? "New games install in that folder." : "Launcher data now lives in that folder.");
  changed_now();
}

export function bind_settings_handlers(): void {
  on_change("limit", save_limit);
  on_change("auto", async (box) => {
    state.current_view = await call_command<View>("save_settings", { autoUpdate: box.checked });
  });
  on_change("close-quits", async (box) => {
    state.current_view = await call_command<View>("save_settings", { closeQuits: box.checked });
  });
  bind_button("clear-all-chunks", () => run_guarded_action(clear_all_chunks));
  for (const which of ["library", "data", "logs"]) {
    bind_button(`open-${which}`, () => call_command("open_folder", { which }));
  }
  bind_button("pick-library", () => pick_folder("library"));
  bind_button("pick-data", () => pick_folder("data"));
  for (const link of ["account", "help", "support", "studio"]) {
    bind_button(link, () => call_command("open_site", { link }));
  }
  bind_button("signout", () => run_guarded_action(sign_out));
  bind_button("remove-launcher", remove_launcher_chain);
}

export async function remove_launcher_chain(): Promise<void> {
  const go_on = await confirm_dialog(
    "Remove the KVR Launcher?",
    "The app is deleted after it closes.",
    "Continue",
    true,
  );
  if (!go_on) return;
  const keep_games = await confirm_dialog(
    "Keep your games?",
    "Keeping them leaves the game files and saves where they are.",
    "Keep games and saves",
    false,
    "Remove game files",
    true,
  );
  const delete_saves = keep_games
    ? false
    : await confirm_dialog(
        "Delete saves too?",
        "This removes the save folders the catalogue lists.",
        "Delete saves",
        true,
        "Keep saves",
      );
  // A refusal can come after the games were uninstalled: whatever the answer, the page shows the
  // games as they are now.
  try {
    await call_command("remove_launcher", { keepGames: keep_games, deleteSaves: delete_saves });
  } finally {
    state.current_view = await call_command<View>("get_view").catch(() => state.current_view!);
    changed_now();
  }
}
