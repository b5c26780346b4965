#!/usr/bin/env bash
# check_windows_scripts.sh SOURCE_DIR PREFIX BIN_DIR: runs the scripts that
# the CI workflow's Windows jobs run (scripts/windows/*.cmd) with Wine's cmd
# in the Wine prefix PREFIX, as the jobs run them: prepare.cmd first, whose
# variables (through the file that GITHUB_ENV names) the later ones get;
# then test.cmd on the test programs in BIN_DIR, with a filter that picks a
# few tests of each program (all of them run on Windows, and here under
# ctest); then each package consumer's script. Checks what each says and
# its exit code: here prepare.cmd cannot make its volume and says why, the
# tests that need it skip with that reason, read-only-folder.cmd says that
# Wine leaves its folder writable, no-delete-folder.cmd that Wine lets the
# files in its folder be deleted, and the consumers, whose tools this
# machine has no Windows build of, say they are skipped, never passed.
set -uo pipefail
source_dir=$1
export WINEPREFIX=$2
bin_dir=$3
export WINEDEBUG=-all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
windows_path() { winepath -w "$1" 2>/dev/null; }

# Runs a script with cmd, its output through a file (see wine-run.sh);
# leaves the output in $work/NAME.txt and returns its exit code.
run_script() {
    local name=$1
    shift
    local code=0
    wine cmd /c "$(windows_path "$source_dir/scripts/windows/$name.cmd")" "$@" \
        >"$work/$name.txt" 2>&1 </dev/null || code=$?
    echo "--- $name.cmd $* (exit code $code)"
    tr -d '\r' <"$work/$name.txt"
    return "$code"
}
says() { tr -d '\r' <"$work/$1.txt" | grep -qF -- "$2"; }

: >"$work/github_env"
GITHUB_ENV=$(windows_path "$work/github_env") run_script prepare || fail "prepare.cmd failed"
reason="this system has no diskpart.exe to make a virtual disk with"
says prepare "prepare: no second volume without short names: $reason" || fail "prepare.cmd did not say why"
tr -d '\r' <"$work/github_env" | grep -qx "RELAUNCHER_TEST_UNPREPARED=$reason.*" ||
    fail "prepare.cmd did not pass the reason on"
grep -q "RELAUNCHER_TEST_OTHER_VOLUME\|RELAUNCHER_TEST_NO_SHORT_NAMES" "$work/github_env" &&
    fail "prepare.cmd passed on a volume that it did not make"
# What the runner does with the file before the next step.
while IFS='=' read -r name value; do
    export "$name=$value"
done < <(tr -d '\r' <"$work/github_env")

export RELAUNCHER_TEST_FILTER='CommandLine.*:Grace.*:FileSwap.ReplacesTheTarget:Idle.*:Paths.NewFileOnAnotherVolume:WindowsOnly.*'
run_script test "$(windows_path "$bin_dir")" || fail "test.cmd failed"
says test "test: the tests that need a folder without short names skip: $reason" ||
    fail "test.cmd did not say why tests skip"
says test "[       OK ] Paths.NewFileOnAnotherVolume" || fail "test.cmd did not run the end-to-end tests"
says test "[       OK ] CommandLine.SplitsByTheRule" || fail "test.cmd did not run the unit tests"
says test "test: unit_tests and e2e_tests passed" || fail "test.cmd did not say that they passed"
mkdir "$work/no programs"
run_script test "$(windows_path "$work/no programs")" && fail "test.cmd passed without its test programs"
says test "test: failed: unit_tests e2e_tests" || fail "test.cmd did not say what failed"

# Wine keeps no access lists: the folder that no one may write to stays
# writable here, which the script must tell rather than pass over.
read_only=$work/read-only
run_script read-only-folder "$(windows_path "$read_only")" && fail "read-only-folder.cmd took a writable folder"
says read-only-folder "stays writable with writes denied to everyone" || fail "read-only-folder.cmd did not say why"
run_script read-only-folder /remove "$(windows_path "$read_only")" || fail "read-only-folder.cmd /remove failed"
[ -e "$read_only" ] && fail "read-only-folder.cmd /remove left the folder"
# Nor a folder where this user may create files but not delete app.exe.
no_delete=$work/no-delete
run_script no-delete-folder "$(windows_path "$no_delete")" && fail "no-delete-folder.cmd took a folder where all is deleted"
says no-delete-folder "can still be deleted with deletes denied to everyone" ||
    fail "no-delete-folder.cmd did not say why"
run_script no-delete-folder /remove "$(windows_path "$no_delete")" || fail "no-delete-folder.cmd /remove failed"
[ -e "$no_delete" ] && fail "no-delete-folder.cmd /remove left the folder"

for consumer in go npm cmake rust; do
    run_script "$consumer-consumer" || fail "$consumer-consumer.cmd failed"
    says "$consumer-consumer" "$consumer-consumer: skipped: this machine has no " ||
        fail "$consumer-consumer.cmd did not say that it skipped, and why"
    says "$consumer-consumer" "passed" && fail "$consumer-consumer.cmd said passed"
done
[ "$status" = 0 ] && echo "the Windows jobs' scripts ran as they should"
exit "$status"
