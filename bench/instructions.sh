#!/bin/bash
# Instructions executed per perturbation step (BLA or single) on the seahorse
# view, per number type, counted by callgrind: the difference between a
# one-core block of 32x32 and one of 16x16 pixels, so that the reference
# orbit, the tables and the start-up cancel out. Needs valgrind.
# usage: bench/instructions.sh [build directory]
set -euo pipefail
build=${1:-build}
bench="$build/bench_render"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# instructions and steps of one run: "<instructions> <steps>"
count() {
  local type=$1 block=$2 line ir
  line=$(valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$bench" --one-core --block "$block" \
           --repeat 1 --no-ref 512 32 "seahorse:$type" 2>"$out/err" | grep '^seahorse')
  ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/err")
  # the BLA and single steps per pixel are the 7th and 8th fields from the end
  echo "$line" | awk -v ir="$ir" -v px=$((block * block)) '{ print ir, ($(NF-6) + $(NF-5)) * px }'
}

printf '%-12s %14s %10s\n' type "instr/step" "x double"
declare -A per
for type in float double "long double" floatexp softfloat; do
  read -r i1 s1 < <(count "$type" 16)
  read -r i2 s2 < <(count "$type" 32)
  per[$type]=$(awk -v a="$i1" -v b="$i2" -v s="$s1" -v t="$s2" 'BEGIN { printf "%.1f", (b - a) / (t - s) }')
done
for type in float double "long double" floatexp softfloat; do
  printf '%-12s %14s %10s\n' "$type" "${per[$type]}" \
    "$(awk -v a="${per[$type]}" -v d="${per[double]}" 'BEGIN { printf "%.2f", a / d }')"
done
