#!/usr/bin/env bash
# make-build and install round trip: a fresh install, an update by patch, a check that repairs a
# damaged file, and a clear failure with a wrong key.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"

mkdir -p v1/bin v1/data
head -c 3000000 /dev/urandom > v1/data/big.bin
printf '#!/bin/sh\necho hi\n' > v1/bin/run && chmod 755 v1/bin/run
echo "only in the first build" > v1/old.txt
cp -a v1 v2 && rm v2/old.txt && echo "new" > v2/new.txt
printf 'CHANGED!' | dd of=v2/data/big.bin bs=1 seek=1500000 conv=notrunc status=none

pub="$("$tool" keygen key.pem)"
sum1="$("$tool" make-build v1 b1 demo key.pem out 2>/dev/null)"
[ "$sum1" = "$(openssl dgst -sha256 -r out/manifests/b1.json | cut -d' ' -f1)" ] ||
  { echo "printed hash is not the manifest's"; exit 1; }
"$tool" make-build v2 b2 demo key.pem out --previous v1 b1 >/dev/null 2>&1
ls out/patches/*.zst >/dev/null || { echo "no patch made"; exit 1; }

"$tool" install out/manifests/b1.json "$pub" demo game | tail -1 | grep -q '^installed b1:' ||
  { echo "fresh install"; exit 1; }
diff -r --exclude=.launcher v1 game || { echo "fresh install differs"; exit 1; }
[ -x game/bin/run ] || { echo "runnable file lost its bits"; exit 1; }

report="$("$tool" install out/manifests/b2.json "$pub" demo game | tail -1)"
diff -r --exclude=.launcher v2 game || { echo "update differs"; exit 1; }
downloaded="$(echo "$report" | sed -E 's/.* ([0-9]+) bytes downloaded.*/\1/')"
[ "$downloaded" -lt 100000 ] || { echo "update downloaded $downloaded bytes: $report"; exit 1; }

printf 'X' | dd of=game/data/big.bin bs=1 seek=10 conv=notrunc status=none
touch -r v2/data/big.bin game/data/big.bin
"$tool" install out/manifests/b2.json "$pub" demo game --verify --limit 100000000 | tail -1 |
  grep -q '1 files changed' || { echo "check did not repair"; exit 1; }
diff -r --exclude=.launcher v2 game || { echo "repair differs"; exit 1; }

other="$("$tool" keygen other.pem)"
if "$tool" install out/manifests/b2.json "$other" demo game 2>err.txt; then
  echo "a manifest under another key was installed"; exit 1
fi
grep -q "signature" err.txt || { echo "no clear error: $(cat err.txt)"; exit 1; }
echo ok
