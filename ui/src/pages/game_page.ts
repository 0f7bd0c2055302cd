// The game page: the hero with its play row, the reason an action cannot run, the progress, the
// field notes, the news card, the build notes and the "This install" card with its actions.

import { bind_button, call_command, run_guarded_action } from "../actions";
import { art_attributes, game_art } from "../art";
import { bind_arena_handlers, render_arena_card } from "./arena";
import { pick_folder } from "../bridge";
import { confirm_dialog } from "../dialog";
import { request_install, render_progress, stop_download, toggle_pause } from "../flows/downloads";
import {
  format_build_name,
  format_date,
  format_last_played,
  format_size,
  kThisComputer,
  soft_breaks,
} from "../format";
import {
  blocking_reason,
  installing_this,
  play_row_buttons,
  update_check_of,
  type ButtonSpec,
} from "../rules/game_rules";
import { html, type Html } from "../html";
import { may_install } from "../rules/library";
import { render_markdown } from "../markdown";
import { check_game_update } from "../flows/loads";
import { changed_now, state } from "../state";
import { show_error, show_toast } from "../toast";
import type { Channel, Game, GameView, View } from "../types";

const attr_if = (yes: boolean, text: Html): Html => (yes ? text : html``);
const disabled_if = (yes: boolean): Html => attr_if(yes, html` disabled`);

export function channel_label(game: Game, id: string): string {
  return game.channels?.find((c) => c.id === id)?.label || id;
}

// The channels the account may choose, in the game's order, and always the current one.
export function channel_options(entry: GameView): Channel[] {
  const channels = entry.game.channels ?? [];
  const own = entry.game.you?.channels ?? [];
  const allowed = own.length ? own : [channels[0]?.id ?? "release"];
  return channels.filter((c) => allowed.includes(c.id) || c.id === entry.channel);
}

export function field_notes(game: Game): string[] {
  const notes = game.text?.notes;
  return Array.isArray(notes) ? notes.filter((n): n is string => typeof n === "string") : [];
}

function text_of(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

function button(spec: ButtonSpec): Html {
  const id = attr_if(!!spec.id, html` id="${spec.id}"`);
  const title = attr_if(!!spec.title, html` title="${spec.title}"`);
  // The label is the button's whole text, without blanks around it.
  // prettier-ignore
  return html`<button type="button" class="${spec.cls}"${id}${title}${disabled_if(!!spec.disabled)}>${spec.label}</button>`;
}

function hero(entry: GameView): Html {
  const { game } = entry;
  const view = state.current_view!;
  const art = game_art(game, ["hero", "cover"]);
  const reason = blocking_reason(entry);
  const error = state.update_errors.get(game.id);
  const notes = field_notes(game);
  const lede =
    game.state === "coming_soon" && !may_install(entry)
      ? text_of(game.text?.comingSoon)
      : game.state === "disabled"
        ? text_of(game.text?.disabled)
        : null;
  const record = state.install_record?.game === game.id ? state.install_record : null;
  const build = entry.installedBuild;
  return html`<header
    class="${art ? "game-hero has-art" : "game-hero"}"
    role="img"
    aria-label="${game.name}"
    ${art_attributes(art)}
  >
    <div class="game-hero-copy">
      <div class="eyebrow">
        ${game.studio || state.product?.studio} ·
        ${channel_label(game, entry.channel)}${
          build ? html` <span class="build" title="${build}">· ${format_build_name(build)}</span>` : ""
        }
      </div>
      <h1 id="hero-title">${game.name}</h1>
      ${game.tagline ? html`<p class="tagline">${game.tagline}</p>` : ""}
      <div class="status-line">
        ${game.state === "testers" ? html`<span class="pill warn">Testers only</span>` : ""}
        ${game.state === "hidden" ? html`<span class="pill warn">Hidden · studio only</span>` : ""}
        ${view.offline ? html`<span class="pill">Offline</span>` : ""}
      </div>
      ${lede ? html`<p class="lede">${lede}</p>` : ""}
      <div class="play-row">${play_row_buttons(entry).map(button)}</div>
      ${reason ? html`<p class="small muted reason">${reason}</p>` : ""}
      ${record ? render_progress(record.p) : ""}
      ${error && !view.offline && may_install(entry) ? html`<p class="small err update-err">${error}</p>` : ""}
      ${
        notes.length
          ? html`<p class="field-note">${notes[state.note_index % notes.length]}</p>
              ${
                notes.length > 1
                  ? html`<div class="play-row">
                      <button type="button" class="btn" id="note-prev">Previous note</button>
                      <button type="button" class="btn" id="note-next">Next note</button>
                    </div>`
                  : ""
              }`
          : ""
      }
    </div>
  </header>`;
}

function news_card(game: Game): Html {
  const posts = state.news_posts.get(game.id) ?? [];
  const failed = state.news_failed.get(game.id) === true;
  const links = game.links ?? {};
  if (!posts.length && !links.patchNotes && !failed) return html``;
  const vornhale = game.id === "vornhale";
  return html`<section class="card" aria-labelledby="stories-title">
    <h3 id="stories-title">${vornhale ? "News" : `From the ${game.name} devlog`}</h3>
    ${failed && !posts.length ? html`<p class="muted">Couldn't load posts right now.</p>` : ""}
    <ul class="stories">
      ${posts.slice(0, 5).map(
        (post) =>
          html`<li>
            <button type="button" class="btn link" data-slug="${post.slug}">${post.title}</button>
            <span class="small muted"
              >${format_date(post.publish_at)}${post.summary ? ` · ${post.summary}` : ""}</span
            >
          </li>`,
      )}
    </ul>
    ${
      links.patchNotes
        ? html`<div class="play-row">
            <button type="button" class="btn link" id="patch-notes">
              ${vornhale ? "All patch notes" : "All devlog posts"}
            </button>
          </div>`
        : ""
    }
  </section>`;
}

function notes_cards(entry: GameView): Html {
  const check = update_check_of(entry.game.id);
  const installed_notes = entry.installedNotes || check?.installed_notes || null;
  const update_notes = check?.notes || null;
  return html`${
    installed_notes && !update_notes
      ? html`<section class="card" aria-labelledby="have-notes">
          <h3 id="have-notes">Notes for this build</h3>
          <div class="notes-body md">${render_markdown(installed_notes)}</div>
        </section>`
      : ""
  }${
    update_notes
      ? html`<section class="card" aria-labelledby="notes-title">
          <h3 id="notes-title">Notes for the update</h3>
          <div class="notes-body md">${render_markdown(update_notes)}</div>
          ${
            installed_notes
              ? html`<details class="notes-prev">
                  <summary class="small muted">Notes for the installed build</summary>
                  <div class="notes-body md">${render_markdown(installed_notes)}</div>
                </details>`
              : ""
          }
        </section>`
      : ""
  }`;
}

function channel_choice(entry: GameView): Html {
  const { game } = entry;
  const view = state.current_view!;
  const about = game.channels?.find((c) => c.id === entry.channel)?.about;
  return html`<select
      id="channel"
      aria-describedby="channel-about"
      ${disabled_if(installing_this(game.id) || view.offline)}
    >
      ${channel_options(entry).map(
        (c) =>
          html`<option value="${c.id}" ${attr_if(c.id === entry.channel, html` selected`)}>
            ${c.label || c.id}
          </option>`,
      )}</select
    >${
      about
        ? html`<span class="small muted channel-about" id="channel-about">${about}</span>`
        : html`<span class="sr" id="channel-about"></span>`
    }`;
}

function install_card(entry: GameView): Html {
  const { game } = entry;
  const view = state.current_view!;
  const mine = installing_this(game.id);
  const busy = mine || state.action_busy;
  const links = game.links ?? {};
  const free = entry.freeBytes;
  const auto_on = view.autoUpdate !== false;
  return html`<section class="card" aria-labelledby="install-title">
    <h3 id="install-title">This install</h3>
    <div class="row">
      <label for="channel">Channel</label><span class="manage">${channel_choice(entry)}</span>
    </div>
    <div class="row">
      <div>
        <div>Folder ${entry.customFolder ? html`<span class="pill">Custom folder</span>` : ""}</div>
        <div class="small path" title="${entry.installDir}">${soft_breaks(entry.installDir ?? "")}</div>
      </div>
      <button type="button" class="btn" id="folder" ${disabled_if(busy)}>
        ${entry.installed ? "Move…" : "Change…"}
      </button>
    </div>
    ${
      entry.installed && (entry.installedBytes ?? 0) > 0
        ? html`<div class="row">
            <span>Installed size</span><span class="val">${format_size(entry.installedBytes!)}</span>
          </div>`
        : ""
    }
    <div class="row">
      <span>Free space</span><span class="val">${typeof free === "number" ? format_size(free) : "—"}</span>
    </div>
    ${
      (entry.chunkCacheBytes ?? 0) > 0
        ? html`<div class="row">
            <div>
              <div>Download cache</div>
              <div class="small muted">Leftover pieces kept to resume an interrupted download.</div>
            </div>
            <span class="manage"
              ><span class="val">${format_size(entry.chunkCacheBytes!)}</span>
              <button type="button" class="btn" id="clear-chunks" ${disabled_if(busy)}>
                Clear cache
              </button></span
            >
          </div>`
        : ""
    }
    ${
      entry.lastPlayedAt
        ? html`<div class="row">
            <span></span><span class="val">Last played ${format_last_played(entry.lastPlayedAt)}</span>
          </div>`
        : ""
    }
    ${
      entry.installed
        ? html`<div class="row">
              <span>Game files</span>
              <span class="manage">
                <button
                  type="button"
                  class="btn"
                  id="verify"
                  ${disabled_if(mine || view.offline || !may_install(entry))}
                >
                  Check files
                </button>
                <button
                  type="button"
                  class="btn"
                  id="rollback"
                  ${attr_if(
                    !entry.canRollBack,
                    html` title="No earlier build is kept"`,
                  )}${disabled_if(busy || !entry.canRollBack)}
                >
                  Roll back
                </button>
                <button type="button" class="btn danger" id="uninstall" ${disabled_if(busy)}>
                  Uninstall
                </button>
              </span>
            </div>
            <div class="row">
              <span>On this computer</span>
              <span class="manage">
                <button type="button" class="btn" id="open-install">Open folder</button>
                <button type="button" class="btn" id="open-saves">Open saves</button>
                <button type="button" class="btn" id="shortcut">Add a shortcut</button>
                <button type="button" class="btn" id="pin">${entry.pinned ? "Unpin" : "Pin"}</button>
              </span>
            </div>
            <div class="row">
              <label class="inline"
                ><input
                  type="checkbox"
                  id="game-auto"
                  ${attr_if(entry.autoUpdate !== false, html` checked`)}${disabled_if(!auto_on)}
                />
                Update this game when the launcher starts</label
              >
            </div>`
        : ""
    }
    <div class="row">
      <span>Links</span>
      <span class="manage">
        <button type="button" class="btn link" id="site">Website</button>
        ${links.support ? html`<button type="button" class="btn link" id="game-support">Support</button>` : ""}
      </span>
    </div>
  </section>`;
}

export function render_game_page(entry: GameView): Html {
  return html`${hero(entry)}${render_arena_card(entry)}
    <div class="content">${news_card(entry.game)}${notes_cards(entry)}${install_card(entry)}</div>`;
}

async function play(id: string): Promise<void> {
  await call_command("launch", { game: id });
  state.current_view = await call_command<View>("get_view");
  changed_now();
}

async function roll_back(entry: GameView): Promise<void> {
  const id = entry.game.id;
  const yes = await confirm_dialog(
    "Go back a build?",
    "This puts back the files from before the last update. Automatic updates stay off for this game until you press Update.",
    "Roll back",
  );
  if (!yes) return;
  state.current_view = await call_command<View>("rollback", { game: id });
  show_toast("Rolled back. Automatic updates stay off for this game until you press Update.");
  await check_game_update(id);
  changed_now();
}

async function uninstall(entry: GameView): Promise<void> {
  const { id, name } = entry.game;
  const yes = await confirm_dialog(
    `Uninstall ${name}?`,
    `The game files are removed. Your saves and settings stay on ${kThisComputer}.`,
    "Uninstall",
    true,
  );
  if (!yes) return;
  state.current_view = await call_command<View>("uninstall", { game: id });
  show_toast(`${name} was uninstalled.`);
  changed_now();
}

async function choose_folder(entry: GameView): Promise<void> {
  const { id, name } = entry.game;
  const installed = entry.installed;
  const title = installed ? `Move ${name} into this folder` : `Choose where to install ${name}`;
  const parent = await pick_folder(title, state.current_view?.libraryDir);
  if (!parent) return;
  if (!installed) {
    state.current_view = await call_command<View>("save_game_settings", { game: id, installParent: parent });
    changed_now();
    return;
  }
  await run_guarded_action(async () => {
    // The notice of the move stays only as long as the move runs.
    const moving = show_toast(`Moving ${name}…`);
    let answer: { leftover?: boolean } | null;
    try {
      answer = await call_command<{ leftover?: boolean } | null>("move_game", { game: id, parent });
    } finally {
      moving();
    }
    state.current_view = await call_command<View>("get_view");
    show_toast(
      answer?.leftover
        ? `${name} is in the new folder. The old folder is still there; you can delete it.`
        : `${name} moved.`,
    );
  });
}

async function clear_cache(id: string): Promise<void> {
  const bytes = await call_command<number>("clear_chunks", { game: id });
  state.current_view = await call_command<View>("get_view");
  show_toast(
    bytes > 0 ? `Cleared ${format_size(bytes)} of leftover download pieces.` : "No leftover pieces to clear.",
  );
}

async function change_channel(entry: GameView, channel: string): Promise<void> {
  const id = entry.game.id;
  state.current_view = await call_command<View>("save_game_settings", { game: id, channel });
  await check_game_update(id);
  changed_now();
  document.getElementById("channel")?.focus();
  const check = update_check_of(id);
  const now = state.current_view.games.find((g) => g.game.id === id);
  if (check?.needed && now?.installed) {
    show_toast(
      `${channel_label(entry.game, channel)} has the ${format_build_name(check.build ?? "")}. Press Update to switch.`,
    );
  }
}

export function bind_game_handlers(entry: GameView): void {
  const { game } = entry;
  const id = game.id;
  const site = (link: string) => () => call_command("open_site", { game: id, link });
  bind_button("install", () => request_install(id, false));
  bind_button("verify", async () => {
    const yes = await confirm_dialog(
      "Check files?",
      "Every file is checked. Anything that does not match is downloaded again.",
      "Check files",
    );
    if (yes) await request_install(id, true);
  });
  bind_button("pause", async () => {
    await toggle_pause();
    document.getElementById("pause")?.focus();
  });
  bind_button("cancel", stop_download);
  bind_button("unqueue", () => {
    state.download_queue = state.download_queue.filter((q) => q !== id);
    changed_now();
  });
  bind_button("play", () => play(id));
  bind_button("play-anyway", () => play(id));
  bind_button("store", site("store"));
  bind_button("supporter", site("supporter"));
  bind_button("patch-notes", site("patchNotes"));
  bind_button("site", site("site"));
  bind_button("game-support", site("support"));
  for (const post of document.querySelectorAll<HTMLElement>("[data-slug]")) {
    post.onclick = () =>
      void call_command("open_site", { game: id, link: "news", slug: post.dataset.slug }).catch(show_error);
  }
  bind_button("rollback", () => run_guarded_action(() => roll_back(entry)));
  bind_button("uninstall", () => run_guarded_action(() => uninstall(entry)));
  bind_button("folder", () => choose_folder(entry));
  bind_button("clear-chunks", () => run_guarded_action(() => clear_cache(id)));
  const channel = document.getElementById("channel");
  if (channel instanceof HTMLSelectElement) {
    channel.onchange = () => void change_channel(entry, channel.value).catch(() => {});
  }
  const auto = document.getElementById("game-auto");
  if (auto instanceof HTMLInputElement) {
    auto.onchange = () => {
      const args = auto.checked ? { game: id, followAutoUpdate: true } : { game: id, autoUpdate: false };
      call_command<View>("save_game_settings", args)
        .then((view) => (state.current_view = view))
        .catch(() => {});
    };
  }
  const count = field_notes(game).length;
  bind_button("note-prev", () => {
    state.note_index += count - 1;
    changed_now();
  });
  bind_button("note-next", () => {
    state.note_index += 1;
    changed_now();
  });
  bind_button("open-install", () => call_command("open_folder", { which: "install", game: id }));
  bind_button("open-saves", () => call_command("open_folder", { which: "saves", game: id }));
  bind_button("shortcut", async () => {
    const path = await call_command<string>("make_shortcut", { game: id });
    show_toast(`Shortcut added: ${path}`);
  });
  bind_button("pin", async () => {
    state.current_view = await call_command<View>("save_game_settings", { game: id, pinned: !entry.pinned });
    changed_now();
  });
  bind_arena_handlers(id, changed_now);
}
