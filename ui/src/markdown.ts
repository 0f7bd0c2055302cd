// The small markdown subset of build and launcher-update notes. Block structure is read from the
// raw lines; inline rules run on the escaped text, so nothing from the notes becomes markup
// except the elements made here.

import { escape_html, Html } from "./html";

// Set-aside code and links are marked by NUL-delimited indexes; NULs in the notes themselves are
// replaced first, so a marker cannot be forged from input.
const kMark = "\u0000";

function inline(line: string): string {
  const aside: string[] = [];
  const set_aside = (markup: string) => `${kMark}${aside.push(markup) - 1}${kMark}`;
  let text = escape_html(line.replaceAll(kMark, "\uFFFD"));
  text = text.replace(/`([^`]+)`/g, (_, code: string) => set_aside(`<code>${code}</code>`));
  text = text.replace(/\[([^\]]*)\]\((https?:[^\s)\u0000]*)\)/g, (_, label: string, url: string) =>
    set_aside(`<a class="ext" href="${url}">${label}</a>`),
  );
  text = text.replace(
    /(^|[\s(])(https:\/\/(?:(?!&lt;)[^\s)\u0000])+)/g,
    (_, lead: string, url: string) => lead + set_aside(`<a class="ext" href="${url}">${url}</a>`),
  );
  text = text.replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>");
  text = text.replace(/(^|[^*])\*(?![\s*])([^*]+?)\*(?!\*)/g, "$1<em>$2</em>");
  // Put back innermost last: a link label may hold set-aside code.
  while (/\u0000\d+\u0000/.test(text)) {
    text = text.replace(/\u0000(\d+)\u0000/g, (_, i: string) => aside[Number(i)]);
  }
  return text;
}

export function render_markdown(source: string): Html {
  const out: string[] = [];
  let list: "ul" | "ol" | null = null;
  const close_list = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  for (const full of source.replaceAll("\r", "").split("\n")) {
    const line = full.replace(/\s+$/, "");
    const bullet = /^\s*[-*]\s+(.*)$/.exec(line);
    const numbered = bullet ? null : /^\s*\d+\.\s+(.*)$/.exec(line);
    if (!/^\s*-{3,}\s*$/.test(line) && (bullet || numbered)) {
      const kind = bullet ? "ul" : "ol";
      if (list !== kind) {
        close_list();
        out.push(`<${kind}>`);
        list = kind;
      }
      out.push(`<li>${inline((bullet ?? numbered)![1])}</li>`);
      continue;
    }
    close_list();
    let m: RegExpExecArray | null;
    if (/^\s*-{3,}\s*$/.test(line)) out.push("<hr>");
    else if ((m = /^> ?(.*)$/.exec(line))) out.push(`<blockquote>${inline(m[1])}</blockquote>`);
    else if ((m = /^#{1,6} (.*)$/.exec(line))) out.push(`<h3>${inline(m[1].trim())}</h3>`);
    else if (line.trim() !== "") out.push(`<p>${inline(line.trim())}</p>`);
  }
  close_list();
  return new Html(out.join(""));
}
