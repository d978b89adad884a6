#!/usr/bin/env bash
# Whole-process benchmarks of the performance goals, run by hand (not in CI),
# printed as one table: our binary next to `curl -s`, `jq .`, `curl -T` and a
# g++ -O2 hello-world, each figure the median of several runs.
#
#   bench/startup.sh [path/to/vantorel-cli]
#
#   RUNS=N        timed runs per command (default 100)
#   LARGE_RUNS=N  timed runs for the large answer against jq (default 5)
#   SIZE_MIB=N    upload size (default 1024; the upload also runs at N/4 to
#                 show that peak memory does not grow with the file)
#   SKIP_UPLOAD=1 leave the upload out
#
# Needs hyperfine, jq, curl, openssl, python3, g++ and GNU time; with
# valgrind installed it adds instruction counts, which stay steady on a busy
# machine where wall times do not.
#
# Goals:
#   call    one platform call <= 0.95x curl -s of the same request (HTTP, and
#           HTTPS with the system CA directory against curl --cacert)
#   start   --help and auth status <= 1.5x the hello-world, peak RSS <= 6 MiB
#   large   re-indenting a 50 MB answer >= 12x faster than jq ., peak RSS
#           <= 1.3x the body + 16 MiB for every shape
#   upload  1 GiB upload wall <= 1.05x curl -T, peak RSS <= 12 MiB and the
#           same for a smaller file
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "${1:-$here/../build/release/vantorel-cli}")
runs=${RUNS:-100}
source "$here/lib/scratch_home.sh"
results="$work/results.tsv"  # goal, what, ours, peer, ratio, target, met
: > "$results"

# ---- fixtures ---------------------------------------------------------------
printf '#include <cstdio>\nint main() { std::puts("hello, world"); }\n' > "$work/hello.cpp"
g++ -O2 -o "$work/hello" "$work/hello.cpp"

source "$here/lib/call_servers.sh"
course="$www/api/tenant/t1/course"
# Three shapes of a ~50 MB `data`: a list of objects, one huge string, and
# deeply nested objects. The bare data goes to jq.
python3 - "$course" "$work" <<'EOF'
import json, os, sys
course, work = sys.argv[1], sys.argv[2]
target = 50 * 1000 * 1000
item = {"id": 0, "title": "第一章 <intro> & more", "tags": ["a", "b"], "score": 12.5, "ok": True, "none": None}
n = target // len(json.dumps(item, ensure_ascii=False).encode())
shapes = {
    "101": [dict(item, id=i) for i in range(n)],
    "102": ("lorem ipsum \u2028 <b>&amp; \"q\" \\ " * (target // 40))[:target],
}
nested = {"leaf": "x"}
for depth in range(64):
    nested = {"d%d" % depth: nested, "n": depth}
one = json.dumps(nested, separators=(",", ":"))
shapes["103"] = [nested] * (target // len(one))
for name, data in shapes.items():
    raw = json.dumps(data, separators=(",", ":"), ensure_ascii=False)
    os.makedirs(os.path.join(course, name), exist_ok=True)
    with open(os.path.join(course, name, "detail"), "w") as f:
        f.write('{"status":0,"data":' + raw + "}")
    with open(os.path.join(work, "data-%s.json" % name), "w") as f:
        f.write(raw)
EOF

# ---- measuring --------------------------------------------------------------
# median wall seconds of each command, one per line, in the order given
median_times() {  # runs, warm-up runs, then name command pairs
  local n=$1 warmup=$2
  shift 2
  local args=()
  while (($#)); do args+=(-n "$1" "$2"); shift 2; done
  hyperfine -N --style none --warmup "$warmup" --runs "$n" --export-json "$work/h.json" "${args[@]}" > /dev/null 2>&1
  python3 -c 'import json,sys; [print(r["median"]) for r in json.load(open(sys.argv[1]))["results"]]' "$work/h.json"
}
median_rss_kib() {  # command...: median peak RSS of five runs
  for _ in 1 2 3 4 5; do /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; done | sort -n | sed -n 3p
}
instructions() {  # command...: instructions executed, with everything it loads
  command -v valgrind > /dev/null || { echo -; return; }
  local n vars=()
  # valgrind does not follow an exec: set the variables around it instead.
  if [[ $1 == env ]]; then
    shift
    while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  fi
  n=$(env "${vars[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | tail -n1)
  echo "${n:--}"  # "-" when the run under valgrind gave no count
}
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$results"; }
ratio() { [[ $1 == - || $2 == - ]] && echo - || python3 -c "print(f'{$1/$2:.2f}')"; }
check() { python3 -c "print('yes' if $1 else 'NO')"; }
ms() { python3 -c "print(f'{$1*1000:.2f} ms')"; }
mib() { python3 -c "print(f'{$1/1024:.1f} MiB')"; }
mi() { [[ $1 == - ]] && echo - || python3 -c "print(f'{$1/1e6:.2f} M')"; }

creds=(env VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1)
curl_headers=(-H "Authorization: tok" -H "Request-Src: 1" -H "Platform-Id: 1")

# Goal: one platform call
# The variables are set for hyperfine, which passes them on to both commands
# (curl reads none of them): wrapping only ours in env(1) would charge it an
# extra exec.
mapfile -t t < <(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL=$http median_times "$runs" 10 \
  ours "$cli course get 42" \
  curl "curl -s ${curl_headers[*]} $http/api/tenant/t1/course/42/detail")
row call "course get (http) wall" "$(ms "${t[0]}")" "$(ms "${t[1]}")" "$(ratio "${t[0]}" "${t[1]}")" "<= 0.95" \
  "$(check "${t[0]} <= 0.95 * ${t[1]}")"
ours_i=$(instructions "${creds[@]}" VANTOREL_BASE_URL="$http" "$cli" course get 42)
curl_i=$(instructions curl -s "${curl_headers[@]}" "$http/api/tenant/t1/course/42/detail")
row call "course get (http) instructions" "$(mi "$ours_i")" "$(mi "$curl_i")" \
  "$([[ $ours_i == - ]] && echo - || ratio "$ours_i" "$curl_i")" "" ""
# The same for HTTPS (curl verifies with the CA file it is given).
mapfile -t t < <(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL=$https SSL_CERT_DIR=$tls/dir \
  median_times "$runs" 10 \
  ours "$cli course get 42" \
  curl "curl -s --cacert $tls/ca.pem ${curl_headers[*]} $https/api/tenant/t1/course/42/detail")
row call "course get (https) wall" "$(ms "${t[0]}")" "$(ms "${t[1]}")" "$(ratio "${t[0]}" "${t[1]}")" "<= 0.95" \
  "$(check "${t[0]} <= 0.95 * ${t[1]}")"

# Goal: start-up of commands that do not touch the network
mapfile -t t < <(median_times "$runs" 10 hello "$work/hello" help "$cli --help" status "$cli auth status")
hello_i=$(instructions "$work/hello")
hello_rss=$(median_rss_kib "$work/hello")
for i in 1 2; do
  name=$([[ $i == 1 ]] && echo "--help" || echo "auth status")
  if [[ $i == 1 ]]; then cmd=("$cli" --help); else cmd=("$cli" auth status); fi
  row start "$name wall" "$(ms "${t[$i]}")" "$(ms "${t[0]}")" "$(ratio "${t[$i]}" "${t[0]}")" "<= 1.5" \
    "$(check "${t[$i]} <= 1.5 * ${t[0]}")"
  ins=$(instructions "${cmd[@]}")
  row start "$name instructions" "$(mi "$ins")" "$(mi "$hello_i")" \
    "$([[ $ins == - ]] && echo - || ratio "$ins" "$hello_i")" "" ""
  rss=$(median_rss_kib "${cmd[@]}")
  row start "$name peak RSS" "$(mib "$rss")" "$(mib "$hello_rss")" "" "<= 6 MiB" "$(check "$rss <= 6 * 1024")"
done

# Goal: large answers, against jq . of the bare data
for shape in 101:list 102:string 103:nested; do
  id=${shape%%:*} name=${shape#*:}
  body_kib=$(($(stat -c %s "$course/$id/detail") / 1024))
  rss=$(median_rss_kib "${creds[@]}" VANTOREL_BASE_URL="$http" "$cli" course get "$id")
  row large "$name: peak RSS (body $(mib "$body_kib"))" "$(mib "$rss")" "" "" "<= $(mib "$((body_kib * 13 / 10 + 16384))")" \
    "$(check "$rss <= $body_kib * 1.3 + 16384")"
  [[ $name == list ]] || continue
  mapfile -t t < <(VANTOREL_JWT_TOKEN=tok VANTOREL_TENANT_UUID=t1 VANTOREL_BASE_URL=$http \
    median_times "${LARGE_RUNS:-5}" 1 ours "$cli course get $id" jq "jq . $work/data-$id.json")
  row large "$name: wall (speed-up over jq)" "$(ms "${t[0]}")" "$(ms "${t[1]}")" "$(ratio "${t[1]}" "${t[0]}")x" \
    ">= 12x" "$(check "${t[1]} >= 12 * ${t[0]}")"
done

# Goal: upload (its own script, which prints tab-separated rows as well)
if [[ -z ${SKIP_UPLOAD:-} ]]; then
  ROWS=1 "$here/upload_bench.sh" "$cli" >> "$results"
fi

printf '\n%-7s %-38s %12s %12s %8s %12s %4s\n' goal measure ours peer ratio target met
# A tab is white space to read(1), which would merge empty columns: split
# at a separator that is not.
while IFS=$'\x1f' read -r goal what ours peer r target met; do
  printf '%-7s %-38s %12s %12s %8s %12s %4s\n' "$goal" "$what" "$ours" "$peer" "$r" "$target" "$met"
done < <(tr '\t' '\037' < "$results")
echo "peer: curl -s for call, the g++ -O2 hello-world for start, jq . for large, curl -T for upload"
echo "load: $(uptime | sed 's/.*load average: //')"
