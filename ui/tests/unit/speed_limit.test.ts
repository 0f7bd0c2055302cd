import { describe, expect, it } from "vitest";
import { limit_field_value, limit_from_field, limit_toast } from "../../src/rules/speed_limit";

describe("speed limit field", () => {
  it.each([
    ["2.5", 2_000_000, "Downloads limited to 2 MB/s."],
    ["10", 10_000_000, "Downloads limited to 10 MB/s."],
    ["0", 0, "No download speed limit."],
    ["", 0, "No download speed limit."],
    ["-3", 0, "No download speed limit."],
    ["abc", 0, "No download speed limit."],
    ["0.9", 0, "No download speed limit."],
    ["1e30", 1_000_000_000_000, "Downloads limited to 1000000 MB/s."],
    ["Infinity", 1_000_000_000_000, "Downloads limited to 1000000 MB/s."],
  ])("%j saves %d bytes per second and says %j", (typed, bytes, toast) => {
    expect(limit_from_field(typed)).toBe(bytes);
    expect(limit_toast(limit_from_field(typed))).toBe(toast);
  });

  it("shows the saved limit in whole megabytes, and a clamped one as it was saved", () => {
    expect(limit_field_value(2_600_000)).toBe(3);
    expect(limit_field_value(0)).toBe(0);
    expect(limit_field_value(undefined)).toBe(0);
    expect(limit_field_value(limit_from_field("99999999999"))).toBe(1_000_000);
  });
});
