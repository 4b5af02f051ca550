#!/usr/bin/env bash
# The Python package as a Python developer installs it: pip builds it from this checkout into a
# new virtual environment of Debian's python3, with nothing fetched, and the package's tests run
# there against what pip installed.
# Usage: pip_install.sh SOURCE_DIR TOKEN_VECTORS_JSON
set -euo pipefail
source=$(realpath "$1") vectors=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "pip_install: $*" >&2; exit 1; }

# Debian's pytest comes from the system's packages; the package itself from the venv alone.
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install --quiet --no-build-isolation --no-index "$source/python" ||
  fail "pip install --no-build-isolation ./python failed"
where=$(cd "$scratch" && "$scratch/venv/bin/python" -c 'import miraveltoken; print(miraveltoken.__file__)')
[[ "$where" == "$scratch/venv/"* ]] || fail "miraveltoken imports from $where, not from the venv"
version=$("$scratch/venv/bin/pip" show miraveltoken | awk '$1 == "Version:" {print $2}')
cd "$scratch"
MIRAVEL_TOKEN_VECTORS=$vectors PYTHONDONTWRITEBYTECODE=1 \
  "$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider "$source/tests/python"
"$scratch/venv/bin/pip" uninstall --quiet --yes miraveltoken || fail "pip uninstall failed"
echo "pip_install: miraveltoken $version installed with pip into a venv, tested there and uninstalled"
