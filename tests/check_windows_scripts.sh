#!/usr/bin/env bash
# check_windows_scripts.sh SOURCE_DIR PREFIX BIN_DIR: runs the scripts that
# the CI workflow's Windows jobs run (scripts/windows/*.cmd) with Wine's cmd
# in the Wine prefix PREFIX, as the jobs run them: prepare.cmd first, whose
# variables (through the file that GITHUB_ENV names) the later ones get;
# then test.cmd on the test programs in BIN_DIR, with a filter that picks a
# few tests of each program (all of them run on Windows, and here under
# ctest); then each package consumer's script. Checks what each says and
# its exit code: here prepare.cmd turns long paths off but cannot make its
# volumes, and says why; the tests that need them skip with that reason;
# test.cmd fails a program that crashed after its summary or ended before
# it; on CI a skip fails unless expected-skips.txt lists it for the runner;
# read-only-folder.cmd says that Wine leaves its folder writable; and the
# consumers, whose tools this machine has no Windows build of, say they are
# skipped, never passed. Last, each entry of expected-skips.txt must name a
# runner of the workflow and a test or consumer that exists.
set -uo pipefail
source_dir=$1
export WINEPREFIX=$2
bin_dir=$3
export WINEDEBUG=-all
# What the checks set themselves, whatever runs them (GitHub's Linux job
# sets GITHUB_ACTIONS).
unset GITHUB_ACTIONS GITHUB_ENV RELAUNCHER_RUNNER RELAUNCHER_EXPECTED_SKIPS RELAUNCHER_TEST_FILTER \
    RELAUNCHER_TEST_OTHER_VOLUME RELAUNCHER_TEST_NO_SHORT_NAMES RELAUNCHER_TEST_SHORT_NAMES \
    RELAUNCHER_TEST_UNPREPARED

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
windows_path() { winepath -w "$1" 2>/dev/null; }
mkdir "$work/output"
export RELAUNCHER_TEST_OUTPUT
RELAUNCHER_TEST_OUTPUT=$(windows_path "$work/output")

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
long_paths_key='HKLM\SYSTEM\CurrentControlSet\Control\FileSystem'
long_paths_setting() {
    wine reg query "$long_paths_key" /v LongPathsEnabled 2>/dev/null </dev/null | tr -d '\r' |
        awk '$1 == "LongPathsEnabled" { print $3 }'
}

# Long paths on, as the runners' images have them: prepare.cmd turns them
# off for the run.
wine reg add "$long_paths_key" /v LongPathsEnabled /t REG_DWORD /d 1 /f >/dev/null 2>&1 </dev/null
: >"$work/github_env"
GITHUB_ENV=$(windows_path "$work/github_env") run_script prepare "$(windows_path "$bin_dir")" ||
    fail "prepare.cmd failed"
says prepare "prepare: LongPathsEnabled was 1, is 0 now: this system cannot tell whether a new process has long paths off" ||
    fail "prepare.cmd did not say what it did with the long-path setting"
[ "$(long_paths_setting)" = 0x0 ] || fail "prepare.cmd left LongPathsEnabled at $(long_paths_setting)"
reason="this system has no diskpart.exe to make a virtual disk with"
says prepare "prepare: no volumes with and without short names: $reason" || fail "prepare.cmd did not say why"
tr -d '\r' <"$work/github_env" | grep -qx "RELAUNCHER_TEST_UNPREPARED=$reason.*" ||
    fail "prepare.cmd did not pass the reason on"
grep -q "RELAUNCHER_TEST_OTHER_VOLUME\|SHORT_NAMES" "$work/github_env" &&
    fail "prepare.cmd passed on a volume that it did not make"
# What the runner does with the file before the next step.
while IFS='=' read -r name value; do
    export "$name=$value"
done < <(tr -d '\r' <"$work/github_env")

# A check of the long-path setting that gives no answer is no answer.
mkdir "$work/crashing check"
cp "$bin_dir/crashing_test_program.exe" "$work/crashing check/long_path_setting.exe"
run_script prepare "$(windows_path "$work/crashing check")" && fail "prepare.cmd passed on a check that crashed"
says prepare "prepare: long_path_setting.exe exited with code -1073741819" ||
    fail "prepare.cmd did not say that the check of the long-path setting failed"

export RELAUNCHER_TEST_FILTER='CommandLine.*:Grace.*:FileSwap.ReplacesTheTarget:LongPathStart.ShortFolderWhenTheExtendedPathIsRefused:Idle.*:Paths.NewFileOnAnotherVolume:WindowsOnly.*'
run_script test "$(windows_path "$bin_dir")" || fail "test.cmd failed"
says test "test: the tests that need a folder without short names skip: $reason" ||
    fail "test.cmd did not say why tests skip"
says test "[       OK ] Paths.NewFileOnAnotherVolume" || fail "test.cmd did not run the end-to-end tests"
says test "[       OK ] CommandLine.SplitsByTheRule" || fail "test.cmd did not run the unit tests"
# Wine makes short names in the temp folder, which the case then uses.
says test "[       OK ] LongPathStart.ShortFolderWhenTheExtendedPathIsRefused" ||
    fail "test.cmd did not run the short-name case"
says test "test: unit_tests and e2e_tests passed" || fail "test.cmd did not say that they passed"
[ -s "$work/output/e2e_tests.txt" ] || fail "test.cmd left no output of e2e_tests.exe in RELAUNCHER_TEST_OUTPUT"
mkdir "$work/no programs"
run_script test "$(windows_path "$work/no programs")" && fail "test.cmd passed without its test programs"
says test "test: failed: unit_tests e2e_tests" || fail "test.cmd did not say what failed"

# Programs whose exit code alone would pass them.
mkdir "$work/untrue programs"
cp "$bin_dir/crashing_test_program.exe" "$work/untrue programs/unit_tests.exe"
cp "$bin_dir/summaryless_test_program.exe" "$work/untrue programs/e2e_tests.exe"
run_script test "$(windows_path "$work/untrue programs")" && fail "test.cmd passed programs that did not pass"
says test "unit_tests: failed: exited with code -1073741819 (0xC0000005): ended by an exception" ||
    fail "test.cmd did not fail the program that crashed after its summary"
says test "e2e_tests: failed: exited with 0 but printed no \"[  PASSED  ]\"" ||
    fail "test.cmd did not fail the program that printed no summary"
says test "test: failed: unit_tests e2e_tests" || fail "test.cmd did not say what failed"

# On CI a skip fails the job, unless it is expected on that runner. Under
# Wine the Windows-only cases skip, and no consumer's tools are here.
export GITHUB_ACTIONS=true RELAUNCHER_RUNNER=wine-check RELAUNCHER_TEST_FILTER='WindowsOnly.*'
export RELAUNCHER_EXPECTED_SKIPS
RELAUNCHER_EXPECTED_SKIPS=$(windows_path "$work/expected-skips.txt")
printf '%s\r\n' '# two of the three' \
    'wine-check WindowsOnly.TargetPastMaxPathOnAVolumeWithoutShortNames Wine makes short names everywhere' \
    '*          WindowsOnly.NewFileMarkedAsDownloadedFromTheInternet    Wine keeps no streams' \
    'windows-2022 WindowsOnly.RestartedProgramTakesTheForeground        another runner' \
    >"$work/expected-skips.txt"
run_script test "$(windows_path "$bin_dir")" && fail "test.cmd passed a skip that is not expected on CI"
says test "skip: WindowsOnly.RestartedProgramTakesTheForeground fails the job: no skip of it is expected on wine-check" ||
    fail "test.cmd did not say which skip was not expected"
says test "skip: WindowsOnly.TargetPastMaxPathOnAVolumeWithoutShortNames is expected on wine-check: Wine makes short names everywhere" ||
    fail "test.cmd did not print the reason of a skip listed for its runner"
says test "skip: WindowsOnly.NewFileMarkedAsDownloadedFromTheInternet is expected on wine-check: Wine keeps no streams" ||
    fail "test.cmd did not print the reason of a skip listed for every runner"
says test "test: failed: e2e_tests" || fail "test.cmd did not say what failed"
printf '%s\r\n' 'wine-check WindowsOnly.RestartedProgramTakesTheForeground Wine has no foreground lock' \
    >>"$work/expected-skips.txt"
run_script test "$(windows_path "$bin_dir")" || fail "test.cmd failed on skips that are all expected"
says test "skip: WindowsOnly.RestartedProgramTakesTheForeground is expected on wine-check: Wine has no foreground lock" ||
    fail "test.cmd did not print the reason of an expected skip"
says test "test: unit_tests and e2e_tests passed" || fail "test.cmd did not say that they passed"
for consumer in go npm cmake rust; do
    run_script "$consumer-consumer" && fail "$consumer-consumer.cmd passed a skip that is not expected on CI"
    says "$consumer-consumer" "skip: $consumer-consumer fails the job: no skip of it is expected on wine-check" ||
        fail "$consumer-consumer.cmd did not say that its skip is not expected"
done
printf '%s\r\n' '*          go-consumer    no Go here' >>"$work/expected-skips.txt"
run_script go-consumer || fail "go-consumer.cmd failed on a skip that is expected"
says go-consumer "skip: go-consumer is expected on wine-check: no Go here" ||
    fail "go-consumer.cmd did not print the reason of its expected skip"
unset GITHUB_ACTIONS RELAUNCHER_RUNNER RELAUNCHER_EXPECTED_SKIPS RELAUNCHER_TEST_FILTER

# Wine keeps no access lists: the folder that no one may write to stays
# writable here, which the script must tell rather than pass over.
read_only=$work/read-only
run_script read-only-folder "$(windows_path "$read_only")" && fail "read-only-folder.cmd took a writable folder"
says read-only-folder "stays writable with writes denied to everyone" || fail "read-only-folder.cmd did not say why"
run_script read-only-folder /remove "$(windows_path "$read_only")" || fail "read-only-folder.cmd /remove failed"
[ -e "$read_only" ] && fail "read-only-folder.cmd /remove left the folder"

for consumer in go npm cmake rust; do
    run_script "$consumer-consumer" || fail "$consumer-consumer.cmd failed"
    says "$consumer-consumer" "$consumer-consumer: skipped: this machine has no " ||
        fail "$consumer-consumer.cmd did not say that it skipped, and why"
    says "$consumer-consumer" "passed" && fail "$consumer-consumer.cmd said passed"
done

# Each expected skip names a runner of the workflow (or *), a test of a
# test program here or a consumer's script, and a reason that cmd keeps.
runners=$(sed -n 's/^ *os: *\[\(.*\)\] *$/\1/p' "$source_dir/.github/workflows/ci.yml" | tr -d ' ' | tr ',' '\n')
[ -n "$runners" ] || fail "no runners found in the workflow's matrix"
: >"$work/names.txt"
for program in "$bin_dir"/*_tests.exe; do
    wine "$program" --gtest_list_tests >"$work/list.txt" 2>&1 </dev/null ||
        fail "$(basename "$program") --gtest_list_tests failed"
    tr -d '\r' <"$work/list.txt" | awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }' >>"$work/names.txt"
done
for script in "$source_dir"/scripts/windows/*-consumer.cmd; do
    basename "$script" .cmd >>"$work/names.txt"
done
grep -q '^WindowsOnly\.' "$work/names.txt" || fail "the test programs listed no tests"
while read -r runner name reason; do
    case "$runner" in '' | '#'*) continue ;; esac
    [ "$runner" = '*' ] || grep -qxF -- "$runner" <<<"$runners" ||
        fail "expected-skips.txt: $name: $runner is no runner of the workflow"
    grep -qxF -- "$name" "$work/names.txt" || fail "expected-skips.txt: $name is no test and no consumer"
    [ -n "$reason" ] || fail "expected-skips.txt: $name: no reason"
    case "$reason" in *'!'*) fail "expected-skips.txt: $name: cmd drops the ! of the reason" ;; esac
done < <(tr -d '\r' <"$source_dir/scripts/windows/expected-skips.txt")
[ "$status" = 0 ] && echo "the Windows jobs' scripts ran as they should"
exit "$status"
