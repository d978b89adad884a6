#!/usr/bin/env bash
# Builds the CLI and the platform sandbox, starts the sandbox on a free port
# with a fresh state and authors a course on it with the real CLI, showing
# each step's JSON. The sandbox is stopped on exit, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vantorel-cli vantorel-sandbox
cli=$PWD/build/release/vantorel-cli
sandbox=$PWD/build/release/vantorel-sandbox

work=$(mktemp -d)
sandbox_pid=
stop_sandbox() {
  if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
    kill "$sandbox_pid"
    wait "$sandbox_pid" || true
  fi
  rm -rf "$work"
}
trap stop_sandbox EXIT

token=demo-token-$RANDOM$RANDOM
tenant=3f2504e0-4f89-41d3-9a0c-0305e82c3301
"$sandbox" --listen 127.0.0.1:0 --token "$token" --tenant-uuid "$tenant" >"$work/ready" 2>"$work/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.log" >&2; exit 1; }
  sleep 0.1
done
base_url=$(head -n1 "$work/ready")
[ -n "$base_url" ] || { echo "the sandbox did not start" >&2; exit 1; }
echo "sandbox listening at $base_url"

# The CLI keeps its credentials under the XDG configuration directory: use a
# throw-away one so the user's own login stays untouched.
export XDG_CONFIG_HOME=$work/config VANTOREL_BASE_URL=$base_url
unset VANTOREL_JWT_TOKEN VANTOREL_TENANT_UUID

# Shows a step as a command line that can be pasted back into a shell.
step() {
  local shown='$ vantorel-cli' arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9._,:/=@+-]+$ ]]; then shown+=" $arg"; else shown+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  echo
  echo "$shown"
  "$cli" "$@" | tee "$work/last.json"
}
# A member of the last step's data, by jq path ("id", "vr_manager.token").
last_field() { jq -r ".data.$1" "$work/last.json"; }
last_id() { last_field id; }

step auth login --jwt-token "$token" --tenant-uuid "$tenant"
step auth status
step course create --name "Linux 运维入门" --period 8 --description "从命令行到服务部署"
course=$(last_id)
step chapter create --name "第一章 基础" --course-id "$course"
chapter1=$(last_id)
step chapter create --name "第二章 进阶" --course-id "$course"
chapter2=$(last_id)
step chapter reorder "$course" --ids "$chapter2,$chapter1"
step scenario create --name "文件与权限" --chapter-id "$chapter1" --duration 45
scenario=$(last_id)
step element init --scenario-id "$scenario" --type training --name "权限实训"
element=$(last_id)
step element update "$element" --type training \
  --content '{"name_config":{"task_list_name":"实训任务","knowledge_name":"知识点"},"knowledge":[{"name":"chmod","describe":"修改权限","order":"1"}]}'
# A learn-material element from a two-page PDF written here: uploaded to the
# sandbox's object store and really converted, page by page, into images.
make_pdf() {
  local LC_ALL=C body xref i o
  local objs=(
    "<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Resources << >> /Contents 4 0 R >>"
    $'<< /Length 42 >>\nstream\n0.2 0.4 0.8 rg 40 40 320 220 re f 0 0 0 RG\nendstream'
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Resources << >> /Contents 6 0 R >>"
    $'<< /Length 42 >>\nstream\n0.9 0.5 0.1 rg 80 60 240 180 re f 0 0 0 RG\nendstream'
  )
  local offsets=()
  body=$'%PDF-1.4\n'
  for i in "${!objs[@]}"; do
    offsets+=("${#body}")
    body+="$((i + 1)) 0 obj"$'\n'"${objs[$i]}"$'\nendobj\n'
  done
  xref=${#body}
  body+=$'xref\n0 7\n0000000000 65535 f \n'
  for o in "${offsets[@]}"; do body+="$(printf '%010d 00000 n ' "$o")"$'\n'; done
  body+=$'trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n'"$xref"$'\n%%EOF\n'
  printf '%s' "$body" >"$1"
}
make_pdf "$work/handout.pdf"
step element create-or-update-learn-material --file "$work/handout.pdf" --scenario-id "$scenario" --name "课程讲义"
step task create --element-id "$element" --name "创建只读文件" --layer 1 --description "创建 /tmp/report 并设为只读"
task=$(last_id)
step task condition create --element-id "$element" --task-id "$task" --name "文件只读" --type 0 --layer 1 \
  --score 10 --script '{"cmd":"test -r /tmp/report && ! test -w /tmp/report"}'
condition=$(last_id)
step resource course create "$course" --name "ubuntu-lab" --image-name ubuntu --image-tag 22.04 \
  --connections ssh --identifier container --cpu 1 --memory 2048
resource=$(last_id)
step course publish "$course" --name "Linux 运维入门" --description "第一版"
step course get "$course"

# An image build from a Dockerfile and one context file (uploaded to the
# object store) on the sandbox's region image builder
# (no container engine runs: the builder checks the Dockerfile and
# simulates the build), then the image saved into the catalogue.
step registry create
printf 'FROM vantorel/ubuntu:22.04\nCOPY hello.sh /usr/local/bin/hello.sh\nCMD ["bash"]\n' >"$work/Dockerfile"
printf '#!/bin/sh\necho "hello from linux-lab"\n' >"$work/hello.sh"
step image build start --name linux-lab --tag v1 --dockerfile "@$work/Dockerfile" --files "$work/hello.sh"
region_url=$(last_field region_url)
region_token=$(last_field region_token)
build_id=$(last_field build_id)
platform_build_id=$(last_field platform_build_id)
platform_tag_id=$(last_field platform_tag_id)
step image build wait --region-url "$region_url" --region-token "$region_token" --build-id "$build_id" \
  --poll-interval-seconds 1 --max-attempts 30
step image build save --platform-build-id "$platform_build_id" --platform-tag-id "$platform_tag_id"
step image list --name linux-lab

# A lab environment: the scenario previewed in a classroom, a playground
# opened on the training element, its resource started on the sandbox's
# region service (simulated: nothing runs on this machine), and the task's
# automatic check, whose verdict arrives over the messaging service.
step scenario preview "$scenario"
classroom=$(last_field classroom_id)
step playground init --business-id "$classroom" --content-id "$element"
playground=$(last_field uuid)
step playground catalog --business-id "$classroom"
region_base=$(last_field base_url)
vr_token=$(last_field vr_manager.token)
step playground deduction cert --content-resource-id "$resource" --business-id "$classroom"
cert=$(last_field cert)
step playground payload --business-id "$classroom" --content-resource-ids "$resource"
content=$(last_field content)
step region resource create --base-url "$region_base" --token "$vr_token" --content-base64 "$content" --cert "$cert"
step playground detect-wait --uuid "$playground" --condition-id "$condition" --base-url "$region_base" \
  --token "$vr_token" --business-id "$classroom" --user-id 1 --timeout 30
# The course as a file: exported to YAML, planned (nothing to do) and
# applied again, which changes nothing.
step export "$course" -o "$work/course.yaml"
head -n 12 "$work/course.yaml"
step plan -f "$work/course.yaml"
[ "$(jq -c .data.operations "$work/last.json")" = "[]" ] || { echo "the exported course plans changes" >&2; exit 1; }
step apply -f "$work/course.yaml"
[ "$(jq -c .data.operations "$work/last.json")" = "[]" ] || { echo "re-applying the export changed the course" >&2; exit 1; }
step auth logout
echo
echo "done: the course, its outline, its review, the built image and a checked lab task are in the sandbox; stopping it"
