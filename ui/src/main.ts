// The page's start-up. Every event listener is registered first, so the tray's Pause and Quit and
// deep links work while the page starts and after a failed start.

import "./styles.css";
import { call_command } from "./actions";
import { listen } from "./bridge";
import {
  on_game_exited,
  on_install_done,
  on_install_error,
  on_install_progress,
  toggle_pause,
} from "./flows/downloads";
import { offer_launcher_update, run_launcher_update } from "./flows/launcher_update";
import { load_game_data } from "./flows/loads";
import { start_navigation } from "./flows/navigation";
import { confirm_quit } from "./flows/quit";
import { apply_pending_deep_link, open_deep_link, reload_all } from "./flows/reload";
import { navigate_to } from "./render";
import { show_startup_error } from "./screens";
import { changed_now, error_text, state } from "./state";
import { apply_theme } from "./theme";
import { show_error, show_toast } from "./toast";
import type { LauncherUpdate, ProductReply, View } from "./types";

const kLauncherCheckTimeoutMs = 6000;
const kLauncherPollMs = 21_600_000;

let started_resolve: () => void;
const started = new Promise<void>((resolve) => (started_resolve = resolve));

function prepare_mark(mark: string): string {
  return mark
    .replace("<svg ", '<svg aria-hidden="true" ')
    .replaceAll('fill="#c9a24a"', 'fill="currentColor"');
}

// Start-up does not wait for a slow update feed: no answer in time counts as no update.
async function launcher_update_in_time(timeout_ms: number): Promise<LauncherUpdate | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expiry = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("timeout")), timeout_ms);
  });
  try {
    return (
      (await Promise.race([call_command<LauncherUpdate | null>("check_launcher_update"), expiry])) ?? null
    );
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// The event's link stays pending in the launcher until the page has opened it.
async function on_deep_link(payload: unknown): Promise<void> {
  await started;
  if (!state.current_view || typeof payload !== "string") return;
  if (!(await open_deep_link(payload))) return;
  changed_now();
  if (state.current_page === "game" && state.selected_game) await load_game_data(state.selected_game);
}

function register_listeners(): void {
  listen("install-progress", on_install_progress);
  listen("install-done", (p) => void on_install_done(p).catch(show_error));
  listen("install-error", (p) => void on_install_error(p).catch(show_error));
  listen("game-exited", (p) => void on_game_exited(p).catch(show_error));
  listen("deep-link", (p) => void on_deep_link(p).catch(show_error));
  listen("tray-pause", () => void toggle_pause().catch(show_error));
  listen("confirm-quit", (p) => void confirm_quit(p).catch(show_error));
}

async function poll_launcher_update(): Promise<void> {
  const update = await call_command<LauncherUpdate | null>("check_launcher_update").catch(() => null);
  if (!update || update.version === state.launcher_update?.version) return;
  state.launcher_update = update;
  if (!state.install_record) changed_now();
  const view = state.current_view;
  const busy = !!(view?.running || view?.busy || state.install_record);
  const message = `${state.product?.launcherName ?? ""} ${update.version}${
    busy
      ? " is ready. It waits until the download or the game finishes."
      : " is ready. Update from the sidebar when you like."
  }`;
  show_toast(message);
  if (busy) {
    call_command("notify_user", { title: state.product?.launcherName ?? "", body: message }).catch(() => {});
  }
}

async function start(): Promise<boolean> {
  const reply = await call_command<ProductReply>("get_product");
  state.product = reply.product;
  state.mark = prepare_mark(reply.mark ?? "");
  apply_theme(null);
  document.title = state.product?.name ?? "";
  state.note_index = Math.floor(Math.random() * 20);
  start_navigation({
    go_to: navigate_to,
    on_connection: (connected) => document.getElementById("pad-hint")?.classList.toggle("on", connected),
    primary: () => (document.getElementById("play") ?? document.getElementById("install"))?.click(),
    search: () => {
      if (state.current_page !== "home") {
        state.current_page = "home";
        changed_now();
      }
      const box = document.getElementById("lib-search");
      if (box instanceof HTMLInputElement) {
        box.focus();
        box.select();
      }
    },
  });
  state.current_view = await call_command<View>("get_view");
  state.launcher_update = await launcher_update_in_time(kLauncherCheckTimeoutMs);
  const view = state.current_view;
  if (state.launcher_update && !view.running && !view.busy) {
    if ((await offer_launcher_update()) && (await run_launcher_update())) return false;
  }
  if (state.current_view.signedIn) {
    await reload_all(true);
  } else {
    try {
      state.current_view = await call_command<View>("refresh");
    } catch {
      // The View of start-up stays.
    }
    await apply_pending_deep_link(false);
    changed_now();
  }
  return true;
}

register_listeners();
start()
  .then((go_on) => {
    if (go_on) setInterval(() => void poll_launcher_update().catch(show_error), kLauncherPollMs);
  })
  .catch((err) => show_startup_error(error_text(err)))
  .finally(() => started_resolve());
