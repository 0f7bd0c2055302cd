// Shared formatting of sizes, dates, play times, build names and paths.

import { escape_html, Html } from "./html";

// A field of the View that should be a text (a folder's path): itself, else the empty text.
export function text_or_empty(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export const kThisComputer = "this computer";
export const kNotOnLinux = "Not on Linux yet";

// Decimal units; anything under a megabyte reads in whole kilobytes, at least 1.
export function format_size(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(2)} GB`;
  if (bytes >= 1_000_000) return `${(bytes / 1_000_000).toFixed(0)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}

// A date that does not parse reads as nothing rather than "Invalid Date".
export function format_date(date: Date | string | number): string {
  const d = date instanceof Date ? date : new Date(date);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function format_last_played(unix_seconds: number, now_ms: number = Date.now()): string {
  const age = Math.max(0, now_ms / 1000 - unix_seconds);
  if (age < 3600) return "Just now";
  if (age < 86_400) return "Today";
  const days = Math.floor(age / 86_400);
  if (days === 1) return "Yesterday";
  if (days < 14) return `${days} days ago`;
  return format_date(unix_seconds * 1000);
}

const kDatedBuild = /(\d{4})(\d{2})(\d{2})([a-z])?(?:-[a-z]+)?$/;

// "main-20250317b-hotfix" reads as the date it was built; a date that cannot exist (month 13,
// day 32) is no date, and the name stays as it is.
export function format_build_name(name: string): string {
  const m = kDatedBuild.exec(name);
  if (!m) return name;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) {
    return name;
  }
  const shown = date.toLocaleDateString(undefined, {
    day: "numeric",
    month: "short",
    year: "numeric",
    timeZone: "UTC",
  });
  return `build of ${shown}${m[4] ? ` (${m[4]})` : ""}`;
}

// Line-break chances after every slash and backslash and before the first "@".
export function soft_breaks(text: string): Html {
  const escaped = escape_html(text).replace(/[/\\]/g, "$&<wbr>").replace("@", "<wbr>@");
  return new Html(escaped);
}
