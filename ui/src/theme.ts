// Colours and typefaces from the product's branding, overlaid by the open game's theme, through
// the stylesheet's variables; faces not on the machine are asked of the web-font service.

import { state } from "./state";
import type { Colors, Fonts, Game } from "./types";

const kColorVariables: [string, string][] = [
  ["bg", "--bg"],
  ["panel", "--panel"],
  ["text", "--text"],
  ["accent", "--accent"],
  ["accentInk", "--accent-ink"],
  ["highlight", "--highlight"],
  ["parchment", "--parchment"],
  ["parchmentInk", "--parchment-ink"],
];

type FaceKey = "heading" | "body" | "hand";

const kFaces: { key: FaceKey; variable: string; fallback: string; axes: string }[] = [
  {
    key: "heading",
    variable: "--font-heading",
    fallback: "Georgia, serif",
    axes: ":opsz,wght@9..144,500;9..144,600",
  },
  {
    key: "body",
    variable: "--font-body",
    fallback: '"Segoe UI", system-ui, sans-serif',
    axes: ":wght@400;500;600",
  },
  { key: "hand", variable: "--font-hand", fallback: '"Segoe Print", cursive', axes: "" },
];

export const kFontCssOrigin: string = __KVR_FONT_CSS_ORIGIN__;

function as_map(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : {};
}

export function is_hex_color(value: unknown): value is string {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value);
}

export function valid_face(value: unknown): string | null {
  return typeof value === "string" && /^[A-Za-z0-9 ]{1,40}$/.test(value) ? value : null;
}

// The stylesheet address for the specs not yet asked for, or null when there are none; the specs
// it asks for are added to `loaded`.
export function font_request(
  faces: Partial<Record<FaceKey, string | null>>,
  loaded: Set<string>,
): string | null {
  const asked: string[] = [];
  const query: string[] = [];
  for (const { key, axes } of kFaces) {
    const face = faces[key];
    if (!face) continue;
    const spec = `family=${encodeURIComponent(face)}${axes}`;
    if (loaded.has(spec) || asked.includes(spec)) continue;
    asked.push(spec);
    query.push(
      key === "heading" && face !== "Fraunces" ? spec.replace(/:opsz,wght@.*$/, ":wght@500;600") : spec,
    );
  }
  if (query.length === 0) return null;
  for (const spec of asked) loaded.add(spec);
  return `${kFontCssOrigin}/css2?${query.join("&")}&display=swap`;
}

export function apply_theme(game?: Game | null): void {
  const branding = state.product?.branding;
  const colors: Colors = { ...as_map(branding?.colors), ...as_map(game?.theme?.colors) };
  const fonts: Fonts = { ...as_map(branding?.fonts), ...as_map(game?.theme?.fonts) };
  const root = document.documentElement.style;
  for (const [key, variable] of kColorVariables) {
    if (is_hex_color(colors[key])) root.setProperty(variable, colors[key]);
  }
  const faces: Partial<Record<FaceKey, string | null>> = {};
  for (const { key, variable, fallback } of kFaces) {
    const face = valid_face(fonts[key]);
    faces[key] = face;
    root.setProperty(variable, face ? `"${face}", ${fallback}` : fallback);
  }
  const href = font_request(faces, state.loaded_font_specs);
  if (href) {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = href;
    document.head.append(link);
  }
}
