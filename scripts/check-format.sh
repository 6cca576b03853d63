#!/usr/bin/env bash
# Fails when a C or C++ source of ours does not follow .clang-format.
#   scripts/check-format.sh            every tracked source of ours
#   scripts/check-format.sh FILE ...   only these
# The files are checked in parallel, one clang-format process per core, each
# over a batch of files; only a batch that fails is checked again file by file
# to name the files at fault.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp' ':!:fuzz/corpus/*')
fi
((${#files[@]})) || exit 0
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cores="$(nproc)"
per_batch=$(((${#files[@]} + cores - 1) / cores))

# Prints the files of its arguments that clang-format does not accept.
check_batch() {
  local style="--style=file:$ROOT/.clang-format" f
  clang-format "$style" --dry-run -Werror "$@" >/dev/null 2>&1 && return 0
  for f in "$@"; do
    clang-format "$style" --dry-run -Werror "$f" >/dev/null 2>&1 || printf '%s\0' "$f"
  done
}
export -f check_batch
export ROOT

mapfile -d '' -t failed < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n "$per_batch" -P "$cores" bash -c 'check_batch "$@"' check_batch)
# The workers' own failure (not a misformatted file) must not pass for success.
if ! wait "$!"; then
  echo "check-format: clang-format could not be run over the files" >&2
  exit 1
fi

if ((${#failed[@]})); then
  # In the order the files were given, whatever batch finished first.
  declare -A is_bad=()
  for f in "${failed[@]}"; do is_bad["$f"]=1; done
  echo "check-format: these files do not follow .clang-format (run clang-format -i on them):" >&2
  for f in "${files[@]}"; do
    if [ -n "${is_bad["$f"]:-}" ]; then
      printf '  %s\n' "$f" >&2
      unset 'is_bad[$f]'
    fi
  done
  exit 1
fi
