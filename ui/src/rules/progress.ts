// The one-line progress text and the percentage of an install's progress record.

import { format_size } from "../format";
import type { Progress } from "../types";

const kPhaseLabels: Record<string, string> = {
  checking: "Checking your files",
  indexing: "Finding parts you already have",
  patching: "Patching",
  downloading: "Downloading",
  assembling: "Putting the files together",
  finishing: "Finishing",
};

export function phase_label(phase: string | null | undefined): string {
  return (phase && kPhaseLabels[phase]) || "Getting ready";
}

export function fresh_progress(): Progress {
  return {
    phase: "checking",
    build: "",
    done_bytes: 0,
    total_bytes: 0,
    downloaded_bytes: 0,
    bytes_per_second: 0,
    files_done: 0,
    files_total: 0,
    message: null,
  };
}

const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function progress_line(p: Progress, paused: boolean): string {
  const done = num(p.done_bytes);
  const total = num(p.total_bytes);
  const rate = num(p.bytes_per_second);
  const downloading = p.phase === "downloading";
  const parts = [p.message || phase_label(p.phase)];
  if (paused) parts.push("paused");
  if (p.phase === "checking" && num(p.files_total) > 0) {
    parts.push(`${num(p.files_done)} of ${num(p.files_total)} files`);
  }
  if (total > 0) parts.push(`${format_size(done)} of ${format_size(total)}`);
  if (downloading && rate > 0) parts.push(`${format_size(rate)}/s`);
  if (downloading && rate > 0 && done < total) {
    const seconds = Math.ceil((total - done) / rate);
    parts.push(`${Math.max(1, Math.ceil(seconds / 60))} min left`);
  }
  return parts.filter((part) => part !== "").join(" · ");
}

// Done over total in per cent, at most 100; 0 while the total is unknown.
export function progress_percent(p: Progress): number {
  const total = num(p.total_bytes);
  if (total <= 0) return 0;
  return Math.min(100, (num(p.done_bytes) / total) * 100);
}

export function bar_width(percent: number): string {
  return `${percent.toFixed(1)}%`;
}
