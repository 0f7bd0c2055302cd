// Game art and theme colours reach styles only in forms that cannot add CSS: art addresses count
// only when they are https, are percent-encoded wherever a quote, bracket, backslash or blank
// could end the url() early, and are set through the element's style property after the draw;
// colours count only as #rrggbb.

import { html, type Html } from "./html";
import { is_hex_color } from "./theme";
import type { Game } from "./types";

// Overlays drawn above an art image, by name, so no outside text chooses the layers.
const kOverlays: Record<string, string> = {
  shelf: "linear-gradient(180deg, transparent 20%, rgba(8,6,12,.2) 42%, rgba(8,6,12,.92))",
};

export function https_url(value: unknown): string | null {
  return typeof value === "string" && value.startsWith("https://") ? value : null;
}

// The first https address among the game's art keys, in the order given.
export function game_art(game: Game, keys: string[]): string | null {
  const art = game.art && typeof game.art === "object" ? game.art : {};
  for (const key of keys) {
    const url = https_url(art[key]);
    if (url) return url;
  }
  return null;
}

export function css_url(url: string): string {
  const encoded = url.replace(
    /["'()\\\s\u0000-\u001f\u007f]/g,
    (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`,
  );
  return `url("${encoded}")`;
}

export function hex_or(value: unknown, fallback: string): string {
  return is_hex_color(value) ? value : fallback;
}

export function theme_color(game: Game, key: string, fallback: string): string {
  return hex_or(game.theme?.colors?.[key], fallback);
}

// Marks an element for `apply_art`; the address goes into an attribute, escaped like any text.
export function art_attributes(url: string | null, overlay?: keyof typeof kOverlays): Html {
  if (!url) return html``;
  return overlay ? html` data-art="${url}" data-art-over="${overlay}"` : html` data-art="${url}"`;
}

export function apply_art(root: ParentNode): void {
  for (const element of root.querySelectorAll<HTMLElement>("[data-art]")) {
    const url = https_url(element.dataset.art);
    if (!url) continue;
    const overlay = kOverlays[element.dataset.artOver ?? ""];
    element.style.backgroundImage = overlay ? `${overlay}, ${css_url(url)}` : css_url(url);
  }
}

// The small square of a game, in the sidebar: its logo or cover, else its initial on its colours.
export function game_tile(game: Game, cls = "tile"): Html {
  const art = game_art(game, ["logo", "cover"]);
  if (art) return html`<span class="${cls}" ${art_attributes(art)}></span>`;
  const style = `background:${theme_color(game, "panel", "#222")};color:${theme_color(game, "accent", "#ccc")}`;
  return html`<span class="${cls}" style="${style}">${Array.from(game.name ?? "")[0] ?? ""}</span>`;
}
