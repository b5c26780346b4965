#!/usr/bin/env bash
# check_workflows.sh NODE VALIDATOR WORKFLOWS: checks each workflow file in
# the folder WORKFLOWS against the schema of CI workflows with the pinned
# validator (VALIDATOR, its command line, which NODE runs), which prints
# what it finds wrong.
set -euo pipefail
node=$1
validator=$2
workflows=$3

shopt -s nullglob
files=("$workflows"/*.yml "$workflows"/*.yaml)
[ "${#files[@]}" -gt 0 ] || { echo "no workflow files in $workflows" >&2; exit 1; }
status=0
for file in "${files[@]}"; do
    if "$node" "$validator" "$file"; then
        echo "valid: ${file#"$workflows"/}"
    else
        echo "not valid: ${file#"$workflows"/}" >&2
        status=1
    fi
done
exit "$status"
