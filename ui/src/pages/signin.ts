// The sign-in screen that the sign-in gate draws while the player is signed out and not usably
// offline.

import { bind_button, call_command } from "../actions";
import { html } from "../html";
import { reload_all } from "../flows/reload";
import { brand, show_bare_screen } from "../screens";
import { changed_now, error_text, has_installed_game, state } from "../state";
import type { View } from "../types";

// Only the latest sign-in may change the screen: a cancelled one answers after its successor began.
let sign_in_round = 0;

export function render_sign_in_screen(): void {
  const branding = state.product?.branding ?? {};
  const installed = has_installed_game(state.current_view);
  const heading = installed ? branding.welcome : (branding.welcomeNew ?? branding.welcome);
  const pending = state.sign_in_pending;
  show_bare_screen(html`${brand()}
    <h1>${heading}</h1>
    <p class="muted">
      ${
        pending
          ? "Your browser opened. Approve the launcher there, then come back here."
          : `${branding.tagline ?? ""} Sign in once with your account; your browser opens to sign in.`
      }
    </p>
    <div class="play-row center-row">
      ${
        pending
          ? html`<button type="button" class="btn" id="cancel-signin">Cancel</button>
            <button type="button" class="btn link" id="signin-again">Open the browser again</button>`
          : html`<button type="button" class="btn primary big" id="signin">Sign in</button>`
      }
    </div>
    <p class="small">New here? <button type="button" class="btn link" id="signup">Make a free account</button></p>
    ${
      installed
        ? html`<p class="small"><button type="button" class="btn link" id="offline">Play offline</button></p>`
        : ""
    }
    <p class="small" id="signin-msg" role="alert"></p>`);
  bind_button("signin", sign_in);
  bind_button("cancel-signin", () => call_command("cancel_sign_in"));
  bind_button("signin-again", open_browser_again);
  bind_button("signup", () => call_command("open_site", { link: "signup" }));
  bind_button("offline", play_offline);
  if (!pending) document.getElementById("signin")?.focus();
}

async function sign_in(): Promise<void> {
  const round = ++sign_in_round;
  state.sign_in_pending = true;
  changed_now();
  document.getElementById("cancel-signin")?.focus();
  let view: View;
  try {
    view = await call_command<View>("sign_in");
  } catch (err) {
    if (round !== sign_in_round) return;
    state.sign_in_pending = false;
    changed_now();
    const message = error_text(err);
    const line = document.getElementById("signin-msg");
    if (line && !/cancelled/i.test(message)) {
      const span = document.createElement("span");
      span.className = "err";
      span.textContent = message;
      line.replaceChildren(span);
    }
    document.getElementById("signin")?.focus();
    return;
  }
  if (round !== sign_in_round) return;
  state.current_view = view;
  state.sign_in_pending = false;
  await reload_all(true);
}

async function open_browser_again(): Promise<void> {
  await call_command("cancel_sign_in");
  await new Promise((resolve) => setTimeout(resolve, 150));
  await sign_in();
}

function play_offline(): void {
  if (!state.current_view) return;
  state.current_view = { ...state.current_view, offline: true };
  changed_now();
}
