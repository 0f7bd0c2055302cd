// The full-window screens (sign-in, launcher update, start-up failure) share one frame: the mount
// element as a plain block holding a centred column over the faint studio watermark.

import { html, raw, set_html, type Html } from "./html";
import { state } from "./state";
import { apply_theme } from "./theme";

export function app_root(): HTMLElement {
  return document.getElementById("app")!;
}

export function brand(): Html {
  return html`<div class="brand">${raw(state.mark)}<span>${state.product?.name}</span></div>`;
}

export function show_bare_screen(content: Html): void {
  apply_theme(null);
  const root = app_root();
  root.className = "bare";
  set_html(
    root,
    html`<main class="center">
      <div class="hero studio" aria-hidden="true"><div class="watermark">${raw(state.mark)}</div></div>
      <div class="signin">${content}</div>
    </main>`,
  );
}

export function show_startup_error(message: string): void {
  const root = app_root();
  root.className = "bare";
  set_html(
    root,
    html`<main class="center">
      <div class="signin"><h1>The launcher couldn't start</h1><p class="err">${message}</p></div>
    </main>`,
  );
}
