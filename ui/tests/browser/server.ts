// Serves the built page from dist/ on 127.0.0.1 with the same content-security policy header that
// the launcher sends, so a policy violation shows here first.

import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { read_policy } from "../../policy";

const kDist = fileURLToPath(new URL("../../dist/", import.meta.url));
const kTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export async function serve_dist(): Promise<{ url: string; close: () => Promise<void> }> {
  const policy = read_policy();
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = normalize(join(kDist, path === "/" ? "index.html" : path));
    if (!file.startsWith(kDist) || file.endsWith(sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": kTypes[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": policy,
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Security-Policy": policy }).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no port");
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
