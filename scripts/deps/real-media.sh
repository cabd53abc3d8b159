#!/usr/bin/env bash
# Real recordings, camera photos and screen videos from Debian packages, for
# the real-media tests: each package fetched at a pinned version with
# `apt-get download`, its .deb and every file used checked by SHA-256, then
# unpacked once into real-media/<package>/ of the dependency cache. Prints
# that real-media folder. Safe to run from several test processes at once.
set -euo pipefail
deps=${KORVEL_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-deps}
root="$deps/real-media"
mkdir -p "$root"
exec 9>"$root/.lock"
flock 9

fail() { echo "real-media: $*" >&2; exit 1; }

# package version sha256-of-the-deb
packages() {
  cat <<'LIST'
opencv-doc 4.6.0+dfsg-12 4b12681df35878207ac7097dc66184b2ae552e4bf4ddd2af04a0f03ed0b8682a
renpy-demo 8.0.3+dfsg-1 b7599368598cd7a96e89772d48d7c89327fcc8d4490e0760eceda0bd792025d5
python-pygame-doc 2.1.2+dfsg-5 8b8d060ee89404aa0a6344321c1ed7310c7af251bd4c9f571fac4e7601354677
golang-github-rwcarlsen-goexif-dev 0.0~git20190401.9e8deec-2 807ff4c29f59ef6624a8e5b3454981ce1a05cefe1f0c4a53bfb005710b0338d7
golang-golang-x-image-dev 0.5.0-1 f0920a91f9184bcd579af7bfba72266a65ff0b1b9b5a73cd3ffeb03d6b271e9b
sound-theme-freedesktop 0.8-2 135cc4893ba590d428577bc3bf42df756a165c05a2a43f84311ad7db779a70ea
alsa-utils 1.2.8-1 fb24eb1a318228b974efbef726190dd90c6106a208814a3ee8f5d69b91ee0ba4
asterisk-core-sounds-en-wav 1.6.1-1 2be3ea287d83299d143815fa804f11179a75b7affd4a758b98b55f5afc18a35d
LIST
}

# package sha256 path-inside-the-package (the rest of the line: paths may hold spaces)
files() {
  cat <<'LIST'
opencv-doc 0057387cb7e75c8fd1663b62cfdc51fa53f527795d0fe3c1fea2fd159d3130b5 usr/share/doc/opencv-doc/examples/data/Megamind.avi
opencv-doc 45cddc9490be69345cbdab64ca583be65987e864ca408038e648db99e10516cf usr/share/doc/opencv-doc/examples/data/vtest.avi
opencv-doc 4666099d0f704e310047b2f0a5ec9f936cb76a7271de9a2e70a0c57f82ac82dc usr/share/doc/opencv-doc/examples/data/tree.avi
opencv-doc b55798b35e2dcb24675f0865a2442d0e4887eeb6aff322ecb1968d936cc23e7f usr/share/doc/opencv-doc/examples/data/ela_original.jpg
opencv-doc b2977cdbd9fb3f94dadd6f76cf586d145676deb8a22b5f0f42149d21c058c09f usr/share/doc/opencv-doc/examples/data/leuvenA.jpg
opencv-doc 4d2cf040de084fd3f34d5e3f96f1251faaa4787c1ac3b548fec5809a0d01854e usr/share/doc/opencv-doc/examples/data/chicky_512.png
opencv-doc 1094629c1e2ebbc8a9ae2c9c63e18c1dff0f5f1481146e02f3b11a3d30feb20a usr/share/doc/opencv-doc/examples/data/box.png
renpy-demo 1a32f2934354c655d5687d1628269e24796dfd75d5a7847ae8d886bf38d0a992 usr/share/games/renpy/demo/game/oa4_launch.webm
renpy-demo a8134133f1fa7c1da41cfc4c0f7396ca4f2a838fb18818803909e3bbf43fb844 usr/share/games/renpy/demo/game/punch.opus
renpy-demo f43318d6ae4de06cc1e0b7f47ec177c5505425daea85160c85be9a18804f732b usr/share/games/renpy/demo/game/renpyallstars.ogg
renpy-demo f353b70d19d2e35439e87a01f253aa99cc10d1dc11922b9856ae3044fc16e920 usr/share/games/renpy/demo/game/images/bg washington.jpg
python-pygame-doc 5c38f50913edd4c5b1b2909f037a2a6fcdb69e566043b0b2c84b952709609a98 usr/share/doc/python-pygame-doc/examples/data/blue.mpg
python-pygame-doc 4749d9517ca6329fd72cf53c4b5cafb2255e593e8c28bb79463a7e5929d5acb4 usr/share/doc/python-pygame-doc/examples/data/house_lo.mp3
python-pygame-doc 0750707c568f22c4b169ab21fa281523f604f5241dd410974539d200ab0dba76 usr/share/doc/python-pygame-doc/examples/data/house_lo.wav
python-pygame-doc f842059338fb939a84a86d389fb9a7506529d52b32089e27d3c4f33d3eb4d036 usr/share/doc/python-pygame-doc/examples/data/secosmic_lo.wav
golang-github-rwcarlsen-goexif-dev 89cffab580a0fab0da8e553e1fd141c2a3ef75767dd6fa3ef2c45ed47081bdd8 usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/has-lens-info.jpg
golang-github-rwcarlsen-goexif-dev 8cc29e444028693f82d979ae1b9648f9f15f4d01a4d3f884cef2286438014e8e usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f1-exif.jpg
golang-github-rwcarlsen-goexif-dev f0b2484049d02fe803243bae2abf68deb5d1172141fe9ed4d5fdc88e038e422c usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f2-exif.jpg
golang-github-rwcarlsen-goexif-dev 2afecb9fdaaa4d433a46315ec8c12a0e8a325d1a1557a85844fbc538d1d9f9a1 usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f3-exif.jpg
golang-github-rwcarlsen-goexif-dev 0f922ecdca09a8d9feae620ae828c8224083b6a082ab51e89c0d53af97d656c8 usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f4-exif.jpg
golang-github-rwcarlsen-goexif-dev 7dbfde0ba81d503868a21f2913aa76ae989ef490f3fc17bc0d2e12763b22692a usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f5-exif.jpg
golang-github-rwcarlsen-goexif-dev 1459d8004d3a1a9bae1574d3e75f9dd633654c9d60f50c7a1b7ab2af76f40d0a usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f6-exif.jpg
golang-github-rwcarlsen-goexif-dev 1fefa7fab5239cb73089647f11df0454e30d5fd604008bd691bb6708b502326a usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f7-exif.jpg
golang-github-rwcarlsen-goexif-dev 579f8ec834aeef8bcec38bbaf74b5334ab4008ed74fe775927e30039de75f639 usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/f8-exif.jpg
golang-golang-x-image-dev e3da6435eb07c68d7532fded39a7a4442602fc96e9d9327cbf6aed084530c44d usr/share/gocode/src/golang.org/x/image/testdata/yellow_rose.lossy.webp
golang-golang-x-image-dev d7e1a26bb37f648f0ec33a2aab948ab9857f92b9793b069122f7e3ce4c59ecb5 usr/share/gocode/src/golang.org/x/image/testdata/yellow_rose.lossless.webp
golang-golang-x-image-dev b6ddb7ed2f0397f132a975e9c2cdbc3e01abb39096fb1a584cf8c30a0d612378 usr/share/gocode/src/golang.org/x/image/testdata/yellow_rose.lossy-with-alpha.webp
sound-theme-freedesktop 72dbfcb2e4f25f9ff4855358127d8268dcecf8f133ac01509502be4b1746933f usr/share/sounds/freedesktop/stereo/camera-shutter.oga
sound-theme-freedesktop c28b4e0463eb3f19a3352049991c919cf8755e3f301f56a6276f5a81df472595 usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga
alsa-utils 0d61518bcd3f13b0c709a5298e939caf698b80d31d71d50475365ee0e5536cc9 usr/share/sounds/alsa/Front_Center.wav
asterisk-core-sounds-en-wav c47bcc0dfb442cf40ab833e442843a9be0c3558458ab3e1c403f602e00546afc usr/share/asterisk/sounds/en_US_f_Allison/demo-congrats.wav
LIST
}

fetch() { # package version sha256
  local pkg=$1 version=$2 want=$3 dest="$root/$1"
  [ "$(cat "$dest/.verified" 2>/dev/null)" = "$version $want" ] && return 0
  local work
  work=$(mktemp -d "$root/.fetch-$pkg.XXXXXX")
  # apt-get drops its privileges to _apt; the folder must let it write.
  chmod 755 "$work"
  if ! (cd "$work" && apt-get download -qq "$pkg=$version" >"$work/apt.log" 2>&1); then
    # A machine whose package lists are old or absent learns the archive once.
    if [ -z "${updated:-}" ] && [ "$(id -u)" = 0 ]; then
      apt-get update -qq >/dev/null 2>&1 || true
      updated=1
    fi
    (cd "$work" && apt-get download -qq "$pkg=$version" >"$work/apt.log" 2>&1) ||
      { cat "$work/apt.log" >&2; rm -rf "$work"; fail "apt-get download $pkg=$version failed"; }
  fi
  local deb got
  deb=$(ls "$work"/*.deb)
  got=$(sha256sum "$deb" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then rm -rf "$work"; fail "$pkg $version has SHA-256 $got, expected $want"; fi
  dpkg -x "$deb" "$work/all"
  # Only the files used are kept: the documentation packages are mostly pages.
  mkdir "$work/out"
  local owner sum path
  while read -r owner sum path; do
    [ "$owner" = "$pkg" ] || continue
    [ -f "$work/all/$path" ] || { rm -rf "$work"; fail "$pkg $version has no $path"; }
    mkdir -p "$work/out/$(dirname "$path")"
    mv "$work/all/$path" "$work/out/$path"
  done < <(files)
  echo "$version $want" >"$work/out/.verified"
  rm -rf "$dest"
  mv "$work/out" "$dest"
  rm -rf "$work"
}

while read -r pkg version sum; do
  fetch "$pkg" "$version" "$sum"
done < <(packages)

while read -r pkg sum path; do
  file="$root/$pkg/$path"
  [ -f "$file" ] || fail "$pkg has no $path"
  got=$(sha256sum "$file" | cut -d' ' -f1)
  [ "$got" = "$sum" ] || fail "$pkg's $path has SHA-256 $got, expected $sum"
done < <(files)

echo "$root"
