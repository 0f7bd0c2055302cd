// Which buttons the game page's play row holds and the sentence under it: pure over the page
// state and one GameView, so the unit tables need no DOM.

import { format_size, kNotOnLinux } from "../format";
import { may_install } from "./library";
import { state } from "../state";
import type { GameView, UpdateCheck } from "../types";

export interface ButtonSpec {
  id?: string;
  label: string;
  cls: string;
  disabled?: boolean;
  title?: string;
}

const kBig = "btn primary big";

export function update_check_of(id: string): UpdateCheck | null {
  return state.update_checks.get(id) ?? null;
}

// The game whose install runs, as the page knows it, else as the View says.
export function current_download(): string | null {
  return state.install_record?.game ?? state.current_view?.busy ?? null;
}

export function installing_this(id: string): boolean {
  return state.install_record?.game === id || state.current_view?.busy === id;
}

export function play_row_buttons(entry: GameView): ButtonSpec[] {
  const { game } = entry;
  const view = state.current_view;
  const check = update_check_of(game.id);
  const running = view?.running ?? null;
  const offline = view?.offline === true;
  const links = game.links ?? {};
  if (installing_this(game.id)) {
    return [
      { id: "pause", label: state.paused ? "Resume" : "Pause", cls: "btn" },
      { id: "cancel", label: "Stop", cls: "btn danger" },
    ];
  }
  if (running === game.id) return [{ id: "play", label: "Playing…", cls: kBig, disabled: true }];
  const position = state.download_queue.indexOf(game.id) + 1;
  if (position > 0) {
    const out: ButtonSpec[] = [];
    if (entry.installed && !running) out.push({ id: "play", label: "Play", cls: kBig });
    out.push({ id: "unqueue", label: `Queued (#${position}) · Remove`, cls: "btn" });
    return out;
  }
  if (check?.launcher_too_old) return [{ id: "selfupdate", label: "Update the launcher", cls: kBig }];
  if (game.state === "coming_soon" && !may_install(entry)) {
    const out: ButtonSpec[] = [{ label: "Coming soon", cls: kBig, disabled: true }];
    if (links.store) out.push({ id: "store", label: "Find out more", cls: "btn" });
    return out;
  }
  if (!entry.installed) {
    if (!entry.onThisOs) return [{ label: kNotOnLinux, cls: kBig, disabled: true }];
    if (!may_install(entry)) {
      return [
        {
          label: game.state === "disabled" ? "No longer offered" : "Not available",
          cls: kBig,
          disabled: true,
        },
      ];
    }
    if (game.you?.grade === "none") {
      const out: ButtonSpec[] = [
        links.store
          ? { id: "store", label: `Get ${game.name}`, cls: kBig }
          : { label: "Not on this account", cls: kBig, disabled: true },
      ];
      if (links.supporter) {
        out.push({
          id: "supporter",
          label: "Every game: KVR Supporter",
          cls: "btn",
          title: "Every KVR game while you support the studio",
        });
      }
      return out;
    }
    const size = check ? check.download_bytes || check.total_bytes : 0;
    return [
      {
        id: "install",
        label: size ? `Install · ${format_size(size)}` : "Install",
        cls: kBig,
        disabled: offline,
      },
    ];
  }
  if (check?.needed && !offline && may_install(entry)) {
    const bytes = check.download_bytes ?? 0;
    return [
      {
        id: "install",
        label: bytes > 0 ? `Update · ${format_size(bytes)}` : "Update",
        cls: kBig,
        title: check.build ?? "",
      },
      { id: "play-anyway", label: "Play this build", cls: "btn" },
    ];
  }
  return [{ id: "play", label: "Play", cls: kBig, disabled: !!running }];
}

export function blocking_reason(entry: GameView): string | null {
  const { game } = entry;
  const view = state.current_view;
  const check = update_check_of(game.id);
  const download = current_download();
  const running = view?.running ?? null;
  if (!(entry.onThisOs || entry.installed)) return `${kNotOnLinux}.`;
  if (check?.launcher_too_old) {
    return `This build needs ${state.product?.launcherName ?? ""} ${check.min_launcher || "a newer version"} or newer.`;
  }
  if (view?.offline && !entry.installed) return "You're offline. Connect to install or update.";
  if (download && download !== game.id) {
    return state.download_queue.includes(game.id)
      ? "Waiting for the download ahead of it."
      : "Another download is running. This one will wait its turn.";
  }
  if (running && running !== game.id) return "Another game is running. Close it first.";
  const free = entry.freeBytes;
  if (check?.needed && typeof free === "number" && (check.space_needed ?? 0) > free) {
    return `This needs about ${format_size(check.space_needed ?? 0)} free. This disk has ${format_size(free)}.`;
  }
  if (!may_install(entry) && game.state === "disabled") return "This game is no longer offered.";
  if (!may_install(entry) && game.you?.grade === "none") return "Not on this account.";
  return null;
}
