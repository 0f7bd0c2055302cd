#!/usr/bin/env bash
# keygen writes a private key OpenSSL reads, of mode 0600, prints its public key, and never
# writes over an existing file.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

pub="$("$tool" keygen "$dir/key.pem")"
[ "$(stat -c %a "$dir/key.pem")" = 600 ] || { echo "key file mode is not 0600"; exit 1; }
want="$(openssl pkey -in "$dir/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
[ "$pub" = "$want" ] || { echo "printed $pub, key holds $want"; exit 1; }
[ "${#pub}" = 44 ] || { echo "public key text is not 44 characters"; exit 1; }

before="$(cat "$dir/key.pem")"
if "$tool" keygen "$dir/key.pem" 2>/dev/null; then echo "replaced an existing key"; exit 1; fi
[ "$(cat "$dir/key.pem")" = "$before" ] || { echo "existing key changed"; exit 1; }

# chunk agrees with an independent hash of each printed range.
head -c 3000000 /dev/urandom > "$dir/data"
total=0
while read -r offset length hash; do
  [ "$offset" = "$total" ] || { echo "chunk at $offset, expected $total"; exit 1; }
  got="$(dd if="$dir/data" iflag=skip_bytes,count_bytes skip="$offset" count="$length" \
    status=none | openssl dgst -sha256 -r | cut -d' ' -f1)"
  [ "$got" = "$hash" ] || { echo "hash of chunk at $offset differs"; exit 1; }
  total=$((total + length))
done < <("$tool" chunk "$dir/data")
[ "$total" = 3000000 ] || { echo "chunks cover $total bytes"; exit 1; }
echo ok
