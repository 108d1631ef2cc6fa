# Sourced by the benchmarks: what a report says of the run's code and machine.
# Sets R_DATE R_COMMIT R_DIRTY R_NPROC R_CPU; $root is the repository.
R_DATE=$(date '+%Y-%m-%d %H:%M %Z')
R_COMMIT=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
R_DIRTY=
# The reports themselves do not count: one benchmark rewrites them before the next starts.
[ -z "$(git -C "$root" status --porcelain -- . ':!docs/performance.md' ':!docs/performance-rps.png' 2>/dev/null)" ] ||
  R_DIRTY=" (uncommitted changes)"
R_NPROC=$(nproc)
R_CPU=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
