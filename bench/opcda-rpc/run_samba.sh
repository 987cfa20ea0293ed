#!/usr/bin/env bash
# Signed calls per second against Samba's endpoint mapper: our client (wb_bench_opcda_rpc
# --calls) and impacket's client making the same ept_map call. Starts samba-dcerpcd in a network
# namespace of its own (needs root), runs both, and removes everything again.
#
# Usage: bench/opcda-rpc/run_samba.sh BUILD_DIR [seconds]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
ns=wbopcdabench$$
dir=$(mktemp -d)
password=Wb-Bench-1
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir"/{private,lock,state,cache,pid,ncalrpc,log}
cat > "$dir/smb.conf" <<CONF
[global]
  workgroup = WBTEST
  netbios name = WBSAMBA
  server role = standalone server
  passdb backend = tdbsam:$dir/private/passdb.tdb
  private dir = $dir/private
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  pid directory = $dir/pid
  ncalrpc dir = $dir/ncalrpc
  binddns dir = $dir/private
  log file = $dir/log/%m.log
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  rpc start on demand helpers = no
  load printers = no
CONF
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$dir/smb.conf" -a -s root >/dev/null
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" /usr/libexec/samba/samba-dcerpcd -s "$dir/smb.conf" --libexec-rpcds -F --no-process-group -d0 &
pid=$!
for _ in $(seq 50); do
  ip netns exec "$ns" bash -c 'exec 3<>/dev/tcp/127.0.0.1/135' 2>/dev/null && break
  sleep 0.1
done
ours=$(ip netns exec "$ns" "$build/bench/wb_bench_opcda_rpc" --calls 127.0.0.1 135 WBSAMBA root "$password" "$seconds")
echo "$ours"
theirs=$(ip netns exec "$ns" /usr/bin/python3 "$here/impacket_client.py" 127.0.0.1 135 WBSAMBA root "$password" "$seconds")
echo "$theirs"
# The comparison line in the format every benchmark ends with (bench/support/ratio.hpp).
rate() { sed -n 's/.* calls: \([0-9.]*\) per second.*/\1/p' <<<"$1"; }
awk -v a="$(rate "$ours")" -v b="$(rate "$theirs")" 'BEGIN {
  r = (a > 0 && b > 0) ? sprintf("%.2f", a / b) : "-"
  printf "RATIO opcda_rpc/signed-ept-map-calls: ours %s calls/s, impacket %s calls/s, ratio %s\n",
         a == "" ? "-" : a, b == "" ? "-" : b, r
}'
