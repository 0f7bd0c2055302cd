#!/usr/bin/env bash
# Waits up to SECONDS (30) for a visible window whose name matches PATTERN and prints its id.
# xdotool's own --sync dies on a window that another client destroys while it walks the tree
# (BadWindow), which a busy machine makes likely; a search that fails is made again instead.
#
#   find-window.sh PATTERN [SECONDS]
pattern=$1
seconds=${2:-30}
for _ in $(seq 1 $((seconds * 4))); do
  id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -1)
  [ -n "$id" ] && { echo "$id"; exit 0; }
  sleep 0.25
done
exit 1
