// What the sidebar and the shelf say about each game, and the shelf's search, filter and sort.
// Pure over the page state, so the unit tables need no DOM.

import { kNotOnLinux } from "../format";
import { state } from "../state";
import type { GameView } from "../types";

export function may_install(entry: GameView): boolean {
  return entry.game.you?.install === true;
}

export function update_needed(id: string): boolean {
  return state.update_checks.get(id)?.needed === true;
}

// The first rule that matches gives the one-line state.
export function game_state_text(entry: GameView): string {
  const { game } = entry;
  if (state.install_record?.game === game.id) return "Installing…";
  if (state.current_view?.running === game.id) return "Playing";
  if (game.state === "coming_soon" && !may_install(entry)) return "Coming soon";
  if (game.state === "disabled")
    return entry.installed ? "Installed · no longer offered" : "No longer offered";
  if (!entry.onThisOs && !entry.installed) return kNotOnLinux;
  if (entry.installed) return update_needed(game.id) ? "Update ready" : "Installed";
  if (game.state === "testers" || game.state === "hidden") {
    return game.you?.tester ? "Testers only" : "Studio only";
  }
  if (game.you?.grade === "none") return "Not owned";
  return "Ready to install";
}

export interface ShelfRecord {
  id: string;
  name: string;
  installed: boolean;
  pinned: boolean;
  lastPlayedAt: number | null;
  updateNeeded: boolean;
}

export function shelf_records(games: GameView[]): ShelfRecord[] {
  return games.map((entry) => ({
    id: entry.game.id,
    name: entry.game.name ?? "",
    installed: entry.installed,
    pinned: entry.pinned,
    lastPlayedAt: entry.lastPlayedAt,
    updateNeeded: update_needed(entry.game.id),
  }));
}

export type ShelfFilter = "all" | "installed" | "updates" | "missing";
export type ShelfSort = "catalogue" | "name" | "played";

const kFilters: Record<string, (r: ShelfRecord) => boolean> = {
  installed: (r) => r.installed,
  updates: (r) => r.updateNeeded,
  missing: (r) => !r.installed,
};

export function filter_and_sort_shelf(
  records: ShelfRecord[],
  search: string,
  filter: string,
  sort: string,
): ShelfRecord[] {
  const needle = search.trim().toLowerCase();
  const keep = kFilters[filter] ?? (() => true);
  const order = records.map((record, index) => ({ record, index }));
  const kept = order.filter(
    ({ record }) =>
      keep(record) &&
      (needle === "" ||
        record.name.toLowerCase().includes(needle) ||
        record.id.toLowerCase().includes(needle)),
  );
  const by_key = (a: ShelfRecord, b: ShelfRecord): number => {
    if (sort === "name") return a.name.localeCompare(b.name);
    if (sort === "played") return (b.lastPlayedAt ?? 0) - (a.lastPlayedAt ?? 0);
    return 0;
  };
  kept.sort(
    (a, b) =>
      Number(b.record.pinned) - Number(a.record.pinned) || by_key(a.record, b.record) || a.index - b.index,
  );
  return kept.map(({ record }) => record);
}
