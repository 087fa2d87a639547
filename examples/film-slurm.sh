#!/bin/bash
# One share of a zoom-out film: task T of a Slurm job array renders the T-th
# of TASKS contiguous frame ranges of a film of FRAMES frames, from one
# parameter file, on every core of its node.
#
#   sbatch --array=0-99 examples/film-slurm.sh film.toml 20000 100
#   examples/film-slurm.sh film.toml 20000 100 17     # task 17, without Slurm
#
# The task number is the fourth argument or SLURM_ARRAY_TASK_ID. Frames are
# written where render.filename (a path on the shared file system) says.
# Needs bash and python3 (3.11 or later, for tomllib) on every node.
# Environment:
#   QX         the program (default: quellorax-3 on the PATH)
#   QX_WISDOM  one wisdom file for every node (default: each node's own)
#
#SBATCH --job-name=quellorax-film
#SBATCH --nodes=1
#SBATCH --exclusive
set -euo pipefail

usage="usage: $0 PARAMETER_FILE FRAMES TASKS [TASK]"
film=${1:?$usage}
frames=${2:?$usage}
tasks=${3:?$usage}
task=${4:-${SLURM_ARRAY_TASK_ID:-}}
qx=${QX:-quellorax-3}

is_count() { [[ $1 =~ ^[0-9]+$ ]] && (( 10#$1 <= 1000000000 )); }
if ! is_count "$frames" || ! is_count "$tasks" || (( 10#$tasks == 0 )); then
  echo "$usage" >&2
  exit 2
fi
if [ -z "$task" ]; then
  echo "$0: no task number: give it as the fourth argument or run as a Slurm array task" >&2
  exit 2
fi
if ! is_count "$task" || (( 10#$task >= 10#$tasks )); then
  echo "$0: task $task is not one of 0 to $((10#$tasks - 1))" >&2
  exit 2
fi
if [ ! -r "$film" ]; then
  echo "$0: cannot read $film" >&2
  exit 2
fi
# the range below must not be overridden by the film's own file: its keys
# are looked up in the file read as TOML (exit 3: not TOML, 4: it sets them)
check='
import sys, tomllib
try:
    with open(sys.argv[1], "rb") as f:
        doc = tomllib.load(f)
except (OSError, ValueError) as e:
    print(e)
    sys.exit(3)
render = doc.get("render")
if isinstance(render, dict) and ("start_frame" in render or "frame_count" in render
                                 or render.get("zoom_out_sequence") is False):
    sys.exit(4)
'
status=0
why=$(python3 -c "$check" "$film" 2>&1) || status=$?
if (( status == 4 )); then
  echo "$0: $film sets render.start_frame, render.frame_count or render.zoom_out_sequence = false; the tasks set them" >&2
  exit 2
fi
if (( status == 3 )); then
  echo "$0: $film is not a valid TOML file: $why" >&2
  exit 2
fi
if (( status != 0 )); then
  echo "$0: cannot check $film (python3 3.11 or later is needed): $why" >&2
  exit 2
fi

frames=$((10#$frames))
tasks=$((10#$tasks))
task=$((10#$task))
start=$((task * frames / tasks))
end=$(((task + 1) * frames / tasks))
count=$((end - start))
# a frame count of 0 would mean the whole rest of the film
if (( count == 0 )); then
  echo "task $task of $tasks: no frames"
  exit 0
fi

range=$(mktemp "${TMPDIR:-/tmp}/film-range.XXXXXX")
trap 'rm -f "$range"' EXIT
printf 'render.zoom_out_sequence = true\nrender.start_frame = %d\nrender.frame_count = %d\n' \
  "$start" "$count" >"$range"

args=(-b -P -q)
if [ -n "${QX_WISDOM:-}" ]; then
  args+=(-w "$QX_WISDOM")
fi
echo "task $task of $tasks: frames $start to $((end - 1)) on $(hostname)"
# the range comes first: each file read resets the reference point to the
# location unless it names one, so the film's file must be read last
"$qx" "${args[@]}" "$range" "$film"
