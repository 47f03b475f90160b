#!/usr/bin/env bash
# Installs the build tree into the prefix, as `cmake --install` does, with every
# file and symbolic link it installs over an earlier install replaced in one
# step: cmake installs into a staging directory inside the prefix (DESTDIR, so
# run paths and the CMake package name the prefix itself), and each file is then
# renamed onto its place, the libraries, grammar modules, headers and package
# files before the programs in bin/. A program started at any moment of an
# upgrade finds the old file or the new one, never none or a partly written one,
# and a running program keeps the file it started from.
# Usage: install-build.sh [COMPONENT]   (the default install, or that component)
# Environment: PREFIX (install prefix), BUILD_DIR (the Release build directory).
set -euo pipefail
PREFIX=${PREFIX:-/usr/local}
BUILD_DIR=${BUILD_DIR:-build}
mkdir -p "$PREFIX"
PREFIX=$(cd "$PREFIX" && pwd)

# A staging directory that a killed install left behind (an hour old: no install
# takes that long) is removed.
find "$PREFIX" -mindepth 1 -maxdepth 1 -type d -name '.kolvex-install.*' -mmin +60 -exec rm -rf {} + 2>/dev/null || true
stage=$(mktemp -d "$PREFIX/.kolvex-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$BUILD_DIR" --prefix "$PREFIX" ${1:+--component "$1"}
staged=$stage$PREFIX
[ -d "$staged" ] || exit 0

# Staged files and links, relative to the prefix: files before the links that
# may name them, and bin/ last, so that a new program finds its new libraries.
staged_files() { (cd "$staged" && find . "$@" -print0 | sort -z); }
mapfile -d '' libraries < <(staged_files ! -path './bin/*' -type f)
mapfile -d '' library_links < <(staged_files ! -path './bin/*' ! -type f ! -type d)
mapfile -d '' programs < <(staged_files -path './bin/*' -type f)
mapfile -d '' program_links < <(staged_files -path './bin/*' ! -type f ! -type d)
files=("${libraries[@]}" "${library_links[@]}" "${programs[@]}" "${program_links[@]}")
# Each run of files of one directory is renamed in one mv (rename(2) per file:
# the old file or the new one, never neither).
move() {  # move <directory relative to the prefix> <files...>
  local dir=$1
  shift
  [ -d "$PREFIX/$dir" ] || mkdir -p "$PREFIX/$dir"
  mv -f -t "$PREFIX/$dir" "$@"
}
batch=()
batch_dir=""
for file in "${files[@]}"; do
  file=${file#./}
  dir=.
  case "$file" in */*) dir=${file%/*} ;; esac
  if [ ${#batch[@]} -gt 0 ] && [ "$dir" != "$batch_dir" ]; then
    move "$batch_dir" "${batch[@]}"
    batch=()
  fi
  batch_dir=$dir
  batch+=("$staged/$file")
done
if [ ${#batch[@]} -gt 0 ]; then move "$batch_dir" "${batch[@]}"; fi
