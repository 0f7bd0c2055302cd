import { beforeEach, describe, expect, it } from "vitest";
import { state } from "../../src/state";
import { apply_theme, font_request, kFontCssOrigin } from "../../src/theme";
import type { Game } from "../../src/types";

const root = () => document.documentElement.style;
const game = (colors: Record<string, unknown>, fonts: Record<string, unknown> = {}): Game => ({
  id: "g",
  name: "G",
  theme: { colors, fonts },
});
const font_links = () =>
  [...document.head.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')].map((l) => l.href);

beforeEach(() => {
  document.documentElement.removeAttribute("style");
  document.head.replaceChildren();
  state.loaded_font_specs.clear();
  state.product = {
    name: "P",
    launcherName: "P L",
    studio: "S",
    branding: { colors: { bg: "#101010" }, fonts: {} },
  };
});

describe("apply_theme colours", () => {
  it("sets a game's #rrggbb colours over the branding's and ignores other values", () => {
    apply_theme(game({ accent: "#ABCDEF", bg: "#202020", text: "red" }));
    expect(root().getPropertyValue("--accent")).toBe("#ABCDEF");
    expect(root().getPropertyValue("--bg")).toBe("#202020");
    expect(root().getPropertyValue("--text")).toBe("");
  });

  it.each(["red", "#abc", "#abcdefg", "#abcdef; color: red", "url(x)", 123, null])(
    "keeps the previous accent when a game's accent is %j, also back in the library",
    (bad) => {
      apply_theme(game({ accent: "#ABCDEF" }));
      apply_theme(game({ accent: bad }));
      expect(root().getPropertyValue("--accent")).toBe("#ABCDEF");
      apply_theme(null);
      expect(root().getPropertyValue("--accent")).toBe("#ABCDEF");
    },
  );

  it("maps every colour key to its variable", () => {
    apply_theme(
      game({
        accentInk: "#000001",
        parchmentInk: "#000002",
        highlight: "#000003",
        panel: "#000004",
        parchment: "#000005",
      }),
    );
    expect(root().getPropertyValue("--accent-ink")).toBe("#000001");
    expect(root().getPropertyValue("--parchment-ink")).toBe("#000002");
    expect(root().getPropertyValue("--highlight")).toBe("#000003");
    expect(root().getPropertyValue("--panel")).toBe("#000004");
    expect(root().getPropertyValue("--parchment")).toBe("#000005");
  });
});

describe("apply_theme faces", () => {
  it.each([
    ["Fraunces", '"Fraunces", Georgia, serif'],
    ["Open Sans 2", '"Open Sans 2", Georgia, serif'],
    ["Bad-Face", "Georgia, serif"],
    ["A".repeat(41), "Georgia, serif"],
    ['x", evil', "Georgia, serif"],
    ["", "Georgia, serif"],
  ])("heading face %j sets %s", (face, value) => {
    apply_theme(game({}, { heading: face }));
    expect(root().getPropertyValue("--font-heading")).toBe(value);
  });

  it("always sets the body and hand variables, with only the fallbacks when no face is valid", () => {
    apply_theme(game({}, { body: "Inter", hand: 7 }));
    expect(root().getPropertyValue("--font-body")).toBe('"Inter", "Segoe UI", system-ui, sans-serif');
    expect(root().getPropertyValue("--font-hand")).toBe('"Segoe Print", cursive');
  });

  it("asks the font service once per face, heading first, with one link", () => {
    apply_theme(game({}, { hand: "Kalam", body: "Inter", heading: "Fraunces" }));
    expect(font_links()).toEqual([
      `${kFontCssOrigin}/css2?family=Fraunces:opsz,wght@9..144,500;9..144,600&family=Inter:wght@400;500;600&family=Kalam&display=swap`,
    ]);
    apply_theme(game({}, { hand: "Kalam", body: "Inter", heading: "Fraunces" }));
    expect(font_links()).toHaveLength(1);
  });

  it("drops the optical-size axis for heading faces other than Fraunces", () => {
    apply_theme(game({}, { heading: "Open Sans" }));
    expect(font_links()).toEqual([`${kFontCssOrigin}/css2?family=Open%20Sans:wght@500;600&display=swap`]);
    expect(state.loaded_font_specs.has("family=Open%20Sans:opsz,wght@9..144,500;9..144,600")).toBe(true);
  });

  it("asks only for the faces not yet asked for", () => {
    const loaded = new Set<string>();
    expect(font_request({ body: "Inter" }, loaded)).toContain("family=Inter");
    expect(font_request({ body: "Inter", hand: "Kalam" }, loaded)).toBe(
      `${kFontCssOrigin}/css2?family=Kalam&display=swap`,
    );
    expect(font_request({ body: "Inter", hand: "Kalam" }, loaded)).toBeNull();
  });

  it("takes the font host from the page's policy", () => {
    expect(kFontCssOrigin).toMatch(/^https:\/\/[^/]+$/);
  });
});
