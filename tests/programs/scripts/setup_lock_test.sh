#!/usr/bin/env bash
# scripts/setup while another program holds the package database's lock: it waits for the
# lock instead of failing at once. A helper holds the lock for three seconds (a POSIX record
# lock, as apt and dpkg take it) and lets it go when it ends, whatever happens to the test.
# Setup is made to see one installed package (curl) as missing, so that it runs apt-get,
# which then finds the package there and leaves it as it is.
#   setup_lock_test.sh SOURCE_DIR
set -euo pipefail
src=$1
lock=/var/lib/dpkg/lock-frontend
skip() { echo "setup lock test skipped: $*" >&2; exit 77; }
fail() { echo "setup lock test: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "needs root to take $lock"
[ -e "$lock" ] || skip "no $lock"
command -v python3 >/dev/null || skip "no python3 for the lock helper"
dpkg-query -W -f='${Status}' curl 2>/dev/null | grep -q 'install ok installed' || skip "curl is not installed"

scratch=$(mktemp -d)
helper=
cleanup() {
  [ -z "$helper" ] || kill "$helper" 2>/dev/null || true
  [ -z "$helper" ] || wait "$helper" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# dpkg-query that calls curl missing and answers for everything else.
mkdir "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<'SHIM'
#!/bin/sh
for a in "$@"; do [ "$a" = curl ] && exit 1; done
exec /usr/bin/dpkg-query "$@"
SHIM
chmod +x "$scratch/bin/dpkg-query"

python3 - "$lock" >"$scratch/helper.out" <<'PY' &
import fcntl, sys, time
with open(sys.argv[1], "r+") as f:
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("held", flush=True)
    time.sleep(3)
PY
helper=$!
for _ in $(seq 50); do
  grep -q held "$scratch/helper.out" 2>/dev/null && break
  kill -0 "$helper" 2>/dev/null || skip "the lock is held by another program right now"
  sleep 0.1
done
grep -q held "$scratch/helper.out" || fail "the helper did not take the lock"

if ! PATH="$scratch/bin:$PATH" LOREWELL_SETUP_LOCK_TIMEOUT=60 "$src/scripts/setup" 2>"$scratch/setup.err"; then
  grep -qi "lock" "$scratch/setup.err" || skip "apt-get failed for another reason: $(cat "$scratch/setup.err")"
  fail "setup failed while the lock was held: $(cat "$scratch/setup.err")"
fi
kill -0 "$helper" 2>/dev/null && fail "setup ended while the lock was still held"
grep -q "installing curl" "$scratch/setup.err" || fail "setup did not run apt-get: $(cat "$scratch/setup.err")"
echo "setup lock test: setup waited for the lock"
