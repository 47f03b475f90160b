#!/usr/bin/env bash
# check-own-files.sh headers|libraries|program BUILD_DIR [ALLOWED_DIR...] [-- PROGRAM]
#
# A build and its tests read only the checkout's files, their build tree's and
# the system's, never those of an installed kolvex: an installed one may be
# older, or come from another checkout, and on a machine that never had kolvex
# it is not there at all. Each check prints one line per file read from
# elsewhere and fails when there is one. A file is the build's own when it lies
# below BUILD_DIR or one of ALLOWED_DIR (the checkout, and the tree that
# third-party code comes from), compared as paths are written, links unresolved:
# the build's include/kolvex is a link to the checkout.
#
#   headers    every header an object of BUILD_DIR was compiled from (the
#              dependency records of the Ninja build) that lies in a directory
#              include/kolvex, where kolvex installs its headers
#   libraries  every libkolvex_* shared library that the programs and shared
#              libraries of BUILD_DIR load at start-up
#   program    every kolvex library and grammar module that PROGRAM loads while
#              it indexes a one-file repository
set -uo pipefail

usage() { echo "usage: $0 headers|libraries|program BUILD_DIR [ALLOWED_DIR...] [-- PROGRAM]" >&2; exit 2; }
[ $# -ge 2 ] || usage
mode=$1
build=$(realpath -s "$2")
shift 2
allowed=("$build")
program=""
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then program=${2:-}; break; fi
  allowed+=("$(realpath -s "$1")")
  shift
done

# Whether the absolute path $1 lies below one of the allowed directories.
is_own() {
  local dir
  for dir in "${allowed[@]}"; do
    case "$1" in "$dir"/*) return 0 ;; esac
  done
  return 1
}

found=0
report() { echo "$*"; found=1; }

case "$mode" in
  headers)
    [ -f "$build/build.ninja" ] || { echo "$build is not a Ninja build tree" >&2; exit 2; }
    records=$(ninja -C "$build" -t deps) || { echo "ninja -t deps failed in $build" >&2; exit 2; }
    # "<object>: #deps N, deps mtime M (VALID)" then one indented line per file
    # read, relative to the build tree or absolute. Paths are made absolute and
    # normalised as written, without resolving links.
    while IFS=$'\t' read -r object header; do
      is_own "$header" || report "$object reads $header"
    done < <(awk -v build="$build" '
      function normal(path,    parts, n, i, out, depth, kept) {
        if (path !~ /^\//) path = build "/" path
        n = split(path, parts, "/"); depth = 0
        for (i = 1; i <= n; i++) {
          if (parts[i] == "" || parts[i] == ".") continue
          if (parts[i] == "..") { if (depth > 0) depth--; continue }
          kept[++depth] = parts[i]
        }
        out = ""
        for (i = 1; i <= depth; i++) out = out "/" kept[i]
        return out == "" ? "/" : out
      }
      /^[^ \t].*: #deps / { sub(/: #deps .*/, ""); object = $0; next }
      /^[ \t]+[^ \t]/ && /(^|[ \t\/])include\/kolvex\// {
        sub(/^[ \t]+/, "")
        if (!($0 in seen)) seen[$0] = normal($0)
        print object "\t" seen[$0]
      }' <<<"$records")
    ;;
  libraries)
    while IFS= read -r -d '' file; do
      [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
      # "<name> => <path> (<address>)" per library the loader finds.
      while read -r name arrow path _; do
        [ "$arrow" = "=>" ] || continue
        case "$name" in libkolvex_*) ;; *) continue ;; esac
        if [ "$path" = "not" ]; then report "$file finds no $name"; continue; fi
        is_own "$(realpath -s -m "$path")" || report "$file loads $path"
      done < <(ldd "$file" 2>/dev/null)
    done < <(find "$build" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) ! -name '*.sh' -print0)
    ;;
  program)
    [ -n "$program" ] && [ -x "$program" ] || usage
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    repo=$work/repo
    git init -q "$repo" && printf 'def f():\n    return 1\n' >"$repo/a.py" &&
      git -C "$repo" add a.py &&
      git -C "$repo" -c user.name=check -c user.email=check@localhost commit -qm one || exit 2
    # The run's outcome does not matter (the Zoekt tool may be missing): the
    # grammar module is loaded by the syntax build, which comes first.
    XDG_DATA_HOME=$work/data TMPDIR=$work HOME=$work LD_DEBUG=files LD_DEBUG_OUTPUT=$work/loads \
      "$program" index "$repo" --no-scip >/dev/null 2>&1 </dev/null
    cat "$work"/loads.* >"$work/all" 2>/dev/null
    grep -q 'file=.*tree-sitter-python' "$work/all" ||
      { echo "$program loaded no grammar module while indexing a Python file" >&2; exit 1; }
    # "file=<path> [0];  generating link map" / "file=<path> [0];  dynamically loaded by …"
    while read -r path; do
      case "${path##*/}" in libkolvex_*|tree-sitter-*) ;; *) continue ;; esac
      is_own "$(realpath -s -m "$path")" || report "$program loads $path"
    done < <(sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];.*/\1/p' "$work/all" | sort -u)
    ;;
  *) usage ;;
esac
exit "$found"
