#!/usr/bin/env bash
# Installs what is missing, then builds and runs the test suite three times:
# a plain Release build and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer run every test; a build with ThreadSanitizer
# runs the tests of the code that has threads (see tsan_tests below).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh" --tests
jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The test suites that start threads: the supervisor and its hang watcher, the
# server manager, the console buffer, the backups (the copy's hash thread),
# the downloads and the local HTTPS server, the menu's server views, the
# rotating log's compression thread, the alert sender; and the panel in a
# real browser.
tsan_tests='^(Guarded|SupervisorTest|ServerManagerTest|ConsoleBuffer|HangWatcherTest|StatusPingTest|RestartTest'
tsan_tests+='|Incremental|CopyDir|CopyFile|BackupAction|WorldE2E|BackupE2E.*|RestoreAction'
tsan_tests+='|DownloadTest|HttpGet|CoreDownloadTest|GetJsonTest|CatalogTest|MenuServer|MenuTerminalServer'
tsan_tests+='|PanelLogTest|BackupOp|RestoreOp|LoginThrottle|WebSessions|RotatingLog|AlertSenderTest|CrashAlertTest|ScheduleE2E|ScheduledTaskTest)\.|^web_panel_browser$'
for variant in release sanitize tsan; do
  dir="$here/build/test-$variant"
  # The sanitizer builds keep line tables only (-g1): their reports name
  # files and lines, and the Boost.Beast code of the panel compiles in far
  # less time and memory than with full debug information.
  debug=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  ctest_args=()
  case "$variant" in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    sanitize) flags=("${debug[@]}" -DHESTREL_SANITIZE=ON) ;;
    tsan)
      flags=("${debug[@]}" -DHESTREL_TSAN=ON)
      ctest_args=(-R "$tsan_tests")
      # Reports of the programs the tests start (the supervisor outlives its
      # test) land in files; any of them fails the run. A test runs hestrel
      # as another user too, who may not reach the build tree: the reports
      # go to a folder of their own under /tmp, writable by all (sticky,
      # like /tmp itself); the suppressions are copied there, for the same
      # reason, where every user can read them.
      reports="$(mktemp -d /tmp/hestrel-tsan-XXXXXX)"
      chmod 1777 "$reports"
      install -m 0644 "$here/testsupport/tsan.supp" "$reports/tsan.supp"
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report:suppressions=$reports/tsan.supp"
      ;;
  esac
  echo "== $variant build"
  cmake -S "$here" -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $variant tests"
  status=0
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "${ctest_args[@]}") || status=$?
  if [ "$variant" = tsan ] && compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report*
    echo "== ThreadSanitizer reported the above"
    status=1
  fi
  if [ "$variant" = tsan ] && [ "$status" -eq 0 ]; then rm -rf "$reports"; fi
  [ "$status" -eq 0 ] || exit "$status"
done
echo "== all tests passed"
