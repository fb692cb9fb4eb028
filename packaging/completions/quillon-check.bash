# bash completion for quillon-check; needs nothing but bash. bash-completion
# loads it from its completions folder on the first Tab after
# "quillon-check". The options are those of `quillon-check --help`.

_quillon_check() {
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
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--help --config" -- "$cur")
  fi
}
complete -F _quillon_check quillon-check
