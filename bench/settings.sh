# Sourced by the benchmark scripts: takes their KEY=VALUE arguments into the environment and
# sets ROOT (the repository) and B (the build folder, BUILD relative to ROOT unless absolute).
# USAGE names the script's settings for the message on a wrong argument.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for arg in "$@"; do
  case $arg in
    *=*) export "${arg?}" ;;
    *) echo "Aufruf: $0 $USAGE" >&2; exit 2 ;;
  esac
done
BUILD=${BUILD:-build}
case $BUILD in /*) B=$BUILD ;; *) B=$ROOT/$BUILD ;; esac
