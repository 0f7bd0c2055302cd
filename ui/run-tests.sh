#!/usr/bin/env bash
# Builds the page and runs its tests: unit tables in happy-dom, then the built page in Debian's
# chromium (from PATH) behind a scripted bridge. Screenshots land in ui/test-results/.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error
npm run build
npx vitest run
npx vitest run --config vitest.browser.config.ts
