# bash completion for pakx. What pakx takes comes from `pakx --cli-table`,
# so this file knows no command or option itself; selectors complete to the
# entry names of the archive already on the command line.

_pakx_table() {
  # One table per program path: a different pakx may take other options.
  if [[ ${_pakx_table_of-} != "$1" ]]; then
    _pakx_table_lines=()
    mapfile -t _pakx_table_lines < <("$1" --cli-table 2>/dev/null)
    _pakx_table_of=$1
  fi
}

_pakx() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local prog=${COMP_WORDS[0]} line kind where name arg
  _pakx_table "$prog"
  local -A commands=() valued=() values=()
  local -A options=()
  local -a args=()
  for line in "${_pakx_table_lines[@]}"; do
    IFS=$'\t' read -r kind where name arg _ <<<"$line"
    case $kind in
      command) commands[$where]=1 ;;
      option) [[ $arg == value ]] && for n in ${name//,/ }; do valued[$n]=1; done ;;
      values) values[$where]=${line#values$'\t'"$where"$'\t'} ;;
    esac
  done

  # The command, the positionals before the cursor, the code page.
  local command="" i w archive="" codepage=() positional=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == -* ]]; then
      [[ $w == --codepage ]] && codepage=(--codepage "${COMP_WORDS[i+1]}")
      [[ -n ${valued[$w]-} ]] && ((i++))
    elif [[ -z $command && -n ${commands[$w]-} ]]; then
      command=$w
    elif [[ -n $command ]]; then
      ((positional == 0)) && archive=$w
      ((positional++))
    fi
  done

  if [[ -n ${valued[$prev]-} ]]; then
    if [[ -n ${values[$prev]-} ]]; then
      local IFS=$'\t'
      mapfile -t COMPREPLY < <(for w in ${values[$prev]}; do [[ $w == "$cur"* ]] && printf '%s\n' "$w"; done)
    elif [[ $prev == -o || $prev == --output ]]; then
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      compopt -o filenames 2>/dev/null
    elif [[ $prev != -j && $prev != --jobs ]]; then
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
    fi
    return
  fi

  if [[ $cur == -* ]]; then
    for line in "${_pakx_table_lines[@]}"; do
      IFS=$'\t' read -r kind where name _ <<<"$line"
      [[ $kind == option && ($where == - || $where == "$command") ]] || continue
      for w in ${name//,/ }; do [[ $w == "$cur"* ]] && options[$w]=1; done
    done
    COMPREPLY=("${!options[@]}")
    return
  fi

  if [[ -z $command ]]; then
    for w in "${!commands[@]}"; do [[ $w == "$cur"* ]] && COMPREPLY+=("$w"); done
    return
  fi

  # The command's positionals in order; the last one repeats (SELECTOR...).
  for line in "${_pakx_table_lines[@]}"; do
    IFS=$'\t' read -r kind where name _ <<<"$line"
    [[ $kind == arg && $where == "$command" ]] && args+=("$name")
  done
  ((${#args[@]})) || return
  ((positional >= ${#args[@]})) && positional=$((${#args[@]} - 1))
  if [[ ${args[positional]} == SELECTOR=FILE && $cur == *=* ]]; then
    # replace: the entry is chosen; its new data is a file.
    local entry=${cur%%=*}
    mapfile -t COMPREPLY < <(compgen -f -- "${cur#*=}")
    COMPREPLY=("${COMPREPLY[@]/#/$entry=}")
    compopt -o filenames -o nospace 2>/dev/null
  elif [[ ${args[positional]} == SELECTOR || ${args[positional]} == SELECTOR=FILE ]]; then
    local suffix=""
    [[ ${args[positional]} == SELECTOR=FILE ]] && suffix="=" && compopt -o nospace 2>/dev/null
    # Rows of `pakx list`: index, offset, size, type, name.
    local re='^ *[0-9]+ +-?[0-9]+ +-?[0-9]+ +[^ ]+ +(.*)$'
    local archivePath=$archive
    [[ $archivePath == \~/* ]] && archivePath=$HOME/${archivePath#\~/}
    while IFS= read -r line; do
      [[ $line =~ $re ]] || continue
      name=${BASH_REMATCH[1]}
      [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")$suffix")
    done < <("$prog" "${codepage[@]}" list "$archivePath" 2>/dev/null)
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
  fi
}

complete -F _pakx pakx
