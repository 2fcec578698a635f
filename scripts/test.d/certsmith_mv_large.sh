#!/usr/bin/env bash
# The slow tier of certsmith's identity keys: the largest MV key list
# (-b 2048 -V 97: the authority, the server and 97 client keys), each key
# read back by openssl and its identity checked again. About a minute.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_BUILD_DIR:-$top/build}
TEMPUS_SLOW=1 TEMPUS_BINARY_DIR="$build" PYTHONPATH="$top/tests/support" TZ=UTC LC_ALL=C \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$top/tests/system/test_certsmith_ident.py" SlowMvTest
