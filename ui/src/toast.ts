// Short notices in the lower right corner, each on its own timer.

import { error_text } from "./state";

export const kToastMs = 4000;
export const kErrorToastMs = 8000;

export function show_toast(text: string, error = false): void {
  let box = document.querySelector<HTMLElement>(".toasts");
  if (!box) {
    box = document.createElement("div");
    box.className = "toasts";
    box.setAttribute("role", "status");
    box.setAttribute("aria-live", "polite");
    document.body.append(box);
  }
  const toast = document.createElement("div");
  toast.className = error ? "toast err" : "toast";
  toast.textContent = text;
  box.append(toast);
  setTimeout(() => toast.remove(), error ? kErrorToastMs : kToastMs);
}

// A failed action's message, as an error toast.
export function show_error(err: unknown): void {
  show_toast(error_text(err), true);
}
