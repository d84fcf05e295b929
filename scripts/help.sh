# shellcheck shell=sh
# Sourced by the scripts here and in perf/: their help is the comment at
# their top, so that it cannot drift from what they say they do.

# answer_help SCRIPT ARG...: with -h or --help first, prints SCRIPT's top
# comment and exits.
answer_help() {
  help_script=$1
  shift
  case ${1-} in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p;};}' "$help_script"
    exit 0
    ;;
  esac
}
