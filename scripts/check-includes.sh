#!/usr/bin/env bash
# Includes run downhill only: app/ -> tools/ and panels/<family>/ -> panels/common/ -> platform/.
# Prints every include that runs up or sideways and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

FAMILIES=()
for dir in panels/*/; do
    name=$(basename "$dir")
    [ "$name" = common ] || FAMILIES+=("$name")
done
found=0

# Lists the include lines of the sources under $1 that name a path starting with $2.
offending() {
    local from=$1 to=$2
    grep -rnE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]${to}" "$from" || true
}

report() {
    local rule=$1 lines=$2
    if [ -n "$lines" ]; then
        echo "$rule:"
        echo "$lines" | sed 's/^/  /'
        found=1
    fi
}

for floor in panels platform tools; do
    report "$floor/ includes app/" "$(offending "$floor" app/)"
done
for floor in panels platform; do
    report "$floor/ includes tools/" "$(offending "$floor" tools/)"
done
report "platform/ includes panels/" "$(offending platform panels/)"
for family in "${FAMILIES[@]}"; do
    report "panels/common/ includes panels/$family/" "$(offending panels/common "panels/$family/")"
    for other in "${FAMILIES[@]}"; do
        [ "$family" = "$other" ] && continue
        report "panels/$family/ includes panels/$other/" "$(offending "panels/$family" "panels/$other/")"
    done
done

if [ "$found" -ne 0 ]; then
    echo "Includes must run downhill only (see docs/adding-a-module-panel.md)." >&2
    exit 1
fi
echo "Includes run downhill."
