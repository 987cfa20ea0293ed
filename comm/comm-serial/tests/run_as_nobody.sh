#!/bin/sh
# Runs the serial tests again as the unprivileged user "nobody", so that what only root gets past
# (a terminal left in exclusive mode, a device node only root may open) fails here. Started as
# root by CTest; as any other user the ordinary run already is such a run, and this one skips.
set -eu
binary="$1"
if [ "$(id -u)" != 0 ]; then
    echo "not root: the ordinary run of the serial tests already runs as an ordinary user"
    exit 77
fi
if ! command -v setpriv >/dev/null 2>&1; then
    echo "setpriv is not installed (util-linux)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
# The build tree may not be reachable for nobody: run a copy from a directory of its own.
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cp "$binary" "$dir/serial_tests"
chmod 755 "$dir" "$dir/serial_tests"
cd "$dir"
exec_status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- env CI="${CI:-}" "$dir/serial_tests" || exec_status=$?
exit "$exec_status"
