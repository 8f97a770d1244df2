#!/usr/bin/env bash
# Every include of a project header is written from the repository root, in quotes
# (#include "panels/common/output_buttons.h"), in the program, the tests and the benches alike:
# not relative ("../x.h", "./x.h"), not by its bare name ("output_buttons.h"), not in angle
# brackets (<panels/common/output_buttons.h>). Quotes hold nothing else but the test's own
# generated "test_x.moc"; system, Qt and libmodbus headers go in angle brackets.
#
# Includes run downhill only: app/ -> tools/ and panels/<family>/ -> panels/common/ -> platform/.
# Of app/, only the registry (app/module_registry.cpp) names a family's panels; tools/ names none.
# Inside panels/common/ the floors listed in docs/architecture.md hold: the framework includes no
# screen component and no feature, a screen component includes only the framework (the
# communication-settings block also the dialog it opens), the features sit above both, and the DI
# module base on top. Prints every include that breaks a rule and fails when there is one.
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

# --- the floors inside panels/common (units by base name; a .h and its .cpp share a floor)

FRAMEWORK="module_panel panel_common panel_looks panel_common_analog worker_pair worker_ops theme panel_keys message_boxes
kept_dialog modal_run ui_lookup"
# followed_field: the line edit that follows the module until the user types, used by dialogs.
COMPONENTS="output_buttons input_indicators config_grid content_scroll scroll_hint comm_settings_block
device_settings_dialog master_mode_dialog followed_field"
DI_BASE="panel_cm_multifuction_di_panel"

floor_of() {
    local unit=$1
    if [[ " $(echo $FRAMEWORK) " == *" $unit "* ]]; then
        echo framework
    elif [[ " $(echo $COMPONENTS) " == *" $unit "* ]]; then
        echo component
    elif [ "$unit" = "$DI_BASE" ]; then
        echo di_base
    elif [[ "$unit" == panel_cm_multifuction_* ]]; then
        echo feature
    else
        echo none
    fi
}

# Whether a unit on floor $1 may include unit $3 of floor $2.
may_include() {
    local floor=$1 target_floor=$2 from=$3 target=$4
    case "$floor" in
    framework) [ "$target_floor" = framework ] ;;
    component)
        [ "$target_floor" = framework ] || [ "$from" = "$target" ] ||
            { [ "$from" = comm_settings_block ] && [ "$target" = device_settings_dialog ]; } ;;
    feature) [ "$target_floor" != di_base ] ;;
    di_base) true ;;
    esac
}

for source in panels/common/*.h panels/common/*.cpp; do
    unit=$(basename "$source")
    unit=${unit%.*}
    floor=$(floor_of "$unit")
    if [ "$floor" = none ]; then
        report "panels/common/ unit on no floor (add it to a floor here and in docs/architecture.md)" "$source"
        continue
    fi
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        target=$(echo "$line" | sed -E 's/.*panels\/common\/([A-Za-z0-9_]+)\.h.*/\1/')
        target_floor=$(floor_of "$target")
        if ! may_include "$floor" "$target_floor" "$unit" "$target"; then
            report "panels/common/ $floor includes a $target_floor" "$source:$line"
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"panels/common/' "$source" || true)
done

if [ "$found" -ne 0 ]; then
    echo "Includes are written from the root in quotes and run downhill only" \
        "(see \"Layers and includes\" in docs/architecture.md)." >&2
    exit 1
fi
echo "Includes are written from the root and run downhill."
