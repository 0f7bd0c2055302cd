// Controller and keyboard navigation: spatial focus moves, the game controller's buttons polled
// once per animation frame while a controller is connected, and the page's keys.

import { state } from "../state";
import type { Page } from "../types";

// What the keys and the controller ask of the page: start-up hands in how each is done.
export interface NavigationSetup {
  go_to: (page: Page) => void;
  on_connection: (connected: boolean) => void;
  primary: () => void;
  search: () => void;
}

// The first page is where "back" goes.
const kPageCycle: Page[] = ["home", "settings"];
const kDeadZone = 0.6;
const kFirstRepeatMs = 320;
const kRepeatMs = 140;
const kMinAlong = 4;
const kAcrossWeight = 2.5;

const kFocusable =
  'button:not([disabled]), select:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Buttons of the standard mapping.
const Button = {
  A: 0,
  B: 1,
  LeftShoulder: 4,
  RightShoulder: 5,
  Menu: 9,
  Up: 12,
  Down: 13,
  Left: 14,
  Right: 15,
};

let setup: NavigationSetup | null = null;
let connected = false;
let polling = false;
let previous = new Set<number>();
let next_move_at = 0;

export function pad_connected(): boolean {
  return connected;
}

function focusable(): HTMLElement[] {
  const root: ParentNode = document.querySelector("dialog[open]") ?? document;
  return [...root.querySelectorAll<HTMLElement>(kFocusable)].filter(
    (e) => e.offsetParent !== null || e.getClientRects().length > 0,
  );
}

export function focus_with_ring(element: HTMLElement): void {
  for (const marked of document.querySelectorAll(".pad-focus")) marked.classList.remove("pad-focus");
  element.focus();
  element.classList.add("pad-focus");
  element.scrollIntoView({ block: "nearest", inline: "nearest" });
}

function centre(element: Element): { x: number; y: number } {
  const box = element.getBoundingClientRect();
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
}

export function move_focus(dx: number, dy: number): void {
  const set = focusable();
  if (!set.length) return;
  const from = set.find((e) => e === document.activeElement);
  if (!from) {
    focus_with_ring(set[0]);
    return;
  }
  const here = centre(from);
  let best: HTMLElement | null = null;
  let best_score = Infinity;
  for (const element of set) {
    if (element === from) continue;
    const there = centre(element);
    const ox = there.x - here.x;
    const oy = there.y - here.y;
    const along = dx !== 0 ? ox * dx : oy * dy;
    const across = dx !== 0 ? Math.abs(oy) : Math.abs(ox);
    if (along <= kMinAlong) continue;
    const score = along + kAcrossWeight * across;
    if (score < best_score) {
      best_score = score;
      best = element;
    }
  }
  if (best) focus_with_ring(best);
}

function send_cancel(dialog: Element): void {
  dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
}

function go_back(): void {
  if (state.current_page !== kPageCycle[0]) setup?.go_to(kPageCycle[0]);
}

function choose(): void {
  const focused = document.activeElement;
  if (focused instanceof HTMLSelectElement) {
    if (!focused.options.length) return;
    focused.selectedIndex = (focused.selectedIndex + 1) % focused.options.length;
    focused.dispatchEvent(new Event("change", { bubbles: true }));
  } else if (focused instanceof HTMLElement && focused !== document.body) {
    focused.click();
  }
}

function switch_page(right: boolean): void {
  const at = kPageCycle.indexOf(state.current_page);
  if (at < 0) {
    setup?.go_to(kPageCycle[0]);
    return;
  }
  const step = right ? 1 : kPageCycle.length - 1;
  setup?.go_to(kPageCycle[(at + step) % kPageCycle.length]);
}

function pads(): Gamepad[] {
  return [...(navigator.getGamepads?.() ?? [])].filter((p): p is Gamepad => !!p && p.connected);
}

function pad_in_use(): Gamepad | undefined {
  const all = pads();
  return all.find((p) => p.mapping === "standard") ?? all[0];
}

function poll(time: number): void {
  const pad = pad_in_use();
  if (!pad) {
    // Nothing to read: the loop sleeps until the next controller connects.
    polling = false;
    previous = new Set();
    next_move_at = 0;
    return;
  }
  const pressed = new Set<number>();
  pad.buttons.forEach((b, i) => b.pressed && pressed.add(i));
  const axis = (i: number) => pad.axes[i] ?? 0;
  const up = pressed.has(Button.Up) || axis(1) < -kDeadZone;
  const down = pressed.has(Button.Down) || axis(1) > kDeadZone;
  const left = pressed.has(Button.Left) || axis(0) < -kDeadZone;
  const right = pressed.has(Button.Right) || axis(0) > kDeadZone;
  if (up || down || left || right) {
    if (time >= next_move_at) {
      const dx = left ? -1 : right ? 1 : 0;
      move_focus(dx, dx !== 0 ? 0 : up ? -1 : down ? 1 : 0);
      next_move_at = time + (previous.size > 0 ? kRepeatMs : kFirstRepeatMs);
    }
  } else {
    next_move_at = 0;
  }
  const went_down = (b: number) => pressed.has(b) && !previous.has(b);
  if (went_down(Button.A)) choose();
  if (went_down(Button.B)) {
    const dialog = document.querySelector("dialog[open]");
    if (dialog) send_cancel(dialog);
    else go_back();
  }
  if (went_down(Button.RightShoulder)) switch_page(true);
  else if (went_down(Button.LeftShoulder)) switch_page(false);
  if (went_down(Button.Menu)) setup?.primary();
  previous = pressed;
  requestAnimationFrame(poll);
}

function start_polling(): void {
  if (polling) return;
  polling = true;
  requestAnimationFrame(poll);
}

function in_field(element: Element | null): boolean {
  if (element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) return true;
  return element instanceof HTMLInputElement && !["checkbox", "radio", "button"].includes(element.type);
}

function in_text_entry(element: Element | null): boolean {
  return (
    element instanceof HTMLInputElement ||
    element instanceof HTMLSelectElement ||
    element instanceof HTMLTextAreaElement
  );
}

const kArrows: Record<string, [number, number]> = {
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
};

function on_key(event: KeyboardEvent): void {
  if (event.key === "Escape") {
    const dialog = document.querySelector("dialog[open]");
    if (dialog) send_cancel(dialog);
    else go_back();
    return;
  }
  const command = event.ctrlKey || event.metaKey;
  if ((event.key === "f" || event.key === "F") && command && !event.altKey) {
    event.preventDefault();
    setup?.search();
    return;
  }
  if (event.key === "/" && !command && !event.altKey && !in_text_entry(document.activeElement)) {
    event.preventDefault();
    setup?.search();
    return;
  }
  const arrow = kArrows[event.key];
  if (arrow && connected && !in_field(document.activeElement)) {
    event.preventDefault();
    move_focus(arrow[0], arrow[1]);
  }
}

// Set up once at start-up; the listeners stay for the page's life.
export function start_navigation(navigation: NavigationSetup): void {
  setup = navigation;
  window.addEventListener("gamepadconnected", () => {
    connected = true;
    navigation.on_connection(true);
    start_polling();
  });
  window.addEventListener("gamepaddisconnected", () => {
    connected = pads().length > 0;
    navigation.on_connection(connected);
  });
  window.addEventListener("keydown", on_key);
  window.addEventListener("mousedown", () => {
    for (const marked of document.querySelectorAll(".pad-focus")) marked.classList.remove("pad-focus");
  });
  if (pads().length) start_polling();
}
