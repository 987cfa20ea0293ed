#!/usr/bin/env bash
# ./scripts/run from a clean build directory to a serving program: starts it in browser mode,
# fetches the page with the printed URL, checks that a request without the token is refused,
# stops it with SIGTERM and expects exit status 0. The build type is the test build's own, so the
# compiler cache already holds the program's objects and the check costs a link, not a rebuild.
# The build folder must sit as deep below the file system root as the test build (a sibling of
# it), since the cache keys hold paths relative to the build folder.
#   run_script_check.sh <source dir> <scratch dir> <build dir> [build type]
set -euo pipefail
src=$1
scratch=$2
build_dir=$3
build_type=${4:-Release}
rm -rf "$scratch" "$build_dir"
mkdir -p "$scratch/data"
out="$scratch/out.txt"

# Every compile the cache serves is listed in the stats log; the count shows whether this check
# cost a link or a second build.
stats_log="$scratch/ccache-stats.log"
CCACHE_STATSLOG="$stats_log" \
WB_RUN_BUILD_DIR="$build_dir" WB_RUN_BUILD_TYPE="$build_type" WIREBENCH_DATA_DIR="$scratch/data" DISPLAY= WAYLAND_DISPLAY= \
  "$src/scripts/run" --browser >"$out" 2>"$scratch/err.txt" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

# The build comes first; the program prints its URL once it serves. The loop ends as soon as
# the line is there, or when the process has ended.
url=""
while kill -0 "$pid" 2>/dev/null; do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$out" || true)
  [ -n "$url" ] && break
  sleep 0.2
done
if [ -z "$url" ]; then
  echo "no URL printed; stdout:"; cat "$out"; echo "stderr:"; tail -50 "$scratch/err.txt"
  exit 1
fi

if [ -f "$stats_log" ]; then
  compiles=$(grep -c '^#' "$stats_log" || true)
  missed=$(grep -c '^cache_miss$' "$stats_log" || true)
  echo "compiler cache: $((compiles - missed)) of $compiles compiles served from the cache"
fi

python3 - "$url" <<'PY'
import sys, urllib.request, urllib.error
url = sys.argv[1]
page = urllib.request.urlopen(url).read().decode()
assert "<title>WireBench</title>" in page, page[:200]
base = url.split("?")[0]
try:
    urllib.request.urlopen(base)
    raise SystemExit("a request without the token was answered")
except urllib.error.HTTPError as e:
    assert e.code == 403, e.code
print("page served, request without token refused")
PY

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
grep -q "^\[wirebench\] connection store at $scratch/data$" "$scratch/err.txt"
[ "$status" = 0 ] || { echo "exit status $status"; exit 1; }
echo "stopped cleanly"
