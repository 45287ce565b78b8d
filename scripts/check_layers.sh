#!/usr/bin/env bash
# The layering rule of the source tree: every include of a project header
# points down this order, or stays in its own folder.
#
#   base <- log <- config | control | clients | nightly <- service <- host
#
# The fleet console (console), a program of its own, stands above them all.
#
# The four folders of the middle row are siblings: none of them includes
# another.  Only src/ is checked; tests, benchmarks and fuzzers may include
# any layer.  Usage: check_layers.sh [ROOT] (ROOT holds src/; default: this
# checkout).  Prints each include that breaks the rule; exits 1 if any does.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

declare -A rank=([base]=0 [log]=1 [config]=2 [control]=2 [clients]=2 [nightly]=2
  [service]=3 [host]=4 [console]=5)

fail=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  line="${rest%%:*}"
  [[ "${rest#*:}" =~ \"([^\"]+)\" ]] || continue
  target="${BASH_REMATCH[1]}"
  from="${file#src/}"
  from="${from%%/*}"
  to="${target%%/*}"
  [[ "$target" == */* ]] || continue
  [[ -v rank[$to] ]] || continue
  [[ "$from" == "$to" ]] && continue
  if [[ ! -v rank[$from] ]]; then
    echo "check_layers: $file is in a folder outside the layer order" >&2
    fail=1
  elif ((rank[$to] >= rank[$from])); then
    echo "check_layers: $file:$line includes $target: $to is not below $from" >&2
    fail=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' src \
  --include='*.h' --include='*.cpp' --include='*.c' || true)

((fail == 0)) && echo "check_layers: every include points down the layer order"
exit "$fail"
