# shellcheck shell=bash
# Shared by the test steps. Every step leaves its results as JUnit reports (*.xml) in $RK_REPORT_DIR:
# ctest's and the browser runner's own, or one written here by `check` for the steps that check things
# themselves. scripts/test.sh gives each step a folder of its own and adds the reports up; a step run by
# hand uses build/reports/<step>. Expects $root (the source folder) to be set.

# reports_begin NAME: an empty report folder for this step, unless the caller already gave one.
reports_begin() {
  if [ -z "${RK_REPORT_DIR:-}" ]; then
    export RK_REPORT_DIR="${root:?}/build/reports/$1"
    rm -rf "$RK_REPORT_DIR"
  fi
  mkdir -p "$RK_REPORT_DIR"
}

xml_escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' <<<"$1"; }

# report_case SUITE NAME [FAILURE]: adds one test case to $RK_REPORT_DIR/SUITE.xml, failed when FAILURE
# (its text) is given. The file is a complete document after every call, so a step that dies half-way
# still leaves a readable report.
report_case() {
  : "${RK_REPORT_DIR:?reports_begin first}"
  local file="$RK_REPORT_DIR/$1.xml" name
  name=$(xml_escape "$2")
  if [ -f "$file" ]; then
    sed -i '$d' "$file"
  else
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="%s">\n' "$(xml_escape "$1")" >"$file"
  fi
  if [ $# -ge 3 ]; then
    printf '<testcase name="%s" classname="%s"><failure message="failed">%s</failure></testcase>\n' \
      "$name" "$1" "$(xml_escape "$3")" >>"$file"
  else
    printf '<testcase name="%s" classname="%s"/>\n' "$name" "$1" >>"$file"
  fi
  echo '</testsuite>' >>"$file"
}

# check SUITE "what" command...: runs the command, prints "ok"/"FAIL" with what it checked (and the
# command's own output) and records the case; returns the command's success.
check() {
  local suite=$1 what=$2 out
  shift 2
  if out=$("$@" 2>&1); then
    echo "ok   $what"
    [ -n "$out" ] && echo "$out"
    report_case "$suite" "$what"
  else
    echo "FAIL $what"
    [ -n "$out" ] && echo "$out"
    report_case "$suite" "$what" "$out"
    return 1
  fi
}

# report_counts DIR|FILE...: "passed failed skipped" over the reports (of a folder: every report in it),
# counted as ctest's and the node runner's own summaries count: a case fails on <failure> or <error>, or
# when ctest could not start it (status "notrun" without a SKIP_ reason); a ctest test that skipped itself
# passes; a skipped or to-do case of the node runner is skipped; a disabled test is left out. A node test
# with subtests is reported as a suite and counts through its subtests.
report_counts() {
  local files=() p f
  for p in "$@"; do
    if [ -d "$p" ]; then
      for f in "$p"/*.xml; do [ -e "$f" ] && files+=("$f"); done
    elif [ -e "$p" ]; then
      files+=("$p")
    fi
  done
  ((${#files[@]})) || { echo "0 0 0"; return; }
  awk '
    # Where the tag that starts s ends: at the first ">" outside a quoted value.
    function tag_end(s,   i, c, quoted) {
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\"") quoted = !quoted
        else if (c == ">" && !quoted) return i
      }
      return length(s)
    }
    function close_case() {
      if (!open) return
      if (disabled) {}
      else if (todo) skipped++
      else if (bad || (notrun && !selfskip)) failed++
      else if (skip && !selfskip) skipped++
      else passed++
      open = 0
    }
    {
      line = $0
      while (match(line, /<(testcase|\/testcase|failure|error|skipped)[ >\/]/)) {
        tag = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH - 1)
        end = tag_end(line)
        attrs = substr(line, 1, end)
        line = substr(line, end + 1)
        if (tag == "testcase") {
          close_case()
          open = 1; bad = 0; skip = 0; todo = 0; selfskip = 0
          notrun = (attrs ~ /status="notrun"/)
          disabled = (attrs ~ /status="disabled"/)
          if (attrs ~ /\/>$/) close_case()
        } else if (tag == "/testcase") {
          close_case()
        } else if (open && (tag == "failure" || tag == "error")) {
          bad = 1
        } else if (open && tag == "skipped") {
          skip = 1
          if (attrs ~ /type="todo"/) todo = 1
          if (attrs ~ /message="SKIP_/) selfskip = 1
        }
      }
    }
    END { close_case(); printf "%d %d %d\n", passed, failed, skipped }
  ' "${files[@]}"
}

# step_counts DIR STATUS: report_counts, where a step that ended with a non-zero STATUS but reported no
# failed case counts one.
step_counts() {
  local passed failed skipped
  read -r passed failed skipped <<<"$(report_counts "$1")"
  [ "$2" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  echo "$passed $failed $skipped"
}

# report_line DIR STATUS: prints "N passed, N failed" for the step; returns non-zero when anything failed.
report_line() {
  local passed failed skipped
  read -r passed failed skipped <<<"$(step_counts "$1" "$2")"
  [ "$skipped" -gt 0 ] && echo "($skipped skipped)"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# cannot_run REASON: for a step that cannot get as far as its tests (packages, build, broker): records
# one failed case with the reason, prints the closing line and ends the step.
cannot_run() {
  echo "$1" >&2
  report_case not-run "$1" "$1"
  report_line "$RK_REPORT_DIR" 1
  exit 1
}

# run_ctest PRESET [ctest arguments]: the preset's tests under ctest, reported to $RK_REPORT_DIR.
run_ctest() {
  local preset=$1 status
  shift
  ctest --preset "$preset" --output-junit "$RK_REPORT_DIR/ctest-$preset.xml" "$@"
  status=$?
  report_line "$RK_REPORT_DIR" "$status"
}

# start_mosquitto: a real broker on a free loopback port for the broker tests; exports RK_MQTT_PORT and
# stops the broker by its PID when the step's shell exits.
start_mosquitto() {
  local conf port tries=0
  conf=$(mktemp)
  while [ $tries -lt 20 ]; do
    port=$((20000 + RANDOM % 40000))
    printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$conf"
    mosquitto -c "$conf" >/dev/null 2>&1 &
    MOSQUITTO_PID=$!
    for _ in $(seq 1 50); do
      if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
        export RK_MQTT_PORT=$port
        trap 'kill $MOSQUITTO_PID 2>/dev/null; wait $MOSQUITTO_PID 2>/dev/null' EXIT
        echo "mosquitto на 127.0.0.1:$port (PID $MOSQUITTO_PID)"
        return 0
      fi
      kill -0 $MOSQUITTO_PID 2>/dev/null || break
      sleep 0.1
    done
    kill $MOSQUITTO_PID 2>/dev/null
    tries=$((tries + 1))
  done
  echo "mosquitto не запустился" >&2
  return 1
}
