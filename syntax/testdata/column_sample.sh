#!/usr/bin/env bash
# Builds a release archive and writes its manifest.
set -euo pipefail

readonly name="${1:-app}"
readonly version="${2:-0.0.0}"
workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT

log() {
    printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2
}

write_manifest() {
    local target="$1"
    cat > "$target" <<EOF_MANIFEST
name: $name
version: $version
built: $(date -u +%Y-%m-%dT%H:%M:%SZ)
files:
$(cd "$workdir/stage" && find . -type f | sort | sed 's/^/  - /')
EOF_MANIFEST
}

usage() {
	cat <<-'USAGE'
	usage: release.sh [name] [version]
	  name     the archive's name (default: app)
	  version  the version written to the manifest
	USAGE
}

case "${name}" in
    -h|--help) usage; exit 0 ;;
    *) ;;
esac

mkdir -p "$workdir/stage/bin" "$workdir/stage/share/$name"
for file in bin/* share/*; do
    if [[ -f "$file" ]]; then
        cp "$file" "$workdir/stage/${file}"
        log "staged $file"
    elif [[ -d "$file" ]]; then
        cp -r "$file" "$workdir/stage/$(dirname "$file")/"
    fi
done

count=0
while IFS= read -r line; do
    count=$((count + 1))
    [[ -z "$line" || "$line" == \#* ]] && continue
    echo "$line" >> "$workdir/stage/share/$name/notes"
done < <(printf '%s\n' "first" "# skipped" "" "second")

python3 - "$workdir" <<'PY'
import sys, pathlib
root = pathlib.Path(sys.argv[1])
print(sum(1 for _ in root.rglob("*")))
PY

write_manifest "$workdir/stage/MANIFEST"
tar -C "$workdir/stage" -czf "${name}-${version}.tar.gz" .
log "wrote ${name}-${version}.tar.gz with $count notes"
