#!/usr/bin/env bash
# Runs a Cortex-M4 program on QEMU's mps2-an386 board; its printf reaches stdout and its exit
# code becomes this script's through semihosting. Usage: run-on-board.sh PROGRAM.elf
set -euo pipefail
exec timeout 300 qemu-system-arm -M mps2-an386 -nographic -semihosting \
  -monitor none -serial none -kernel "$1"
