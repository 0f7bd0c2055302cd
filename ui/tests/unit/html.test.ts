import { describe, expect, it } from "vitest";
import { escape_html, html, raw } from "../../src/html";

describe("html template", () => {
  it.each([
    ["&", "&amp;"],
    ["<", "&lt;"],
    [">", "&gt;"],
    ['"', "&quot;"],
    ["'", "&#39;"],
    ['<img src=x onerror="a()">', "&lt;img src=x onerror=&quot;a()&quot;&gt;"],
    [null, ""],
    [undefined, ""],
    [false, ""],
    [0, "0"],
    [12.5, "12.5"],
  ])("escapes %j inside text and attributes", (value, expected) => {
    expect(html`<p title="${value}">${value}</p>`.text).toBe(`<p title="${expected}">${expected}</p>`);
  });

  it("lets nested templates, lists of them and raw() through, and escapes strings in lists", () => {
    const inner = html`<b>${"<i>"}</b>`;
    expect(html`<div>${inner}${[html`<i>1</i>`, "<2>"]}${raw("<svg></svg>")}</div>`.text).toBe(
      "<div><b>&lt;i&gt;</b><i>1</i>&lt;2&gt;<svg></svg></div>",
    );
  });

  it("does not let a string that looks like markup count as markup", () => {
    const forged = { text: "<script>", toString: () => "<script>" };
    expect(html`${forged}`.text).toBe("&lt;script&gt;");
    expect(escape_html(html`<b>`)).toBe("&lt;b&gt;");
  });
});
