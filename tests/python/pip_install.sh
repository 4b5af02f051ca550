#!/usr/bin/env bash
# The Python package as a Python developer installs it: the documented lines as they are, with
# another python3 first on the PATH (as pyenv puts one), so that pip builds it from this checkout
# into a new virtual environment of Debian's python3, with nothing fetched; the package's tests
# run there against what pip installed.
# Usage: pip_install.sh SOURCE_DIR TOKEN_VECTORS_JSON
set -euo pipefail
source=$(realpath "$1") vectors=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "pip_install: $*" >&2; exit 1; }

# The documentation's block, from the folder it names, which is the checkout's; pip's --no-index
# keeps it from fetching anything.
block=$(awk '/^    bash scripts\/setup.sh native$/ {on = 1} on && /^$/ {exit} on {print substr($0, 5)}' \
  "$source/docs/packages.md")
grep -q "pip install" <<<"$block" || fail "docs/packages.md has no pip install block"
mkdir -p "$scratch/work" "$scratch/other-python"
ln -s "$source/scripts" "$scratch/work/scripts"
ln -s "$source/python" "$scratch/work/python"
printf '#!/bin/sh\necho "not the python3 the build is for" >&2\nexit 1\n' >"$scratch/other-python/python3"
chmod +x "$scratch/other-python/python3"
(cd "$scratch/work" && PATH=$scratch/other-python:$PATH PIP_NO_INDEX=1 PIP_QUIET=1 \
  bash -euo pipefail -c "$block") || fail "the documented pip install lines failed"
venv=$scratch/work/venv
where=$(cd "$scratch" && "$venv/bin/python" -c 'import miraveltoken; print(miraveltoken.__file__)')
[[ "$where" == "$venv/"* ]] || fail "miraveltoken imports from $where, not from the venv"
version=$("$venv/bin/pip" show miraveltoken | awk '$1 == "Version:" {print $2}')
cd "$scratch"
MIRAVEL_TOKEN_VECTORS=$vectors PYTHONDONTWRITEBYTECODE=1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$source/tests/python"
"$venv/bin/pip" uninstall --quiet --yes miraveltoken || fail "pip uninstall failed"
echo "pip_install: miraveltoken $version installed with pip into a venv, tested there and uninstalled"
