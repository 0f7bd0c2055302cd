import { describe, expect, it } from "vitest";
import { apply_art, art_attributes, css_url, game_art } from "../../src/art";
import type { Game } from "../../src/types";

describe("art addresses", () => {
  const game = (art: Record<string, unknown>): Game => ({ id: "g", name: "G", art });

  it.each([
    {
      art: { logo: "https://cdn.example/l.png", cover: "https://cdn.example/c.png" },
      out: "https://cdn.example/l.png",
    },
    {
      art: { logo: "http://cdn.example/l.png", cover: "https://cdn.example/c.png" },
      out: "https://cdn.example/c.png",
    },
    { art: { logo: "javascript:alert(1)", cover: "//cdn.example/c.png" }, out: null },
    { art: { logo: ["https://x"], cover: null }, out: null },
  ])("uses only https art: $out", ({ art, out }) => {
    expect(game_art(game(art), ["logo", "cover"])).toBe(out);
  });

  it.each([
    ["https://a.example/x.png", 'url("https://a.example/x.png")'],
    ["https://a.example/x.png')", 'url("https://a.example/x.png%27%29")'],
    ['https://a.example/"),url("https://b', 'url("https://a.example/%22%29,url%28%22https://b")'],
    ["https://a.example/a b\\\nc", 'url("https://a.example/a%20b%5C%0Ac")'],
  ])("encodes %j so it cannot end the url()", (url, out) => {
    expect(css_url(url)).toBe(out);
  });

  it("sets the art through the style property with its overlay, and skips addresses that are not https", () => {
    const box = document.createElement("div");
    box.innerHTML = `<span id="a"${art_attributes("https://a.example/x.png", "shelf").text}></span><span id="b" data-art="http://a.example/x.png"></span>`;
    apply_art(box);
    const a = box.querySelector<HTMLElement>("#a")!.style.backgroundImage;
    expect(a.startsWith("linear-gradient(180deg")).toBe(true);
    expect(a).toContain("https://a.example/x.png");
    expect(box.querySelector<HTMLElement>("#b")!.style.backgroundImage).toBe("");
  });
});
