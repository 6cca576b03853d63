#!/usr/bin/env bash
# The format check itself: it refuses a misformatted source and accepts the
# same source once clang-format has formatted it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-format.XXXXXX")"
trap 'rm -rf "$work"' EXIT
printf 'static int  twice( int x ){return x*2;}\n' > "$work/misformatted.c"
if "$ROOT/scripts/check-format.sh" "$work/misformatted.c" 2>/dev/null; then
  echo "check-format accepted a misformatted file" >&2
  exit 1
fi
clang-format --style=file:"$ROOT/.clang-format" -i "$work/misformatted.c"
"$ROOT/scripts/check-format.sh" "$work/misformatted.c"
