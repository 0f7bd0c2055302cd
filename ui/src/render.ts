// The one way the screen is drawn, and navigation between the frame's pages. It is the state's
// listener: the modules below it change the state and never import this one.

import { bind_external_links } from "./actions";
import { apply_art } from "./art";
import { bind_frame_handlers, render_frame } from "./pages/frame";
import { set_html, type Html } from "./html";
import { launcher_screen_shown } from "./flows/launcher_update";
import { load_account_status, open_game } from "./flows/loads";
import { app_root } from "./screens";
import { bind_game_handlers, render_game_page } from "./pages/game_page";
import { bind_settings_handlers, render_settings } from "./pages/settings";
import { bind_shelf_handlers, render_shelf } from "./pages/shelf";
import { render_sign_in_screen } from "./pages/signin";
import { changed, changed_now, find_game_view, has_installed_game, open_game_view, state, subscribe } from "./state";
import { apply_theme } from "./theme";
import type { Page } from "./types";

// The frame's pages, by the state's page: each turns the state into its markup and binds its own
// handlers. A page opens another by changing the state's page, never by importing it.
interface PageView {
  markup: Html;
  bind: () => void;
}

const kPages: Record<Page, () => PageView> = {
  home: () => ({ markup: render_shelf(), bind: bind_shelf_handlers }),
  game: () => {
    // render_page turns a "game" page without an open game into "home" before it asks.
    const open = open_game_view()!;
    return { markup: render_game_page(open), bind: () => bind_game_handlers(open) };
  },
  settings: () => ({ markup: render_settings(), bind: bind_settings_handlers }),
};

// The page drawn last. Its scroll position is kept only when that same page is drawn again, so
// a page opened from a scrolled one starts at its top.
let drawn_page = "";

export function render_page(): void {
  const view = state.current_view;
  // Before the first View there is nothing to draw; start-up draws when it has one.
  if (!view || launcher_screen_shown()) return;
  if (!view.signedIn && !(view.offline && has_installed_game(view))) {
    render_sign_in_screen();
    return;
  }
  if (state.selected_game && !find_game_view(state.selected_game)) state.selected_game = null;
  if (state.current_page === "game" && !open_game_view()) state.current_page = "home";

  const page = `${state.current_page}:${state.current_page === "game" ? state.selected_game : ""}`;
  const scroll = page === drawn_page ? (document.getElementById("main")?.scrollTop ?? 0) : 0;
  drawn_page = page;
  const focused = document.activeElement;
  const search = focused instanceof HTMLInputElement && focused.id === "lib-search" ? focused : null;
  const selection = search ? [search.selectionStart, search.selectionEnd] : null;
  const focus_again = focus_selector(focused);

  apply_theme(state.current_page === "game" ? open_game_view()?.game : null);
  const root = app_root();
  root.className = "";
  const shown = kPages[state.current_page]();
  set_html(root, render_frame(shown.markup));
  apply_art(root);

  for (const element of root.querySelectorAll<HTMLElement>("[data-page]")) {
    element.onclick = () => navigate_to(element.dataset.page as Page);
  }
  for (const element of root.querySelectorAll<HTMLElement>("[data-game], [data-shelf]")) {
    element.onclick = () => open_game((element.dataset.game ?? element.dataset.shelf)!);
  }
  bind_frame_handlers();
  shown.bind();
  bind_external_links(root);

  const main = document.getElementById("main");
  if (main && scroll > 0) main.scrollTop = scroll;
  const new_search = document.getElementById("lib-search");
  if (selection && new_search instanceof HTMLInputElement) {
    new_search.focus();
    new_search.setSelectionRange(selection[0], selection[1]);
  } else if (focus_again && !root.contains(document.activeElement)) {
    // A redraw for data that arrived in the background leaves the focus where the player had it.
    root.querySelector<HTMLElement>(focus_again)?.focus({ preventScroll: true });
  }
}

function focus_selector(element: Element | null): string | null {
  if (!(element instanceof HTMLElement) || element === document.body) return null;
  if (element.id) return `#${CSS.escape(element.id)}`;
  for (const key of ["page", "game", "shelf"]) {
    const value = element.dataset[key];
    if (value !== undefined) return `[data-${key}="${CSS.escape(value)}"]`;
  }
  return null;
}

export function navigate_to(page: Page): void {
  state.current_page = page;
  changed_now();
  document.querySelector<HTMLElement>('[aria-current="page"]')?.focus();
  if (page === "settings") {
    void load_account_status().then(() => {
      if (state.current_page === "settings") changed();
    });
  }
}

// From the first change on, every change of the state is drawn here.
subscribe(render_page);
