#!/usr/bin/env bash
# Fails when a C or C++ source of ours does not follow .clang-format.
#   scripts/check-format.sh            every tracked source of ours
#   scripts/check-format.sh FILE ...   only these
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp' ':!:fuzz/corpus/*')
fi
bad=()
for f in "${files[@]}"; do
  clang-format --style=file:"$ROOT/.clang-format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  echo "check-format: these files do not follow .clang-format (run clang-format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
