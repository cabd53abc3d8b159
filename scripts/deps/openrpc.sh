#!/usr/bin/env bash
# The OpenRPC meta-schema and the JSON Schema meta-schema it refers to, and
# the tools a client team would use on docs/openrpc.json: the OpenRPC type
# generator with every package it needs, and the TypeScript compiler. All are
# fetched into the dependency cache, each tarball pinned by its SHA-256; the
# docs tests validate the document against the meta-schemas
# (tests/docs/openrpc_schemas.py names the same two versions) and build a
# typed client with the tools (tests/docs/typed_client.py reads this list).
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
# The tools, as npm resolved @open-rpc/typings 1.13.1, typescript 5.4.5 and
# @types/node 20.11.30: one version of each package, so they lie side by side
# in one node_modules. A package only another one needs may be named by it:
# "PARENT@VERSION=>VERSION" is the dependency that PARENT's package.json asks
# for at that version ("=>VERSION" alone, of the row before). What each row
# named is written to openrpc-tools.list in the cache, which the docs tests
# read.
deps=${KORVEL_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-deps}
named=$(mktemp)
trap 'rm -f "$named"' EXIT
parent=""
while read -r pkg sum; do
  [ -n "$pkg" ] || continue
  if [[ "$pkg" == *"=>"* ]]; then
    if [ -n "${pkg%%=>*}" ]; then parent=${pkg%%=>*}; fi
    version=${pkg##*=>}
    manifest=$(compgen -G "$deps/$(printf '%s' "$parent" | tr '/@' '__')/*/package.json" | head -n 1)
    name=$(python3 -c 'import json, sys
wanted = sys.argv[2]
found = [n for n, r in json.load(open(sys.argv[1])).get("dependencies", {}).items() if r.lstrip("^~=") == wanted]
print(found[0] if len(found) == 1 else "")' "$manifest" "$version")
    [ -n "$name" ] || { echo "openrpc: $parent needs no one package at $version" >&2; exit 1; }
    parent=$name@$version
    pkg=$parent
  fi
  dir=$("$root/scripts/fetch-npm" "$pkg" "$sum")
  # Most tarballs hold "package/"; @types ones name their folder after the package.
  compgen -G "$dir/*/package.json" >/dev/null || { echo "openrpc: $pkg has no package.json" >&2; exit 1; }
  echo "$pkg" >>"$named"
done <<'TOOLS'
@json-schema-tools/dereferencer@1.6.3 14602ba2ac2fd658ecbc93bee2e189e8bf44bc0532c5b638e46d0ba445b92e43
@json-schema-tools/meta-schema@1.8.0 f3181be9a3aee846115f2e0a256721860eb386bfab8aca36cb00f5a9a609d167
@json-schema-tools/reference-resolver@1.2.6 f91d101eb03b6f7dbb4a0a1d154e509285b601862e0377bd47535b2473abddb5
@json-schema-tools/referencer@1.1.3 12208c0c0cc90ea55b2625c6519fea8db0b955970e40b3140663810fa9befd35
@json-schema-tools/titleizer@1.0.9 1e7b27319e8e1eac0bd8bd1a6924ec45ae4b59838ec90c876788d3428e54f6c4
@json-schema-tools/transpiler@1.10.5 ba964418aa309f06ab198c115be00b8801a8e0da941fdd97cbdf905e2a30891f
@json-schema-tools/traverse@1.12.0 b8ddf3de32f2d8ff13c59687d005e7551e0575607d7c534d15680a214322b740
@open-rpc/schema-utils-js@2.2.1 63c2284c24a7876ccbc026bd2ac8313d7b015cd9a34bf94136a7d26f7d9b7065
@types/node@20.11.30 bf15011846c6d5fa9a860f9891c58d86a6a36a8a8815bba282aa10d7872e9216
@open-rpc/typings@1.13.1 ccb6d1f272f9d0bc5b27bb24744412d114b54a996bbd1dbe47e9a8ea8466792f
ajv@6.15.0 f52192ad895dee468f1d1d5bf8972f7114e2459ff126632a1963e7bd2a38ed0a
commander@6.2.1 e21f2f185d897142dc98b63adc031a9753f5943db4c1bc09dc476a33020db13a
detect-node@2.1.0 036005ee6856df7aefa101e7b58b684e3dce1f24875920c9bc8e4cca831a82e3
fast-deep-equal@3.1.3 b019a0980f27638dc3f85836b0e478f188e00d7a6e5852c0819fa86f56e47b8f
fast-json-stable-stringify@2.1.0 1e2df822c43e0a2b448e5df79bf8e6d3e085c86e30456cd383a2f96215fd1687
fast-safe-stringify@2.1.1 a7c9e08f2e56821eb1c1c023440dba6e8e1fb3b116670831939307e3c3b22409
fs-extra@10.1.0 50aa67852e866bb06b35c23f83fd07fc21b06c21ac96283956d0480922971fea
graceful-fs@4.2.12 4ce49e6df444e0e984000530452b68dae551d7f9aefe832dc6fbfbf583b0cc6a
is-url@1.2.4 405c35f4f482de299df33c8d0169f454f77e92be69cd8a6521c64977bf2398f9
isomorphic-fetch@3.0.0 f26f27e0e07ea786beb3b71b099d490c8a873b34fcf60f349b6e6b72461bc442
json-schema-traverse@0.4.1 f735add93641842e13096c8b3239f54e9b0b10e8ffd8a377400f4d61eabec065
jsonfile@6.2.1 6c1ae1dbfc6c518b10858d2e37c31d31e1fb39eaf32d77c10f1d84c573540d36
lodash.camelcase@4.3.0 5062d835a19e11cf61e255b6476f232e874238dc87dbe68cd2cc2dd88be0674d
lodash.deburr@4.1.0 86255d31dce09d1fd1391c06497a5dfcb3274e5bd6aae2af8382f89b4c9dfa4d
lodash.snakecase@4.1.1 53032c788083a49a22af5b896cafebd905dafad3510d70459a384afd5c302c2c
lodash.trim@4.18.0 684e944e4d080a8f1744343ae48296cab91f49ec8b34c40a801bf02a2238027d
node-fetch@2.7.0 a70348669b01db602faf140e984e61b01c4380f9b4bf5e460b7960902412832b
punycode@2.3.1 e4ce59f9fbac44349abab87279ab658f6b4614916bec5e088ae3be9323e193bb
tr46@0.0.3 164ae1eb32cea353551bbc7f9358dcaae4ffabbe65ec37a92ca464a9570a2a0a
typescript@5.4.5 154fae77169f04155ac52d521ac59abb07c9be29ea3744732adbf9f14abb2440
universalify@2.0.1 7d07313bb61836a12f0ba5485e67673334a3ee955e7aefb3c4b3fc5a1b7b7865
undici-types@5.26.5 503bffdea1bee0526fb2ac75a4ac01ee5e712f251fabdeb8da4b408a519ed465
uri-js@4.4.1 5612de52afe83da73e66b519e83aa56aa81151c844b90bcf8e045df5ecec8d2d
webidl-conversions@3.0.1 e4dfc34b40947c2cf0038cd95fa6de21f4dac93224a7ad8e169205f5c2e22da8
whatwg-fetch@3.6.20 a5c77df8df7e140794763c4558954d50f04b5ff7fa80b0a0eec6b95f15b021af
whatwg-url@5.0.0 b09dc471f573a876eeac3902b8c1da62af5cdbbca2c6fba4a06f119f89cb7ed3
@json-schema-tools/reference-resolver@1.2.6=>0.1.2 177409c6d8fdc19a8e213c00f14a446a7ec79810f2fe670c2b54f1ec3f54019c
@open-rpc/schema-utils-js@2.2.1=>1.0.2 0b53193b5349ad3fa5b0cc68386fc129e2841fa1fb55b5c81975cf49d295d0f9
@open-rpc/schema-utils-js@2.2.1=>0.0.2 da42fdf7ba65398f1197bbe434a22c3650de31b9e7397abf8488629441960510
=>1.4.1 dfe47a2ed5a67e0ca4466af210df3e9d1267ee62d1f8aba856ff7b1d73fe2abd
TOOLS
mv "$named" "$deps/openrpc-tools.list"
# @open-rpc/test-coverage 2.2.4 and what it needs beside the tools above to
# run its examples rule (tests/docs/openrpc_coverage.py reads this list): a
# package the tools hold in another version (ajv, json-schema-traverse) goes
# in test-coverage's own node_modules, as npm places it.
while read -r pkg sum; do
  [ -n "$pkg" ] || continue
  dir=$("$root/scripts/fetch-npm" "$pkg" "$sum")
  compgen -G "$dir/*/package.json" >/dev/null || { echo "openrpc: $pkg has no package.json" >&2; exit 1; }
done <<'COVERAGE'
@open-rpc/test-coverage@2.2.4 2ae34cb5b1acdcdb53e349c2a2ba69f6a060c3aa7d280a4a6c78a7ec59a5deff
ajv@7.2.4 743253b9cb1932a4c180bae6313d0f949618a3e1e552c3a35276c3124f49ed08
json-schema-traverse@1.0.0 023222622df29fc274bde5d3590e47aa1d4a8e3c1d6e2aba029948ed79799b21
require-from-string@2.0.2 cb694a4965908f7775a0c757f00cf4e624d193cd71d77988fbcca0f597b88d82
lodash@4.17.21 6a087ac9e5702a0c9d60fbcd48696012646ec8df1491dea472b150e79fcaf804
COVERAGE
