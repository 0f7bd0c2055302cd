// The frame around the pages: the sidebar with the brand, the games, Settings, the account and the
// launcher update, and the main area with the offline banner, the current page and the dock.

import { bind_button, run_guarded_action } from "../actions";
import { game_tile } from "../art";
import { bind_dock_handlers, render_dock } from "../flows/downloads";
import { soft_breaks } from "../format";
import { html, raw, type Html } from "../html";
import { check_for_launcher_update, run_launcher_update } from "../flows/launcher_update";
import { game_state_text } from "../rules/library";
import { reload_all } from "../flows/reload";
import { pad_connected } from "../flows/navigation";
import { state } from "../state";
import type { GameView } from "../types";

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
  return html`<button type="button" class="nav game" data-game="${game.id}" ${current(shown)}>
    ${game_tile(game)}
    <span class="g">
      <span class="gname">${game.name}</span>
      <span class="gstate">${game_state_text(entry)}</span>
    </span>
  </button>`;
}

function account_box(): Html {
  const view = state.current_view!;
  const account = state.account_status?.account;
  const name = account?.displayName || account?.email || (view.offline ? "Offline" : "");
  const email = account?.email ?? "";
  return html`<div class="who">
    <div class="name" title="${name}">${soft_breaks(name)}</div>
    <div class="email" title="${email}">${view.offline ? "Playing offline" : soft_breaks(email)}</div>
    ${view.environment === "staging" ? html`<div class="env"><span class="pill warn">Staging</span></div>` : ""}
  </div>`;
}

function sidebar(): Html {
  const view = state.current_view!;
  const product = state.product!;
  const update = state.launcher_update;
  return html`<aside class="side" aria-label="${product.launcherName}">
    <button type="button" class="brand" data-page="home" ${current(state.current_page === "home")}>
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
      <button type="button" class="nav" data-page="settings" ${current(state.current_page === "settings")}>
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
    <div class="pad-hint${pad_connected() ? " on" : ""}" id="pad-hint">
      Controller: D-pad to move, A to choose, B library, menu plays, LB/RB pages
    </div>
  </aside>`;
}

// The current page's markup comes from the render's table of pages.
export function render_frame(page: Html): Html {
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
      ${page} ${render_dock()}
    </main>`;
}

export function bind_frame_handlers(): void {
  bind_button("retry", () => reload_all());
  bind_button("lu-now", run_launcher_update);
  // Settings and the game page of a game that needs a newer launcher both offer the same check.
  bind_button("selfupdate", () => run_guarded_action(check_for_launcher_update));
  bind_dock_handlers();
}
