// The Arena card of the game page: the two modes, the podium and the standings, and the badges
// drawn from the board's looks.

import { format_date } from "../format";
import { html, type Html } from "../html";
import { hex_or } from "../art";
import { state } from "../state";
import { load_arena_board } from "../flows/loads";
import type { ArenaMode, Board, BoardEntry, GameView, Look } from "../types";

const kShield = "M12 2 L20 5 V11 C20 16.5 16.6 20.4 12 22 C7.4 20.4 4 16.5 4 11 V5 Z";
// A Map, so a shape the service names like an object's own property ("constructor") is unknown.
const kShapes = new Map<unknown, string>([
  ["shield", kShield],
  ["star", "M12 2 L14.9 8.6 L22 9.3 L16.6 14 L18.2 21 L12 17.3 L5.8 21 L7.4 14 L2 9.3 L9.1 8.6 Z"],
  ["crown", "M3 8 L7.5 12 L12 5 L16.5 12 L21 8 L19 19 H5 Z"],
]);

export function badge_svg(look: Look): Html {
  const path = kShapes.get(look.shape) ?? kShield;
  const fill = hex_or(look.fill, "#888888");
  const edge = hex_or(look.edge, "#ffffff");
  return html`<svg
    class="badge"
    width="18"
    height="18"
    viewBox="0 0 24 24"
    role="img"
    aria-label="${look.name}"
  >
    <title>${look.name}</title>
    <path d="${path}" fill="${fill}" stroke="${edge}" stroke-width="1.5" stroke-linejoin="round"></path>
  </svg>`;
}

function look_of(board: Board, key: unknown): Look | null {
  if (typeof key !== "string" || !board.looks || typeof board.looks !== "object") return null;
  const look = Object.prototype.hasOwnProperty.call(board.looks, key) ? board.looks[key] : null;
  return look && typeof look === "object" ? look : null;
}

function record_text(e: BoardEntry): string {
  return [e.wins, e.losses, e.draws].map((n) => String(n ?? "")).join("–");
}

// A season end that does not parse as a date leaves the "ends" part out.
export function season_line(board: Board): string {
  const season = board.season;
  if (!season) return "Ranked and Open, from the live season.";
  const ends = typeof season.endsAt === "number" || typeof season.endsAt === "string" ? season.endsAt : "";
  const date = ends === "" ? "" : format_date(ends);
  return `${season.name ?? ""}${date ? ` · ends ${date}` : ""}`;
}

function podium(board: Board, e: BoardEntry): Html {
  const badge = look_of(board, e.badge);
  const title = look_of(board, e.title);
  return html`<div class="${e.rank === 1 ? "podium first" : "podium"}">
    <span class="podium-rank">${e.rank}</span>
    ${badge ? badge_svg(badge) : ""}
    <span class="podium-name">${e.name}</span>
    ${title ? html`<span class="small muted">${title.name}</span>` : ""}
    <b class="board-score">${e.rating}</b>
    <span class="small muted">${record_text(e)}</span>
  </div>`;
}

function standing(board: Board, e: BoardEntry): Html {
  const badge = look_of(board, e.badge);
  const title = look_of(board, e.title);
  return html`<li>
    <span class="stand-rank">${e.rank}</span>
    <span>
      <span class="board-name">${badge ? badge_svg(badge) : ""}${e.name}</span>
      ${title ? html`<span class="small muted board-title">${title.name}</span>` : ""}
    </span>
    <span class="stand-score"
      ><b class="board-score">${e.rating}</b><br /><span class="small muted">${record_text(e)}</span></span
    >
  </li>`;
}

export function render_arena_card(entry: GameView): Html {
  const cached = state.arena_boards.get(entry.game.id);
  if (!cached?.board || typeof cached.board !== "object") return html``;
  const board = cached.board;
  const mode = cached.mode;
  const entries = Array.isArray(board.entries) ? board.entries : [];
  const mode_button = (value: ArenaMode, label: string) =>
    html`<button
      type="button"
      class="${mode === value ? "btn primary" : "btn"}"
      data-board-mode="${value}"
      aria-pressed="${mode === value ? "true" : "false"}"
    >
      ${label}
    </button>`;
  let body: Html;
  if (!board.season) body = html`<p class="muted">No Arena season is running right now.</p>`;
  else if (entries.length === 0) {
    body = html`<p class="muted">No ${mode === "ranked" ? "Ranked" : "Open"} games yet this season.</p>`;
  } else {
    body = html`<div class="podium-row">${entries.slice(0, 3).map((e) => podium(board, e))}</div>
      ${
        entries.length > 3
          ? html`<ol class="standings">
              ${entries.slice(3, 20).map((e) => standing(board, e))}
            </ol>`
          : ""
      }`;
  }
  return html`<div class="content feature">
    <section class="card arena" aria-labelledby="board-title">
      <div class="board-head">
        <h3 id="board-title">Arena</h3>
        <span class="manage">${mode_button("ranked", "Ranked")}${mode_button("open", "Open")}</span>
      </div>
      <p class="small muted">${season_line(board)}</p>
      ${body}
    </section>
  </div>`;
}

export function bind_arena_handlers(id: string, redraw: () => void): void {
  for (const button of document.querySelectorAll<HTMLElement>("[data-board-mode]")) {
    button.onclick = async () => {
      const mode = button.dataset.boardMode as ArenaMode;
      await load_arena_board(id, mode);
      if (state.current_page !== "game" || state.selected_game !== id) return;
      redraw();
      document.querySelector<HTMLElement>(`[data-board-mode="${mode}"]`)?.focus();
    };
  }
}
