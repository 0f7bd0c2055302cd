// The full reload and deep links.

import { call_command } from "../actions";
import { run_automatic_updates } from "./downloads";
import { ask_folders, ask_older_launcher } from "./first_run";
import { check_game_update, load_account_status, load_game_data } from "./loads";
import { changed, changed_now, find_game_view, state } from "../state";
import type { View } from "../types";

export function apply_deep_link(link: string | null | undefined): boolean {
  if (!link) return false;
  if (link === "library") {
    state.current_page = "home";
    state.selected_game = null;
    return true;
  }
  if (link.startsWith("game:")) {
    const id = link.slice("game:".length);
    if (!find_game_view(id)) return false;
    state.selected_game = id;
    state.current_page = "game";
    return true;
  }
  return false;
}

// The link that waits in the launcher, which keeps it until the page lets go of it.
export async function peek_deep_link(): Promise<string | null> {
  try {
    const link = await call_command<unknown>("peek_deep_link");
    return typeof link === "string" ? link : null;
  } catch {
    return null;
  }
}

// Applies the link; once applied, the launcher lets go of it (not of a newer one), so a later
// reload does not apply it again, while a link the page cannot open yet waits for that reload.
export async function open_deep_link(link: string | null | undefined): Promise<boolean> {
  if (!link || !apply_deep_link(link)) return false;
  await call_command("take_deep_link", { link }).catch(() => {});
  return true;
}

// The pending deep link, else the last game played when the page would show the library.
export async function apply_pending_deep_link(only_from_home: boolean): Promise<void> {
  if (await open_deep_link(await peek_deep_link())) return;
  const last = state.current_view?.lastGame;
  if ((!only_from_home || state.current_page === "home") && last && find_game_view(last)) {
    state.selected_game = last;
    state.current_page = "game";
  }
}

// `at_start` is the reload of start-up and of a sign-in, which may open the last game played; a
// Refresh or "Try again" leaves the player on the page they are on.
export async function reload_all(at_start = false): Promise<void> {
  try {
    state.current_view = await call_command<View>("refresh");
  } catch {
    state.current_view = await call_command<View>("get_view");
  }
  const view = state.current_view;
  if (!view.signedIn && !view.offline) {
    changed_now();
    return;
  }
  if (state.selected_game && !find_game_view(state.selected_game)) state.selected_game = null;
  if (!view.offline) {
    await Promise.all(view.games.filter((g) => g.installed).map((g) => check_game_update(g.game.id)));
  }
  if (at_start) await apply_pending_deep_link(true);
  else await open_deep_link(await peek_deep_link());
  changed_now();
  if (state.current_page === "game" && state.selected_game) void load_game_data(state.selected_game);
  if (state.current_page === "settings") {
    void load_account_status().then(() => {
      if (state.current_page === "settings") changed();
    });
  }
  if (state.current_view?.needsFolders) await ask_folders();
  if (state.current_view?.legacyLauncher) await ask_older_launcher();
  await run_automatic_updates();
}
