#!/bin/sh
# run-fuzz.sh TARGET SEED-CORPUS WORK-DIR SECONDS
# Runs one fuzz target for a bounded time on a scratch copy of its seed corpus.
set -e
target=$1 seeds=$2 work=$3 secs=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
if [ -d "$seeds" ]; then cp -r "$seeds"/. "$work/corpus/"; fi
exec "$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
