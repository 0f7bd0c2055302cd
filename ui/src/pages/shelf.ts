// The library shelf ("home"): search, filters, sort and the large game cards.

import { bind_button } from "../actions";
import { art_attributes, game_art, theme_color } from "../art";
import { html, type Html } from "../html";
import { filter_and_sort_shelf, game_state_text, shelf_records } from "../rules/library";
import { reload_all } from "../flows/reload";
import { changed_now, find_game_view, state } from "../state";
import { show_toast } from "../toast";

const kFilterButtons: [string, string][] = [
  ["all", "All"],
  ["installed", "Installed"],
  ["updates", "Updates"],
  ["missing", "Not installed"],
];

const kSorts: [string, string][] = [
  ["catalogue", "Catalogue order"],
  ["name", "Name"],
  ["played", "Last played"],
];

function shelf_card(id: string): Html {
  const entry = find_game_view(id)!;
  const { game } = entry;
  const art = game_art(game, ["cover", "hero", "logo"]);
  const plain = art
    ? html``
    : html` style="background-image:linear-gradient(165deg, ${theme_color(game, "accent", "#c9a24a")}, #121315
      72%)"`;
  return html`<button type="button" class="shelf-card" data-shelf="${game.id}">
    <span class="shelf-art" ${art_attributes(art, "shelf")}${plain}>
      <span class="shelf-shade">
        <span class="eyebrow">${game.studio || state.product?.studio}${entry.pinned ? " · Pinned" : ""}</span>
        <span class="h">${game.name}</span>
        <span class="gstate">${game_state_text(entry)}</span>
      </span>
    </span>
  </button>`;
}

function tools(): Html {
  return html`<div class="lib-tools">
    <input
      type="search"
      id="lib-search"
      placeholder="Search games"
      aria-label="Search games"
      value="${state.search_text}"
    />
    ${kFilterButtons.map(
      ([value, label]) =>
        html`<button
          type="button"
          class="${state.shelf_filter === value ? "btn primary" : "btn"}"
          data-filter="${value}"
        >
          ${label}
        </button>`,
    )}
    <select id="lib-sort" aria-label="Sort games">
      ${kSorts.map(
        ([value, label]) =>
          html`<option value="${value}" ${state.shelf_sort === value ? html` selected` : ""}>
            ${label}
          </option>`,
      )}
    </select>
  </div>`;
}

export function render_shelf(): Html {
  const view = state.current_view!;
  const has_games = view.games.length > 0;
  const shown = filter_and_sort_shelf(
    shelf_records(view.games),
    state.search_text,
    state.shelf_filter,
    state.shelf_sort,
  );
  const empty = has_games
    ? html`<section class="card"><p class="muted">Nothing matches.</p></section>`
    : html`<div class="content">
        <section class="card">
          <h3>Your library is empty</h3>
          <p class="muted">
            ${view.offline ? "Connect to the internet to load your games." : "Games you can play appear here."}
          </p>
        </section>
      </div>`;
  return html`<div class="content shelf">
    <div class="page-head page-head-row">
      <div>
        <h1>Your games</h1>
        <p class="muted">Pick a game to play, install, or update it.</p>
      </div>
      ${
        view.offline
          ? ""
          : html`<button
              type="button"
              class="btn"
              id="refresh-lib"
              ${state.library_refreshing ? html` disabled` : ""}
            >
              ${state.library_refreshing ? "Refreshing…" : "Refresh"}
            </button>`
      }
    </div>
    ${has_games ? tools() : ""}
    ${shown.length ? html`<div class="shelf-grid">${shown.map((r) => shelf_card(r.id))}</div>` : empty}
  </div>`;
}

async function refresh_library(): Promise<void> {
  if (state.library_refreshing) return;
  state.library_refreshing = true;
  changed_now();
  try {
    await reload_all();
    // A reload that found the service unreachable refreshed nothing: the offline banner says so.
    if (!state.current_view?.offline) show_toast("Library refreshed.");
  } finally {
    state.library_refreshing = false;
    changed_now();
  }
}

export function bind_shelf_handlers(): void {
  const search = document.getElementById("lib-search");
  if (search instanceof HTMLInputElement) {
    // While an input method composes, the text is not final: redraw only when it is.
    search.oninput = (event) => {
      state.search_text = search.value;
      if (!(event as InputEvent).isComposing) changed_now();
    };
    search.addEventListener("compositionend", () => {
      state.search_text = search.value;
      changed_now();
    });
  }
  for (const button of document.querySelectorAll<HTMLElement>("[data-filter]")) {
    button.onclick = () => {
      state.shelf_filter = button.dataset.filter!;
      changed_now();
    };
  }
  const sort = document.getElementById("lib-sort");
  if (sort instanceof HTMLSelectElement) {
    sort.onchange = () => {
      state.shelf_sort = sort.value;
      changed_now();
    };
  }
  bind_button("refresh-lib", refresh_library);
}
