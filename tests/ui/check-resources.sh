#!/usr/bin/env bash
# Checks that MiravelToken.exe is a self-contained Windows GUI program carrying its resources:
# dialogs 100 and 102, the strings, icon group 128 with its 13 images, version block, manifest.
# Usage: check-resources.sh EXE PE32|PE32+
set -euo pipefail
exe=$1 format=$2
fail() { echo "check-resources: $exe: $*" >&2; exit 1; }

file -b "$exe" | grep -q "^$format executable (GUI)" || fail "not a $format GUI executable: $(file -b "$exe")"
dlls=$(objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
for dll in $dlls; do
  case $dll in
    kernel32.dll | user32.dll | comctl32.dll | gdi32.dll | msvcrt.dll | advapi32.dll) ;;
    *) fail "needs $dll beside it (imports: $dlls)" ;;
  esac
done

resources=$(wrestool -l "$exe")
has() { grep -q -- "$1" <<<"$resources" || fail "lacks $2"; }
has '--type=5 --name=100 --language=2052' 'the About dialog (100)'
has '--type=5 --name=102 --language=2052' 'the main dialog (102)'
has '--type=6 --name=7 --language=2052' 'the string table block of string 101'
has '--type=14 --name=128 --language=2052' 'icon group 128'
has '--type=16 --name=1 --language=2052' 'the version block'
has '--type=24 --name=1 ' 'the manifest'
icons=$(grep -c -- '--type=3 ' <<<"$resources")
[ "$icons" -eq 13 ] || fail "has $icons icon images, not 13"

strings=$(wrestool -x --raw --type=16 "$exe" | iconv -f UTF-16LE -t UTF-8 | tr -d '\0')
for text in MiravelToken.exe 'MiravelToken计算器' 1.0.0.1; do
  grep -q "$text" <<<"$strings" || fail "version block lacks $text"
done
manifest=$(wrestool -x --raw --type=24 "$exe")
for text in 'level="asInvoker"' 'uiAccess="false"' '>true</dpiAware>'; do
  grep -q "$text" <<<"$manifest" || fail "manifest lacks $text"
done
echo "check-resources: $exe: ok"
