#!/usr/bin/env bash
# Checks that MiravelToken.exe is a self-contained Windows GUI program carrying its resources:
# in Simplified Chinese (2052) and in English (1033), dialogs 100 and 102, the strings and the
# version block, each language's texts in them; the engine's problems in Chinese, made from the
# translation lang/zh-CN.json; and icon group 128 with its 13 images and the manifest.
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
for language in 2052 1033; do
  has "--type=5 --name=100 --language=$language" "the About dialog (100) in $language"
  has "--type=5 --name=102 --language=$language" "the main dialog (102) in $language"
  has "--type=6 --name=7 --language=$language" "the string table block of string 101 in $language"
  has "--type=6 --name=15 --language=$language" "the string table block of refusals in $language"
  has "--type=16 --name=1 --language=$language" "the version block in $language"
done
has '--type=6 --name=126 --language=2052' 'the first block of the problems in Chinese'
has '--type=14 --name=128 --language=2052' 'icon group 128'
has '--type=24 --name=1 ' 'the manifest'
icons=$(grep -c -- '--type=3 ' <<<"$resources")
[ "$icons" -eq 13 ] || fail "has $icons icon images, not 13"

# Each language's own texts, in its dialog, its strings and its version block.
texts() { # TYPE NAME LANGUAGE
  wrestool -x --raw --type="$1" --name="$2" --language="$3" "$exe" | iconv -f UTF-16LE -t UTF-8 |
    tr -d '\0'
}
expect() { # TYPE NAME LANGUAGE TEXT...
  local found
  found=$(texts "$1" "$2" "$3")
  for text in "${@:4}"; do
    grep -qF -- "$text" <<<"$found" || fail "resource $1/$2 in $3 lacks \"$text\""
  done
}
expect 5 102 2052 'Miravel Token计算器V1.1' 产品ID 设备名称 有效日期 加密方式 计算 关闭
expect 5 102 1033 'MiravelToken Calculator V1.1' 'Product ID' 'Device name' 'Expiry date' Method \
  Compute Close
expect 5 100 2052 '关于 MiravelToken' 确定
expect 5 100 1033 'About MiravelToken' OK
expect 6 13 2052 MQTT密码
expect 6 14 2052 设备Key
expect 6 13 1033 'MQTT password'
expect 6 14 1033 'Device key'
expect 6 15 2052 '%1：' zh-CN
expect 6 15 1033 '%1: '
# String 2000 on, one a problem code in the engine's order: ok, unknown_type, …
expect 6 126 2052 '{subject}没有问题' '{subject}未知的类型：可用 {types}'
for language in 2052 1033; do
  expect 16 1 "$language" MiravelToken.exe 1.0.0.1
done
expect 16 1 2052 'MiravelToken计算器'
expect 16 1 1033 'MiravelToken Calculator'
manifest=$(wrestool -x --raw --type=24 "$exe")
for text in 'level="asInvoker"' 'uiAccess="false"' '>true</dpiAware>'; do
  grep -q "$text" <<<"$manifest" || fail "manifest lacks $text"
done
echo "check-resources: $exe: ok"
