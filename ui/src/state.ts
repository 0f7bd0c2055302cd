// The page's whole state, and the one way a change of it reaches the screen. A new page load starts
// from nothing: no browser storage, no cookies.

import type {
  AccountStatus,
  ArenaEntry,
  GameView,
  LauncherUpdate,
  NewsPost,
  Page,
  Product,
  Progress,
  UpdateCheck,
  View,
} from "./types";

export const state = {
  product: undefined as Product | undefined,
  mark: "",
  current_view: undefined as View | undefined,
  current_page: "home" as Page,
  selected_game: null as string | null,
  account_status: null as AccountStatus | null,
  update_checks: new Map<string, UpdateCheck | null>(),
  update_errors: new Map<string, string | null>(),
  install_record: null as { game: string; p: Progress } | null,
  paused: false,
  sign_in_pending: false,
  news_posts: new Map<string, NewsPost[]>(),
  news_failed: new Map<string, boolean>(),
  arena_boards: new Map<string, ArenaEntry>(),
  note_index: 0,
  launcher_update: null as LauncherUpdate | null,
  search_text: "",
  shelf_filter: "all",
  shelf_sort: "catalogue",
  download_queue: [] as string[],
  action_busy: false,
  library_refreshing: false,
  loaded_font_specs: new Set<string>(),
};

export function find_game_view(id: string | null | undefined): GameView | undefined {
  if (!id) return undefined;
  return state.current_view?.games.find((g) => g.game.id === id);
}

export function open_game_view(): GameView | undefined {
  return find_game_view(state.selected_game);
}

export function has_installed_game(view: View | undefined): boolean {
  return !!view?.games.some((g) => g.installed);
}

export function error_text(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Whoever draws the state listens here (the render, from start-up on); nothing below it imports it.
type Listener = () => void;
const listeners = new Set<Listener>();
let frame_asked = false;

export function subscribe(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notify(): void {
  for (const listener of listeners) listener();
}

// A change that can wait for the screen: data that arrived in the background. However many come
// before the next animation frame, it draws once.
export function changed(): void {
  if (frame_asked) return;
  frame_asked = true;
  requestAnimationFrame(() => {
    if (!frame_asked) return;
    frame_asked = false;
    notify();
  });
}

// A change made by the player or by an event: drawn at once, because the code after it (and the
// player's next key) works on the new screen: a focus, a message line, a patched bar. It stands in
// for a draw still asked for the next frame.
export function changed_now(): void {
  frame_asked = false;
  notify();
}
