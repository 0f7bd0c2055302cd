import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { https_origin, read_policy } from "./policy";

// The web-font service's stylesheet host comes from the page's policy, so the native reply header,
// the page's preconnect and its font links can never disagree.
const kFontCssOrigin = https_origin(read_policy(), "style-src");

function preconnect_fonts(): Plugin {
  return {
    name: "kvr-preconnect-fonts",
    transformIndexHtml: () => [
      { tag: "link", attrs: { rel: "preconnect", href: kFontCssOrigin }, injectTo: "head" },
    ],
  };
}

// The page is served by the launcher from its own URI scheme: relative asset paths, one module
// script and one stylesheet, nothing inlined that the content-security policy would refuse.
export default defineConfig({
  base: "./",
  plugins: [preconnect_fonts()],
  define: { __KVR_FONT_CSS_ORIGIN__: JSON.stringify(kFontCssOrigin) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "happy-dom",
    environmentOptions: { happyDOM: { settings: { disableCSSFileLoading: true } } },
    include: ["tests/unit/**/*.test.ts"],
  },
});
