#!/usr/bin/env bash
# Builds the YAML decoder fuzz target (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into $1, by default build-fuzz/yaml_fuzz.
#
# clang-14 cannot compile libstdc++'s <expected>, so compat/ supplies a small
# stand-in for this build only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz/yaml_fuzz}
mkdir -p "$(dirname "$out")"
flags=(-std=c++2b -isystem "$root/tests/fuzz/compat" -O1 -g
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" $(pkg-config --cflags yaml-0.1))
sources=("$root/tests/fuzz/yaml_fuzz.cpp" "$root"/src/platform/yaml/*.cpp
         "$root"/src/platform/errors/*.cpp "$root"/src/platform/strconv/*.cpp)
clang++-14 "${flags[@]}" "${sources[@]}" -o "$out" $(pkg-config --libs yaml-0.1) -lfmt
echo "$out"
