// The loads that a page shows when they arrive: a game's update check, the account status, the
// game page's news and Arena board, and opening a game with the loads its page waits for.

import { call_command } from "../actions";
import { changed, changed_now, error_text, find_game_view, state } from "../state";
import type { AccountStatus, ArenaMode, Board, NewsPost, UpdateCheck } from "../types";

// The newest check asked for each game. Checks of one game may overlap (a channel change while a
// reload checks every game) and answer in any order; an answer read from the settings of before
// a change must not replace the answer of after it, so only the newest check's answer is kept.
const newest_check = new Map<string, number>();
let checks_asked = 0;

export async function check_game_update(id: string): Promise<void> {
  const asked = ++checks_asked;
  newest_check.set(id, asked);
  const entry = find_game_view(id);
  if (!entry || !entry.game.you?.install || state.current_view?.offline) {
    state.update_checks.set(id, null);
    state.update_errors.set(id, null);
    return;
  }
  let answer: UpdateCheck | null = null;
  let failure: string | null = null;
  try {
    answer = await call_command<UpdateCheck | null>("check_update", { game: id });
  } catch (err) {
    failure = error_text(err);
  }
  if (newest_check.get(id) !== asked) return;
  state.update_checks.set(id, answer);
  state.update_errors.set(id, failure);
}

export async function load_account_status(): Promise<void> {
  const view = state.current_view;
  if (!view || view.offline || !view.signedIn) return;
  const game = state.selected_game ?? view.games.find((g) => g.installed)?.game.id ?? view.games[0]?.game.id;
  if (!game) return;
  try {
    state.account_status = await call_command("server_status", { game });
  } catch {
    // The previous status stays.
  }
}

export async function open_game(id: string): Promise<void> {
  state.selected_game = id;
  state.current_page = "game";
  changed_now();
  document.querySelector<HTMLElement>(`[data-game="${CSS.escape(id)}"]`)?.focus();
  call_command("save_game_settings", { game: id, last: true }).catch(() => {});
  await load_game_data(id);
}

export async function load_game_data(id: string): Promise<void> {
  const view = state.current_view;
  const entry = find_game_view(id);
  if (!entry || !view || view.offline || !view.signedIn) return;
  try {
    state.account_status = await call_command<AccountStatus>("server_status", { game: id });
  } catch {
    // The previous status stays.
  }
  await check_game_update(id);
  if (!state.news_posts.has(id) && entry.game.links?.news) {
    try {
      state.news_posts.set(id, await call_command<NewsPost[]>("news", { game: id }));
      state.news_failed.set(id, false);
    } catch {
      state.news_posts.set(id, []);
      state.news_failed.set(id, true);
    }
  }
  await load_arena_board(id);
  if (state.current_page === "game" && state.selected_game === id && !state.install_record) changed();
}

// One cached Arena board per game for five minutes.
export const kArenaGames = ["ostreval"];
export const arena_cache_age = 300_000;

export async function load_arena_board(
  id: string,
  mode?: ArenaMode,
  now: () => number = Date.now,
): Promise<void> {
  if (!kArenaGames.includes(id) || state.current_view?.offline) return;
  const cached = state.arena_boards.get(id);
  const wanted = mode ?? cached?.mode ?? "ranked";
  if (cached && cached.mode === wanted && now() - cached.at < arena_cache_age) return;
  const at = now();
  try {
    const board = await call_command<Board | null>("leaderboard", { game: id, mode: wanted });
    state.arena_boards.set(id, { mode: wanted, at, board });
  } catch {
    // The old board stays on screen under the chosen mode's button.
    if (cached) cached.mode = wanted;
  }
}
