// Short notices in the lower right corner, each on its own timer. They sit above the download dock,
// whatever its height, so they never cover its buttons.

import { error_text } from "./state";

export const kToastMs = 4000;
export const kErrorToastMs = 8000;

// Shows a toast; the answer takes it away early, for a notice that a later one replaces.
export function show_toast(text: string, error = false): () => void {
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
  const timer = setTimeout(() => toast.remove(), error ? kErrorToastMs : kToastMs);
  return () => {
    clearTimeout(timer);
    toast.remove();
  };
}

// A failed action's message, as an error toast.
export function show_error(err: unknown): void {
  show_toast(error_text(err), true);
}

// The element that toasts keep above (the dock), or none: its height lifts them, as it changes.
const followed = new ResizeObserver(() => lift_toasts());
let below: HTMLElement | null = null;

function lift_toasts(): void {
  const height = below?.isConnected ? below.getBoundingClientRect().height : 0;
  document.documentElement.style.setProperty("--toast-lift", `${Math.ceil(height)}px`);
}

export function keep_toasts_above(element: HTMLElement | null): void {
  if (element === below) return;
  followed.disconnect();
  below = element;
  if (element) followed.observe(element);
  lift_toasts();
}
