import { describe, expect, it } from "vitest";
import { render_markdown } from "../../src/markdown";

const md = (text: string) => render_markdown(text).text;

// Every element and attribute the renderer may make; anything else came from the input.
function assert_only_own_markup(markup: string): void {
  const box = document.createElement("div");
  box.innerHTML = markup;
  const allowed = new Set(["P", "UL", "OL", "LI", "HR", "BLOCKQUOTE", "H3", "CODE", "A", "STRONG", "EM"]);
  for (const element of box.querySelectorAll("*")) {
    expect(allowed.has(element.tagName), element.outerHTML).toBe(true);
    for (const attr of element.getAttributeNames()) {
      expect(["class", "href"], element.outerHTML).toContain(attr);
    }
    if (element.tagName === "A") expect(element.getAttribute("href")).toMatch(/^https?:/);
  }
}

describe("render_markdown blocks", () => {
  it.each([
    ["one\ntwo", "<p>one</p><p>two</p>"],
    ["- a\n* b\n1. c\n2. d\ntext", "<ul><li>a</li><li>b</li></ul><ol><li>c</li><li>d</li></ol><p>text</p>"],
    ["- a\n\n- b", "<ul><li>a</li></ul><ul><li>b</li></ul>"],
    ["  - indented", "<ul><li>indented</li></ul>"],
    ["-not a list", "<p>-not a list</p>"],
    ["---", "<hr>"],
    ["  -----  ", "<hr>"],
    ["> quoted\n>also", "<blockquote>quoted</blockquote><blockquote>also</blockquote>"],
    ["# One\n###### Six\n####### Seven", "<h3>One</h3><h3>Six</h3><p>####### Seven</p>"],
    ["#nospace", "<p>#nospace</p>"],
    ["a\r\n\r\n\r\nb   ", "<p>a</p><p>b</p>"],
    ["- open at the end", "<ul><li>open at the end</li></ul>"],
  ])("%j", (text, markup) => expect(md(text)).toBe(markup));
});

describe("render_markdown inline", () => {
  it.each([
    ["`a*b*c`", "<p><code>a*b*c</code></p>"],
    ["**bold `a*b*c` text**", "<p><strong>bold <code>a*b*c</code> text</strong></p>"],
    ["*it* and **bo**", "<p><em>it</em> and <strong>bo</strong></p>"],
    ["a * b * c", "<p>a * b * c</p>"],
    ["*a* *b*", "<p><em>a</em> <em>b</em></p>"],
    ["**a** and *b*", "<p><strong>a</strong> and <em>b</em></p>"],
    ["[site](https://x.example/a_*b*_)", '<p><a class="ext" href="https://x.example/a_*b*_">site</a></p>'],
    ["[old](http://x.example)", '<p><a class="ext" href="http://x.example">old</a></p>'],
    ["see http://x.example", "<p>see http://x.example</p>"],
    [
      "see https://x.example/p?q=1&r=2 now",
      '<p>see <a class="ext" href="https://x.example/p?q=1&amp;r=2">https://x.example/p?q=1&amp;r=2</a> now</p>',
    ],
    ["(https://x.example)", '<p>(<a class="ext" href="https://x.example">https://x.example</a>)</p>'],
    ["xhttps://x.example", "<p>xhttps://x.example</p>"],
    ["[`code`](https://x.example)", '<p><a class="ext" href="https://x.example"><code>code</code></a></p>'],
  ])("%j", (text, markup) => expect(md(text)).toBe(markup));

  it.each([
    ["[click](javascript:alert(1))"],
    ["[click](JavaScript:alert(1))"],
    ["[x](data:text/html,<script>alert(1)</script>)"],
  ])("does not link %j", (text) => {
    const out = md(text);
    expect(out).not.toContain("<a");
    assert_only_own_markup(out);
  });
});

describe("render_markdown safety", () => {
  const payloads = [
    '<img src=x onerror="alert(1)">',
    "<script>alert(1)</script>",
    '"><svg onload=alert(1)>',
    "' onmouseover='alert(1)",
    '<a href="javascript:alert(1)">x</a>',
  ];
  const constructs = [
    (p: string) => p,
    (p: string) => `- ${p}`,
    (p: string) => `1. ${p}`,
    (p: string) => `> ${p}`,
    (p: string) => `## ${p}`,
    (p: string) => `\`${p}\``,
    (p: string) => `**${p}**`,
    (p: string) => `*${p}*`,
    (p: string) => `[${p}](https://x.example)`,
    (p: string) => `[x](https://x.example/${p})`,
    (p: string) => `https://x.example/${p}`,
  ];
  it.each(payloads)("keeps %j out of every construct", (payload) => {
    for (const make of constructs) assert_only_own_markup(md(make(payload)));
  });

  it("cannot be made to put back a set-aside piece where the input names one", () => {
    const out = md("`<i>secret</i>` then \u00000\u0000 and \u00001\u0000");
    expect(out.match(/<code>/g)).toHaveLength(1);
    assert_only_own_markup(out);
  });
});
