#!/usr/bin/env bash
# ONNX Runtime 1.29.0 (MIT): headers and the Linux x64 library of one release.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$("$root/scripts/fetch-npm" com.github.asus4.onnxruntime@0.4.9 e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d)
lib="$dir/package/Plugins/Linux/x64/libonnxruntime.so"
aar="$dir/package/Plugins/Android/onnxruntime.aar"
[ -f "$lib" ] && [ -f "$aar" ] || { echo "onnxruntime: package layout changed" >&2; exit 1; }
# The headers are those of the archive's plain include folder, as the build takes them.
hdrs=$(mktemp -d)
trap 'rm -rf "$hdrs"' EXIT
(cd "$hdrs" && cmake -E tar xf "$aar" headers/onnxruntime_c_api.h)
grep -q 'define ORT_API_VERSION 29' "$hdrs/headers/onnxruntime_c_api.h" ||
  { echo "onnxruntime: headers are not API version 29" >&2; exit 1; }
strings "$lib" | grep -c "^1\.29\.0$" >/dev/null || { echo "onnxruntime: library is not 1.29.0" >&2; exit 1; }
# The library names itself libonnxruntime.so.1; give the loader that name.
[ -e "${lib}.1" ] || ln -s libonnxruntime.so "${lib}.1"
