// The download speed limit as the Settings page shows and takes it: whole megabytes per second of
// 1,000,000 bytes, 0 for no limit.

export const kBytesPerMegabyte = 1_000_000;
// Far above any link, and low enough that the launcher takes the value in bytes, so the field
// never shows a limit the launcher refused.
export const kMaxMegabytesPerSecond = 1_000_000;

// What the field shows for the View's limit in bytes per second.
export function limit_field_value(bandwidth_limit: unknown): number {
  const bytes = typeof bandwidth_limit === "number" && bandwidth_limit > 0 ? bandwidth_limit : 0;
  return Math.round(bytes / kBytesPerMegabyte);
}

// The limit in bytes per second for what was typed: not a number or below 0 is no limit.
export function limit_from_field(text: string): number {
  const value = Number(text);
  if (!Number.isFinite(value) && value !== Infinity) return 0;
  const whole = Math.min(kMaxMegabytesPerSecond, Math.max(0, Math.floor(value)));
  return whole * kBytesPerMegabyte;
}

export function limit_toast(bytes_per_second: number): string {
  if (bytes_per_second <= 0) return "No download speed limit.";
  return `Downloads limited to ${Math.floor(bytes_per_second / kBytesPerMegabyte)} MB/s.`;
}
