#!/usr/bin/env bash
# A course as a file, timed against the sandbox: `apply` of a new course of
# about 500 records (one process, one kept-alive connection), `export` of it,
# and beside them the same course authored with one CLI process per record.
#   bench/coursefile_apply.sh [RUNS]     (default 5; medians are printed)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
cmake --preset release >/dev/null
cmake --build --preset release --target vantorel-cli vantorel-sandbox >/dev/null
cli=$PWD/build/release/vantorel-cli
. bench/lib/sandbox.sh
start_sandbox build/release/vantorel-sandbox bench-token bench-tenant
export VANTOREL_BASE_URL=$base VANTOREL_JWT_TOKEN=bench-token VANTOREL_TENANT_UUID=bench-tenant
export XDG_CONFIG_HOME=$work/config

# 1 course, 4 chapters, 16 scenarios, 32 elements (a training element with
# 4 tasks of 6 conditions and a report in each scenario): 501 records.
document() {
  echo "course:"
  echo "  name: $1"
  echo "  period: 8"
  echo "  chapters:"
  for c in 1 2 3 4; do
    echo "    - name: chapter-$c"
    echo "      scenarios:"
    for s in 1 2 3 4; do
      echo "        - name: scenario-$c-$s"
      echo "          duration: 30"
      echo "          elements:"
      echo "            - type: training"
      echo "              name: lab-$c-$s"
      echo "              content: {knowledge: [{name: k, describe: d, order: \"1\"}]}"
      echo "              tasks:"
      for t in 1 2 3 4; do
        echo "                - name: task-$t"
        echo "                  layer: 1"
        echo "                  conditions:"
        for k in 1 2 3 4 5 6; do
          echo "                    - {name: check-$k, type: 0, layer: 1, score: 2.5, script: {cmd: \"test -f /tmp/$k\"}}"
        done
      done
      echo "            - type: creative"
      echo "              name: report-$c-$s"
      echo "              content: {template: write it up}"
    done
  done
}
records=501

ms() { echo $(( ($2 - $1) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

apply_times=()
export_times=()
for run in $(seq "$runs"); do
  document "bench-course-$run" >"$work/course.yaml"
  start=$(date +%s%N)
  "$cli" apply -f "$work/course.yaml" >"$work/applied.json" 2>/dev/null
  end=$(date +%s%N)
  apply_times+=("$(ms "$start" "$end")")
  course=$(jq -r .data.course_id "$work/applied.json")
  done_ops=$(jq '.data.operations | length' "$work/applied.json")
  [ "$done_ops" -eq "$records" ] || { echo "apply ran $done_ops operations, expected $records" >&2; exit 1; }
  start=$(date +%s%N)
  "$cli" export "$course" -o "$work/exported.yaml" >/dev/null
  end=$(date +%s%N)
  export_times+=("$(ms "$start" "$end")")
done
apply_ms=$(printf '%s\n' "${apply_times[@]}" | median)
export_ms=$(printf '%s\n' "${export_times[@]}" | median)

# The same course with one CLI process per record.
id_of() { [[ $1 =~ \"id\":\ ([0-9]+) ]] && echo "${BASH_REMATCH[1]}"; }
start=$(date +%s%N)
out=$("$cli" course create -n bench-by-process --period 8)
course=$(id_of "$out")
for c in 1 2 3 4; do
  chapter=$(id_of "$("$cli" chapter create -n "chapter-$c" --course-id "$course")")
  for s in 1 2 3 4; do
    scenario=$(id_of "$("$cli" scenario create -n "scenario-$c-$s" --chapter-id "$chapter" --duration 30)")
    element=$(id_of "$("$cli" element init --scenario-id "$scenario" --type training -n "lab-$c-$s" \
      --content '{"knowledge":[{"name":"k","describe":"d","order":"1"}]}')")
    for t in 1 2 3 4; do
      task=$(id_of "$("$cli" task create --element-id "$element" -n "task-$t" --layer 1 --listorder-id $((t - 1)))")
      for k in 1 2 3 4 5 6; do
        "$cli" task condition create --element-id "$element" --task-id "$task" --name "check-$k" --type 0 --layer 1 \
          --score 2.5 --listorder-id $((k - 1)) --script "{\"cmd\":\"test -f /tmp/$k\"}" >/dev/null
      done
    done
    "$cli" element init --scenario-id "$scenario" --type creative -n "report-$c-$s" \
      --content '{"template":"write it up"}' >/dev/null
  done
done
end=$(date +%s%N)
process_ms=$(ms "$start" "$end")

printf '%-44s %10s %14s\n' "what ($records records)" "total ms" "ms per record"
printf '%-44s %10s %14s\n' "apply -f (one process, median of $runs)" "$apply_ms" \
  "$(awk -v t="$apply_ms" -v n="$records" 'BEGIN {printf "%.2f", t / n}')"
printf '%-44s %10s %14s\n' "export -o (median of $runs)" "$export_ms" "-"
printf '%-44s %10s %14s\n' "one CLI process per record" "$process_ms" \
  "$(awk -v t="$process_ms" -v n="$records" 'BEGIN {printf "%.2f", t / n}')"
