// The frame around the pages: the sidebar with the brand, the games, Settings, the account and the
// launcher update, and the main area with the offline banner and the current page. The library
// shelf, the game page and the Settings page are kept to their headings here; their full content,
// the first-run questions and the controller navigation build on these entry points.

import { bind_button, call_command, run_guarded_action } from "./actions";
import { render_dock } from "./downloads";
import { soft_breaks } from "./format";
import { html, raw, type Html } from "./html";
import { check_for_launcher_update, run_launcher_update } from "./launcher_update";
import { reload_all } from "./reload";
import { render_page } from "./render";
import { open_game_view, state } from "./state";
import type { GameView } from "./types";

const kGear = raw(
  '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8"' +
    ' aria-hidden="true"><circle cx="12" cy="12" r="3.2"/><path d="M12 2.8v2.4M12 18.8v2.4M4.2 7.5l2.1 1.2' +
    'M17.7 15.3l2.1 1.2M4.2 16.5l2.1-1.2M17.7 8.7l2.1-1.2"/></svg>',
);

function current(yes: boolean): Html {
  return yes ? html` aria-current="page"` : html``;
}

function sidebar_game(entry: GameView): Html {
  const { game } = entry;
  const shown = state.current_page === "game" && state.selected_game === game.id;
  return html`<button type="button" class="nav game" data-game="${game.id}"${current(shown)}>
    <span class="tile">${Array.from(game.name ?? "")[0] ?? ""}</span>
    <span class="g">
      <span class="gname">${game.name}</span>
      <span class="gstate">${entry.installed ? "Installed" : ""}</span>
    </span>
  </button>`;
}

function account_box(): Html {
  const view = state.current_view!;
  const account = state.account_status?.account;
  const name = account?.displayName || account?.email || (view.offline ? "Offline" : "");
  const email = account?.email ?? "";
  return html`<div class="who">
    <div class="name" title="${name}">${name}</div>
    <div class="email" title="${email}">${view.offline ? "Playing offline" : soft_breaks(email)}</div>
    ${view.environment === "staging" ? html`<div class="env"><span class="pill warn">Staging</span></div>` : ""}
  </div>`;
}

function sidebar(): Html {
  const view = state.current_view!;
  const product = state.product!;
  const update = state.launcher_update;
  return html`<aside class="side" aria-label="${product.launcherName}">
    <button type="button" class="brand" data-page="home"${current(state.current_page === "home")}>
      ${raw(state.mark)}<span>${product.name}</span>
    </button>
    <div class="side-label" id="lib-label">Library</div>
    <nav class="library" aria-labelledby="lib-label">
      ${
        view.games.length
          ? view.games.map(sidebar_game)
          : html`<p class="muted small empty">
            ${view.offline ? "Connect to the internet to see your games." : "No games yet."}
          </p>`
      }
    </nav>
    <div class="spacer"></div>
    <nav aria-label="Pages">
      <button type="button" class="nav" data-page="settings"${current(state.current_page === "settings")}>
        ${kGear}<span>Settings</span>
      </button>
    </nav>
    ${account_box()}
    ${
      update
        ? html`<div class="lu">
          <div class="small">
            Launcher update <b>${update.version}</b><br />
            <span class="muted">Ready to install. Takes a few seconds.</span>
          </div>
          <button type="button" class="btn primary" id="lu-now">Update and restart</button>
        </div>`
        : ""
    }
    <div class="pad-hint" id="pad-hint">
      Controller: D-pad to move, A to choose, B library, menu plays, LB/RB pages
    </div>
  </aside>`;
}

function current_page_markup(): Html {
  const view = state.current_view!;
  const open = open_game_view();
  if (state.current_page === "game" && open) {
    return html`<div class="content">
      <div class="page-head"><h1>${open.game.name}</h1><p class="tagline">${open.game.tagline}</p></div>
    </div>`;
  }
  if (state.current_page === "settings") {
    return html`<div class="content">
      <div class="page-head"><h1>Settings</h1></div>
      <section class="card">
        <div class="row">
          <span class="muted">${state.product?.launcherName} ${view.version}</span>
          <button type="button" class="btn" id="selfupdate">Check for launcher updates</button>
        </div>
      </section>
    </div>`;
  }
  return html`<div class="content shelf">
    <div class="page-head page-head-row">
      <div><h1>Your games</h1><p class="muted">Pick a game to play, install, or update it.</p></div>
    </div>
    <div class="shelf-grid">
      ${view.games.map(
        (g) => html`<button type="button" class="shelf-card" data-shelf="${g.game.id}">
          <span class="shelf-art"><span class="shelf-shade">
            <span class="eyebrow">${g.game.studio || state.product?.studio}</span>
            <span class="h">${g.game.name}</span>
            <span class="gstate">${g.installed ? "Installed" : ""}</span>
          </span></span>
        </button>`,
      )}
    </div>
  </div>`;
}

export function render_frame(): Html {
  const view = state.current_view!;
  return html`${sidebar()}
    <main id="main" tabindex="-1">
      ${
        view.offline
          ? html`<div class="banner">
            <span>You're offline. Installed games still play; updates need the internet.</span>
            <button type="button" class="btn" id="retry">Try again</button>
          </div>`
          : ""
      }
      ${current_page_markup()}
      ${render_dock()}
    </main>`;
}

export function bind_frame_handlers(): void {
  bind_button("retry", reload_all);
  bind_button("lu-now", run_launcher_update);
  bind_button("selfupdate", () => run_guarded_action(check_for_launcher_update));
}

export async function open_game(id: string): Promise<void> {
  state.selected_game = id;
  state.current_page = "game";
  render_page();
  document.querySelector<HTMLElement>(`[data-game="${CSS.escape(id)}"]`)?.focus();
  call_command("save_game_settings", { game: id, last: true }).catch(() => {});
  await load_game_data(id);
}

export async function load_game_data(_id: string): Promise<void> {}

export async function ask_folders(): Promise<void> {}

export async function ask_older_launcher(): Promise<void> {}

export interface NavigationSetup {
  on_connection: (connected: boolean) => void;
  primary: () => void;
  search: () => void;
}

export function start_navigation(_setup: NavigationSetup): void {}
