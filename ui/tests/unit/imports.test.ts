import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// The page's data flows one way: events and replies change the state, the state asks the render
// to draw, the render draws the pages. These tests read the import graph of ui/src from the source
// text and hold it to that direction.

const kSrc = resolve(dirname(fileURLToPath(import.meta.url)), "../../src");

type Graph = Map<string, string[]>;

// `import ... from`, `export ... from`, a bare `import "x"` and `import("x")`; type-only imports
// count too, since they tie the files together for the next reader all the same.
const kImportPatterns = [
  /^\s*(?:import|export)\s[\w*{}\s,$]*?from\s*["']([^"']+)["']/gm,
  /^\s*import\s*["']([^"']+)["']/gm,
  /\bimport\(\s*["']([^"']+)["']\s*\)/g,
];

function source_files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return source_files(path);
    return entry.name.endsWith(".ts") && !entry.name.endsWith(".d.ts") ? [path] : [];
  });
}

// Files by their path under ui/src ("pages/frame.ts"), each with the page files it imports.
function read_graph(): Graph {
  const graph: Graph = new Map();
  for (const file of source_files(kSrc)) {
    const text = readFileSync(file, "utf8");
    const targets = new Set<string>();
    for (const pattern of kImportPatterns) {
      for (const match of text.matchAll(pattern)) {
        const spec = match[1];
        if (!spec.startsWith(".")) continue;
        const target = resolve(dirname(file), spec);
        // Stylesheets and other assets are no modules of the page.
        if (/\.\w+$/.test(spec) && !spec.endsWith(".ts")) continue;
        targets.add(relative(kSrc, target.endsWith(".ts") ? target : `${target}.ts`));
      }
    }
    graph.set(relative(kSrc, file), [...targets].sort());
  }
  return graph;
}

// Every loop of imports, each as the files along it with the first one again at its end.
function find_cycles(graph: Graph): string[][] {
  const cycles: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") cycles.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, "done");
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return cycles;
}

// How high a file stands: it may import only files that stand as high or lower.
function rank(file: string): number {
  if (file === "main.ts") return 5;
  if (file === "render.ts") return 4;
  if (file.startsWith("pages/")) return 3;
  if (file.startsWith("flows/")) return 2;
  if (file.startsWith("rules/")) return 1;
  return 0;
}

function imports_of(graph: Graph): [string, string][] {
  return [...graph].flatMap(([from, targets]) => targets.map((to): [string, string] => [from, to]));
}

describe("the cycle finder", () => {
  it.each([
    { name: "a chain", graph: { a: ["b"], b: ["c"], c: [] }, cycles: [] },
    { name: "a loop of three", graph: { a: ["b"], b: ["c"], c: ["a"] }, cycles: [["a", "b", "c", "a"]] },
    { name: "a file that imports itself", graph: { a: ["a"] }, cycles: [["a", "a"]] },
    { name: "a diamond", graph: { a: ["b", "c"], b: ["d"], c: ["d"], d: [] }, cycles: [] },
    { name: "a loop below a chain", graph: { a: ["b"], b: ["c"], c: ["b"] }, cycles: [["b", "c", "b"]] },
  ])("finds the loops of $name", ({ graph, cycles }) => {
    expect(find_cycles(new Map(Object.entries(graph)))).toEqual(cycles);
  });
});

describe("the page's import graph", () => {
  const graph = read_graph();

  it("is read from the sources", () => {
    expect(graph.get("main.ts")).toContain("render.ts");
    expect(graph.get("render.ts")).toContain("pages/frame.ts");
    // A multi-line import and a type-only one.
    expect(graph.get("state.ts")).toContain("types.ts");
    for (const targets of graph.values()) for (const to of targets) expect(graph.has(to), to).toBe(true);
  });

  it("has no loop", () => {
    expect(find_cycles(graph)).toEqual([]);
  });

  it("lets no module below the render import it", () => {
    const importers = imports_of(graph)
      .filter(([, to]) => to === "render.ts")
      .map(([from]) => from);
    expect(importers).toEqual(["main.ts"]);
  });

  it("runs every import down: pages over flows over rules over the shared ground", () => {
    const upward = imports_of(graph).filter(([from, to]) => rank(to) > rank(from));
    expect(upward).toEqual([]);
  });

  it("leaves the pages to the render: no page imports the frame or another page", () => {
    const pages = (graph.get("render.ts") ?? []).filter((to) => to.startsWith("pages/"));
    expect(pages).toContain("pages/frame.ts");
    const reached = imports_of(graph).filter(([from, to]) => pages.includes(to) && from !== "render.ts");
    expect(reached).toEqual([]);
  });
});
