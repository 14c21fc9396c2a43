#!/usr/bin/env bash
# The static checks, in order: ruff's lint and ruff's formatting of python/, scripts/ and tests/, then
# clang-format over the C++ sources. Every step runs; each failing one prints one line at the end, and the
# script exits with status 1 when any failed. The tools are those on PATH (scripts/test.sh installs the
# pinned versions from the `test` extra).
#
#   VEXIL_SKIP_CXX_FORMAT=1 bash scripts/check.sh    # leaves out the C++ formatting step
set -uo pipefail
cd "$(dirname "$0")/.."
shopt -s globstar nullglob

failed=()
run() {
  local name="$1"
  shift
  echo "== $name"
  "$@" || failed+=("$name")
}

run "ruff check" ruff check python scripts tests
run "ruff format --check" ruff format --check python scripts tests
if [[ "${VEXIL_SKIP_CXX_FORMAT:-}" == 1 ]]; then
  echo "== clang-format: skipped (VEXIL_SKIP_CXX_FORMAT=1)"
else
  cxx=(src/**/*.cpp src/**/*.hpp tests/core/*.cpp tests/core/*.hpp)
  run "clang-format" clang-format --dry-run --Werror "${cxx[@]}"
fi

for name in "${failed[@]}"; do
  echo "check.sh: $name found problems (see above)" >&2
done
[[ ${#failed[@]} -eq 0 ]]
