#!/usr/bin/env bash
# The layer check itself, on a small tree of its own: it refuses a lower
# component that includes a header of a higher one or of the test support,
# and accepts the includes that run downward and those of tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-layers.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/QELStl/include/qelstd" "$work/QELStl/src" "$work/QELStl/tests" \
  "$work/Tolvane/include/Tolvane" "$work/Tolvane/src" "$work/testing/include/tolvane_testing"
touch "$work/QELStl/include/qelstd/Low.h" "$work/Tolvane/include/Tolvane/High.h" \
  "$work/testing/include/tolvane_testing/Rig.h"
printf '#include "qelstd/Low.h"\n#include <openssl/evp.h>\n' > "$work/Tolvane/src/High.cpp"
printf '#include "Tolvane/High.h"\n#include "tolvane_testing/Rig.h"\n' > "$work/QELStl/tests/LowTest.cpp"
printf '#include "qelstd/Low.h"\n' > "$work/QELStl/src/Low.cpp"
"$ROOT/scripts/check-layers.sh" "$work" >/dev/null

for upward in '#include "Tolvane/High.h"' '#  include <tolvane_testing/Rig.h>'; do
  printf '%s\n' "$upward" >> "$work/QELStl/src/Low.cpp"
  if out="$("$ROOT/scripts/check-layers.sh" "$work" 2>&1)"; then
    echo "check-layers accepted: $upward" >&2
    exit 1
  fi
  grep -q '^QELStl/src/Low.cpp:2: ' <<<"$out" || { echo "check-layers did not name the line: $out" >&2; exit 1; }
  printf '#include "qelstd/Low.h"\n' > "$work/QELStl/src/Low.cpp"
done
echo "check-layers selftest ok"
