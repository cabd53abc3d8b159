#!/usr/bin/env bash
# Builds the host of every installed header against an installed prefix,
# with the warnings a strict host turns into errors.
# Usage: examples/host-api/build.sh PREFIX OUT
set -euo pipefail
prefix=$1 out=$2
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# Unoptimised, so every function the host names is asked of the library.
c++ -std=c++20 -O0 -Wall -Wextra -Wshadow -pedantic -Werror "$(dirname "$0")/host.cpp" \
  $(pkg-config --cflags --libs korvel-engine) -pthread -Wl,-rpath,"$prefix/lib" -Wl,--no-undefined -o "$out"
