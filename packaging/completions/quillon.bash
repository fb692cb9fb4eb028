# bash completion for quillon; needs nothing but bash. bash-completion loads
# it from its completions folder on the first Tab after "quillon". The
# options are those of `quillon --help`, plus the --no- form of each switch;
# a test checks that the lists agree.

_quillon() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local option=""
  ((COMP_CWORD > 0)) && option=${COMP_WORDS[COMP_CWORD - 1]}
  # "=" breaks words, so --config=PATH arrives as "--config" "=" "PATH".
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $option == "=" ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  case $option in
    -c | --config)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -s | --scrape_uri | --rate_limit_interval | --rate_limit_size)
      COMPREPLY=()
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    local options="--help --scrape_uri --insecure --no-insecure --config"
    options+=" --rate_limit_interval --rate_limit_size --use_ratelimit --no-use_ratelimit"
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  fi
}
complete -F _quillon quillon
