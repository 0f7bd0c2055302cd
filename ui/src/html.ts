// The one way page text becomes markup: every interpolation of `html` is escaped unless it is an
// `Html` value, which only the page's own templates, `raw()` (the product mark) and the notes
// renderer make.

export class Html {
  constructor(readonly text: string) {}
  toString(): string {
    return this.text;
  }
}

const kEntities: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

// A missing value counts as the empty text.
export function escape_html(value: unknown): string {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (c) => kEntities[c]);
}

export function raw(text: string): Html {
  return new Html(text);
}

function piece(value: unknown): string {
  if (value instanceof Html) return value.text;
  if (Array.isArray(value)) return value.map(piece).join("");
  if (value === false) return "";
  return escape_html(value);
}

export function html(strings: TemplateStringsArray, ...values: unknown[]): Html {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
  return new Html(out);
}

export function set_html(element: Element, content: Html): void {
  element.innerHTML = content.text;
}
