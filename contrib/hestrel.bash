# bash completion for hestrel                                 -*- shell-script -*-
# Subcommands, their options, and backup names from the workspace
# ($HESTREL_HOME, or ./hestrel as hestrel itself takes it).

_hestrel_workspace() {
  if [[ -n ${HESTREL_HOME-} ]]; then
    printf '%s\n' "$HESTREL_HOME"
  else
    printf '%s\n' "$PWD/hestrel"
  fi
}

# Finished backups: folders under backups/ that hold a manifest or at least
# look like <world>-<YYYYMMDD-HHMMSS>; the staging folders start with a dot.
_hestrel_backups() {
  local dir name
  dir="$(_hestrel_workspace)/backups"
  [[ -d $dir ]] || return 0
  for name in "$dir"/*/; do
    name=${name%/}
    name=${name##*/}
    [[ $name == '*' || $name == .* ]] && continue
    printf '%s\n' "$name"
  done
}

# Names from a file of the workspace (schedules.json, alerts.json): their
# "name" fields.
_hestrel_names() {
  local file
  file="$(_hestrel_workspace)/$1"
  [[ -r $file ]] || return 0
  sed -n 's/^ *"name": *"\([A-Za-z0-9_-]*\)".*/\1/p' "$file"
}

_hestrel() {
  local cur prev words cword
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  cword=$COMP_CWORD
  local subcommands="init start stop restart status run console send backup offsite schedule alert update service config web help version"
  if (( cword == 1 )); then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--help -h --version -v" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    fi
    return 0
  fi
  local sub=${COMP_WORDS[1]}
  case $sub in
    backup)
      case $prev in
        --verify)
          local IFS=$'\n'
          COMPREPLY=($(compgen -W "$(_hestrel_backups)" -- "$cur"))
          return 0 ;;
        --keep|--keep-hourly|--keep-daily|--keep-weekly|--keep-monthly) return 0 ;;
      esac
      COMPREPLY=($(compgen -W "--keep --keep-hourly --keep-daily --keep-weekly --keep-monthly --prune --dry-run --verify --help" -- "$cur")) ;;
    offsite)
      if (( cword == 2 )); then
        COMPREPLY=($(compgen -W "init push list check pull forget --help" -- "$cur"))
      elif (( cword == 3 )) && [[ ${COMP_WORDS[2]} == push ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_hestrel_backups)" -- "$cur"))
      elif [[ ${COMP_WORDS[2]} == check ]]; then
        COMPREPLY=($(compgen -W "--read-data-subset" -- "$cur"))
      elif [[ ${COMP_WORDS[2]} == forget ]]; then
        COMPREPLY=($(compgen -W "--keep --keep-hourly --keep-daily --keep-weekly --keep-monthly" -- "$cur"))
      fi ;;
    status) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
    stop) [[ $prev != --in ]] && COMPREPLY=($(compgen -W "--in --when-empty --cancel --help" -- "$cur")) ;;
    restart) [[ $prev != --in ]] && COMPREPLY=($(compgen -W "--in --when-empty --help" -- "$cur")) ;;
    schedule)
      if (( cword == 2 )); then
        COMPREPLY=($(compgen -W "add list remove run --help" -- "$cur"))
      elif (( cword == 3 )) && [[ ${COMP_WORDS[2]} == remove || ${COMP_WORDS[2]} == run ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_hestrel_names schedules.json)" -- "$cur"))
      elif (( cword == 5 )) && [[ ${COMP_WORDS[2]} == add ]]; then
        COMPREPLY=($(compgen -W "backup restart stop command verify" -- "$cur"))
      fi ;;
    send)
      (( cword == 2 )) && COMPREPLY=($(compgen -W "--wait-for --help" -- "$cur")) ;;
    alert)
      if (( cword == 2 )); then
        COMPREPLY=($(compgen -W "add list remove test --help" -- "$cur"))
      elif (( cword == 3 )) && [[ ${COMP_WORDS[2]} == remove || ${COMP_WORDS[2]} == test ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_hestrel_names alerts.json)" -- "$cur"))
      elif (( cword == 4 )) && [[ ${COMP_WORDS[2]} == add ]]; then
        COMPREPLY=($(compgen -W "webhook feishu dingtalk wecom onebot discord" -- "$cur"))
      fi ;;
    update) COMPREPLY=($(compgen -W "--check --rollback --version --build --in --yes --force --help" -- "$cur")) ;;
    init) (( cword == 2 )) && COMPREPLY=($(compgen -W "--jar --help" -- "$cur"))
      [[ $prev == --jar ]] && COMPREPLY=($(compgen -f -- "$cur")) ;;
    service) (( cword == 2 )) && COMPREPLY=($(compgen -W "install remove --help" -- "$cur")) ;;
    config)
      if (( cword == 2 )); then COMPREPLY=($(compgen -W "get set --help" -- "$cur"))
      elif (( cword == 3 )); then
        COMPREPLY=($(compgen -W "maxMem minMem port maxPlayers motd difficulty onlineMode crashRestart restartLimit restartWindowMinutes hangWatch backupKeep" -- "$cur"))
      fi ;;
    web) (( cword == 2 )) && COMPREPLY=($(compgen -W "passwd --help" -- "$cur")) ;;
    help) (( cword == 2 )) && COMPREPLY=($(compgen -W "$subcommands" -- "$cur")) ;;
    *) (( cword == 2 )) && COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
  esac
  return 0
}

complete -F _hestrel hestrel
