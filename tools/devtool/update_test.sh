#!/usr/bin/env bash
# update-keygen prints the two-line key text of the key it wrote; sign-update writes a signature
# that OpenSSL itself verifies over the package and over the statement, and prints the feed.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

text="$("$tool" update-keygen "$dir/update.pem")"
[ "${#text}" = 152 ] || { echo "key text is ${#text} characters, not 152"; exit 1; }
printf '%s' "$text" | base64 -d > "$dir/key.txt"
[ "$(wc -c < "$dir/key.txt")" = 114 ] || { echo "key text is not 114 bytes"; exit 1; }
[ "$(awk '{ print length($0) }' "$dir/key.txt" | tr '\n' ' ')" = "56 56 " ] ||
  { echo "key text is not two lines of 56"; exit 1; }
openssl pkey -in "$dir/update.pem" -pubout -out "$dir/pub.pem"
want="$(openssl pkey -in "$dir/update.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
got="$(sed -n 2p "$dir/key.txt" | base64 -d | tail -c 32 | base64 -w0)"
[ "$got" = "$want" ] || { echo "key record holds $got, key is $want"; exit 1; }
if "$tool" update-keygen "$dir/update.pem" 2>/dev/null; then echo "replaced a key"; exit 1; fi

head -c 200000 /dev/urandom > "$dir/KVR-Launcher.AppImage"
for form in "" --prehashed; do
  "$tool" sign-update "$dir/update.pem" "$dir/KVR-Launcher.AppImage" 1.3.0 \
    https://media.example/kvr-launcher/linux/KVR-Launcher.AppImage --notes "New" $form \
    > "$dir/feed.json"
  sig="$dir/KVR-Launcher.AppImage.sig"
  sed -n 2p "$sig" | base64 -d | tail -c 64 > "$dir/sig.bin"
  if [ -n "$form" ]; then
    openssl dgst -blake2b512 -binary -out "$dir/signed" "$dir/KVR-Launcher.AppImage"
  else
    cp "$dir/KVR-Launcher.AppImage" "$dir/signed"
  fi
  openssl pkeyutl -verify -pubin -inkey "$dir/pub.pem" -rawin -in "$dir/signed" \
    -sigfile "$dir/sig.bin" > /dev/null || { echo "package signature $form fails"; exit 1; }
  statement="$(sed -n 3p "$sig")"
  [ "$statement" = "statement: version=1.3.0 file=KVR-Launcher.AppImage" ] ||
    { echo "statement is $statement"; exit 1; }
  { cat "$dir/sig.bin"; printf '%s' "${statement#statement: }"; } > "$dir/statement"
  sed -n 4p "$sig" | base64 -d > "$dir/statement.sig"
  openssl pkeyutl -verify -pubin -inkey "$dir/pub.pem" -rawin -in "$dir/statement" \
    -sigfile "$dir/statement.sig" > /dev/null || { echo "statement signature fails"; exit 1; }
  grep -q '"version": "1.3.0"' "$dir/feed.json" || { echo "feed lacks the version"; exit 1; }
  grep -q '"size": 200000' "$dir/feed.json" || { echo "feed lacks the size"; exit 1; }
done

# The signed file name is the address's: a package offered under another name is refused.
if "$tool" sign-update "$dir/update.pem" "$dir/KVR-Launcher.AppImage" 1.3.0 \
  https://media.example/Other.AppImage > /dev/null 2>&1; then
  echo "signed under another file name"; exit 1
fi
echo ok
