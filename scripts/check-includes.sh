#!/usr/bin/env bash
# Every include of a project header is written from the repository root, in quotes
# (#include "panels/common/framework/theme.h"), in the program, the tests and the benches alike:
# not relative ("../x.h", "./x.h"), not by its bare name ("output_buttons.h"), not in angle
# brackets (<panels/common/screen_pieces/output_buttons.h>). Quotes hold nothing else but the
# test's own generated "test_x.moc"; system, Qt and libmodbus headers go in angle brackets. The
# name follows #include directly: no comment, macro or line break between them, where the rules
# below would not see it.
#
# Includes run downhill only: app/ -> tools/ and panels/<family>/ -> panels/common/ -> platform/.
# The program (app/, panels/, tools/, platform/) includes nothing of tests/ or bench/.
# Of app/, only the registry (app/module_registry.cpp) names a family's panels; tools/ names none.
# Inside panels/common/ each floor is a folder (framework, screen_pieces, features,
# di_module_base, lowest first) and a unit includes no higher floor. Prints every include that
# breaks a rule and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

ROOTS=(app panels tools platform tests bench)

FAMILIES=()
for dir in panels/*/; do
    name=$(basename "$dir")
    [ "$name" = common ] || FAMILIES+=("$name")
done
found=0

# The include lines of the sources under $1 (a folder or a file) that name a path starting with $2.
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

# --- the form

# An include line is one whose directive is #include, with comments between # and include
# counted; its name must follow #include directly.
DIRECTIVE='^[[:space:]]*#([[:space:]]|/\*.*\*/)*include'
DIRECT='^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^<">]*[>"]'
report "includes whose name does not follow #include directly (a comment, a macro or a line break between)" \
    "$(grep -rnE --include='*.h' --include='*.cpp' "$DIRECTIVE" "${ROOTS[@]}" | grep -vE "$DIRECT" || true)"

declare -A PROJECT_FILE=() PROJECT_NAME=()
while IFS= read -r path; do
    PROJECT_FILE[$path]=1
    PROJECT_NAME[${path##*/}]=1
done < <(find "${ROOTS[@]}" -type f \( -name '*.h' -o -name '*.cpp' \))

# Sets FAULT to why the include of $2 (in quotes when $1 is ", else in angle brackets) is not in
# the root form; empty when it is. (No subshell: it runs for every include line.)
form_fault() {
    local delimiter=$1 path=$2 first=${2%%/*}
    FAULT=""
    if [ "$delimiter" = '"' ]; then
        if [[ "$path" =~ ^[A-Za-z0-9_]+\.moc$ ]] || [ -n "${PROJECT_FILE[$path]:-}" ]; then
            return
        elif [[ "/$path/" == */./* || "/$path/" == */../* ]]; then
            FAULT="a project header written relative to the including file"
        elif [ -n "${PROJECT_NAME[${path##*/}]:-}" ]; then
            FAULT="a project header not written from the repository root"
        else
            FAULT="not a project header: quotes are for project headers from the root, the rest goes in <>"
        fi
    elif { [ "$first" != "$path" ] && [[ " ${ROOTS[*]} " == *" $first "* ]]; } ||
        [ -n "${PROJECT_FILE[$path]:-}" ] || { [ "$first" = "$path" ] && [ -n "${PROJECT_NAME[$path]:-}" ]; }; then
        FAULT="a project header in angle brackets"
    fi
}

INCLUDE_LINE='^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'
form_lines=""
while IFS= read -r line; do
    [[ "$line" =~ $INCLUDE_LINE ]] || continue
    form_fault "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    [ -z "$FAULT" ] || form_lines+="$line  ($FAULT)"$'\n'
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include' "${ROOTS[@]}" || true)
report "includes of project headers not written from the root in quotes" "${form_lines%$'\n'}"

# --- between folders

for floor in app panels tools platform; do
    for support in tests bench; do
        report "$floor/ includes $support/" "$(offending "$floor" "$support/")"
    done
done
for floor in panels platform tools; do
    report "$floor/ includes app/" "$(offending "$floor" app/)"
done
for floor in panels platform; do
    report "$floor/ includes tools/" "$(offending "$floor" tools/)"
done
report "platform/ includes panels/" "$(offending platform panels/)"
for family in "${FAMILIES[@]}"; do
    report "panels/common/ includes panels/$family/" "$(offending panels/common "panels/$family/")"
    report "tools/ includes panels/$family/" "$(offending tools "panels/$family/")"
    report "app/ outside module_registry.cpp includes panels/$family/" \
        "$(offending app "panels/$family/" | grep -v '^app/module_registry\.cpp:' || true)"
    for other in "${FAMILIES[@]}"; do
        [ "$family" = "$other" ] && continue
        report "panels/$family/ includes panels/$other/" "$(offending "panels/$family" "panels/$other/")"
    done
done

# --- the floors inside panels/common: each floor is a folder, lowest first. A unit includes its
# own floor and those below it, never one above; a screen piece knows no other screen piece but
# the communication-settings block, which opens the device-settings dialog. A new unit in a
# floor's folder needs no line here.

FLOORS=(framework screen_pieces features di_module_base)
COMMON=panels/common
PIECE_PAIR="screen_pieces/comm_settings_block>screen_pieces/device_settings_dialog"

floor_rank() {
    local i
    for i in "${!FLOORS[@]}"; do
        [ "${FLOORS[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo -1
}

for source in $(find "$COMMON" -type f \( -name '*.h' -o -name '*.cpp' \) | sort); do
    relative=${source#$COMMON/}
    floor=${relative%%/*}
    if [ "$floor" = "$relative" ] || [ "$(floor_rank "$floor")" -lt 0 ]; then
        report "$COMMON/ source outside the floor folders (${FLOORS[*]})" "$source"
        continue
    fi
    rank=$(floor_rank "$floor")
    unit=${relative%.*}
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        target=$(echo "$line" | sed -E 's#.*"panels/common/([^"]+)\.h".*#\1#')
        target_floor=${target%%/*}
        target_rank=$(floor_rank "$target_floor")
        if [ "$target_rank" -gt "$rank" ]; then
            report "$COMMON/$floor includes the higher floor $target_floor" "$source:$line"
        elif [ "$floor" = screen_pieces ] && [ "$target_floor" = screen_pieces ] && [ "$target" != "$unit" ] &&
            [ "$unit>$target" != "$PIECE_PAIR" ]; then
            report "$COMMON/screen_pieces includes another screen piece" "$source:$line"
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"panels/common/' "$source" || true)
done

if [ "$found" -ne 0 ]; then
    echo "Includes are written from the root in quotes and run downhill only" \
        "(see \"Layers and includes\" in docs/architecture.md)." >&2
    exit 1
fi
echo "Includes are written from the root and run downhill."
