// Reads the page's content-security policy, the one source of the web-font service's hosts.

import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const kPolicyPath = fileURLToPath(new URL("./content-security-policy.txt", import.meta.url));

export function read_policy(): string {
  return readFileSync(kPolicyPath, "utf8").trim();
}

// The one https origin that a directive of the policy names.
export function https_origin(policy: string, directive: string): string {
  const entry = policy
    .split(";")
    .map((d) => d.trim().split(/\s+/))
    .find((words) => words[0] === directive);
  const origins = (entry ?? []).filter((w) => /^https:\/\/[^/]+$/.test(w));
  if (origins.length !== 1) throw new Error(`${directive} of the page's policy must name one https origin`);
  return origins[0];
}
