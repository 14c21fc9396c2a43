#!/usr/bin/env bash
# Installs vexil into a virtual environment and runs the demo (arguments go to `vexil demo`).
# The package is rebuilt only when the source tree changed since the last install into that environment:
# a hash of the sources is kept beside the environment's interpreter.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="${VEXIL_VENV:-$root/.venv}"
stamp="$venv/vexil-source.sha256"

source_hash() {
  (cd "$root" && find src python CMakeLists.txt pyproject.toml -type f ! -name '*.pyc' ! -path '*/__pycache__/*' \
     -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
current="$(source_hash)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$current" ] || ! "$venv/bin/python" -c "import vexil.cli" 2>/dev/null; then
  "$venv/bin/python" -m pip install --quiet --upgrade pip
  "$venv/bin/python" -m pip install --quiet "$root[scipy]"
  echo "$current" > "$stamp"
fi
"$venv/bin/python" -m vexil demo "$@"
