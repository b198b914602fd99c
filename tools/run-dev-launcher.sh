#!/usr/bin/env bash
# Starts the development gate server and opens the launcher against it.
set -euo pipefail
echo "The launcher window is not built yet; the build in $1 holds the libraries and tests so far." >&2
exit 1
