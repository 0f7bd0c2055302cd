import { describe, expect, it } from "vitest";
import {
  format_build_name,
  format_date,
  format_last_played,
  format_size,
  soft_breaks,
} from "../../src/format";

const utc_date = (y: number, m: number, d: number) =>
  new Date(Date.UTC(y, m - 1, d)).toLocaleDateString(undefined, {
    day: "numeric",
    month: "short",
    year: "numeric",
    timeZone: "UTC",
  });

describe("format_size", () => {
  it.each([
    [0, "1 KB"],
    [400, "1 KB"],
    [1500, "2 KB"],
    [999_999, "1000 KB"],
    [1_000_000, "1 MB"],
    [2_400_000, "2 MB"],
    [999_999_999, "1000 MB"],
    [1_000_000_000, "1.00 GB"],
    [1_500_000_000, "1.50 GB"],
  ])("%d bytes read as %s", (bytes, text) => expect(format_size(bytes)).toBe(text));
});

describe("format_last_played", () => {
  const now = Date.UTC(2026, 0, 31, 12);
  const ago = (hours: number) => now / 1000 - hours * 3600;
  it.each([
    [ago(-5), "Just now"],
    [ago(0.5), "Just now"],
    [ago(1), "Today"],
    [ago(23), "Today"],
    [ago(36), "Yesterday"],
    [ago(48), "2 days ago"],
    [ago(13 * 24), "13 days ago"],
  ])("%d reads as %s", (seconds, text) => expect(format_last_played(seconds, now)).toBe(text));

  it("shows the date from 14 days on", () => {
    const then = ago(14 * 24);
    expect(format_last_played(then, now)).toBe(format_date(then * 1000));
  });
});

describe("format_date", () => {
  it("reads a date that does not parse as nothing", () => {
    expect(format_date("not a date")).toBe("");
    expect(format_date("2025-03-17T00:00:00Z")).not.toBe("");
  });
});

describe("format_build_name", () => {
  it.each([
    ["main-20250317b-hotfix", `build of ${utc_date(2025, 3, 17)} (b)`],
    ["20250317", `build of ${utc_date(2025, 3, 17)}`],
    ["release-20240229", `build of ${utc_date(2024, 2, 29)}`],
    ["nightly-20251231-rc", `build of ${utc_date(2025, 12, 31)}`],
  ])("%s reads as a build date", (name, text) => expect(format_build_name(name)).toBe(text));

  it.each([
    "1.4.2",
    "main-20251317",
    "main-20250132",
    "main-20250229",
    "main-20250400",
    "main-20250317-Hotfix",
    "main-20250317bc",
    "",
  ])("%s stays unchanged", (name) => expect(format_build_name(name)).toBe(name));
});

describe("soft_breaks", () => {
  it.each([
    ["/home/ana/Games", "/<wbr>home/<wbr>ana/<wbr>Games"],
    ["C:\\Games", "C:\\<wbr>Games"],
    ["ana@mail.example", "ana<wbr>@mail.example"],
    ["a@b@c", "a<wbr>@b@c"],
    ["<b>/x", "&lt;b&gt;/<wbr>x"],
  ])("%s", (text, markup) => expect(soft_breaks(text).text).toBe(markup));
});
