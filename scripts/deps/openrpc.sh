#!/usr/bin/env bash
# The OpenRPC meta-schema and the JSON Schema meta-schema it refers to,
# fetched into the dependency cache; the docs tests validate docs/openrpc.json
# against them (tests/docs/openrpc_schemas.py names the same two versions).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
while read -r pkg sum; do
  [ -n "$pkg" ] || continue
  dir=$("$root/scripts/fetch-npm" "$pkg" "$sum")
  [ -f "$dir/package/index.js" ] || { echo "openrpc: $pkg has no index.js" >&2; exit 1; }
done <<'LIST'
@open-rpc/meta-schema@1.14.9 207f52b9b956dd8eb29911c7c04235ee0c6463b7ca40130fc0bfed6efad58890
@json-schema-tools/meta-schema@1.8.0 f3181be9a3aee846115f2e0a256721860eb386bfab8aca36cb00f5a9a609d167
LIST
