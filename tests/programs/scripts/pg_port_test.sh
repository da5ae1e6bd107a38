#!/usr/bin/env bash
# scripts/pg status and url in a shell without LOREWELL_PG_PORT report the port the
# checkout's running cluster uses, which the test suite's URL names.
#   pg_port_test.sh SOURCE_DIR
set -euo pipefail
src=$1
skip() { echo "pg port test skipped: $*" >&2; exit 77; }
fail() { echo "pg port test: $*" >&2; exit 1; }
url=${LOREWELL_TEST_DATABASE_URL:-}
[ -n "$url" ] || skip "LOREWELL_TEST_DATABASE_URL is not set"
"$src/scripts/pg" status >/dev/null || skip "the checkout's cluster is not running (the suite uses another server)"
port=$(sed -n 's|^postgres://[^@]*@127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$url")
[ -n "$port" ] || skip "the suite's server is not a local one: $url"
[ "$(env -u LOREWELL_PG_PORT "$src/scripts/pg" url)" = "$("$src/scripts/pg" url)" ] ||
  fail "url without LOREWELL_PG_PORT: $(env -u LOREWELL_PG_PORT "$src/scripts/pg" url)"
[[ $(env -u LOREWELL_PG_PORT "$src/scripts/pg" url) == *":$port/"* ]] || fail "url does not name port $port"
status=$(env -u LOREWELL_PG_PORT "$src/scripts/pg" status) || fail "status without LOREWELL_PG_PORT: $status"
[[ $status == "running on 127.0.0.1:$port,"* ]] || fail "status without LOREWELL_PG_PORT: $status"
echo "pg port test: port $port"
