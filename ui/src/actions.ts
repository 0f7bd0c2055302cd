// Calling the launcher and running the page's button actions.

import { invoke } from "./bridge";
import { changed_now, state } from "./state";
import { show_error } from "./toast";

// Every command call of the page; a refusal fails with an Error carrying the launcher's sentence.
export function call_command<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

// A failed action shows its message as an error toast; the state stays as the action left it.
export function bind_button(id: string, action: () => unknown): void {
  const element = document.getElementById(id);
  if (!element) return;
  element.onclick = () => {
    Promise.resolve().then(action).catch(show_error);
  };
}

// One guarded action at a time; the page is drawn again however it ends.
export async function run_guarded_action(action: () => unknown): Promise<void> {
  if (state.action_busy) return;
  state.action_busy = true;
  try {
    await action();
  } finally {
    state.action_busy = false;
    changed_now();
  }
}

// Links in rendered notes open in the desktop's browser instead of navigating the page.
export function bind_external_links(root: ParentNode = document): void {
  for (const link of root.querySelectorAll<HTMLAnchorElement>("a.ext")) {
    link.onclick = (event) => {
      event.preventDefault();
      call_command("open_url", { url: link.getAttribute("href") ?? "" }).catch(show_error);
    };
  }
}
