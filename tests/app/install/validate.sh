#!/usr/bin/env bash
# validate.sh TOOL ARGS...: runs a validator; skipped (77) where the tool is not installed.
command -v "$1" >/dev/null || { echo "$1 is not installed (scripts/packages/base.txt)"; exit 77; }
exec "$@"
