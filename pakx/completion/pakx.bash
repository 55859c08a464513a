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

# The words of the line up to the cursor as pakx will get them, in
# _pakx_argv (the last one the word at the cursor, maybe empty). Bash's
# COMP_WORDS keep the quotes (My\ Games/data/02, "Program Files/...") and
# split at '=' and ':', so SELECTOR=FILE would be three words. Quotes and
# backslashes are taken away here, without eval: nothing on the line runs.
_pakx_words() {
  local line=$1 c word="" quote="" i inword=0
  _pakx_argv=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else word+=$c; fi
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=""
      elif [[ $c == '\' && ${line:i+1:1} == [\"\\\$\`] ]]; then
        word+=${line:i+1:1}
        ((i++))
      else
        word+=$c
      fi
    elif [[ $c == '\' ]]; then
      word+=${line:i+1:1}
      ((i++))
      inword=1
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
      inword=1
    elif [[ $c == [[:space:]] ]]; then
      ((inword)) && _pakx_argv+=("$word")
      word=""
      inword=0
    else
      word+=$c
      inword=1
    fi
  done
  _pakx_argv+=("$word")
}

# Sets COMPREPLY to the candidates (whole words, unquoted) as bash replaces
# the word at the cursor: only its part after the last '=' or ':' when bash
# split it there. Quoted with printf %q unless -f: then bash quotes them
# as file names, and adds a '/' to a folder.
_pakx_reply() {
  local files=0 full=$1 replaced=$2 prefix w
  shift 2
  [[ ${1-} == -f ]] && files=1 && shift
  # A word of break characters alone ("=") is not replaced: the text after it is.
  [[ $replaced == ["$COMP_WORDBREAKS"]* && -z ${replaced//["$COMP_WORDBREAKS"]/} ]] && replaced=""
  _pakx_words "$replaced"
  replaced=${_pakx_argv[-1]}
  prefix=""
  [[ $full == *"$replaced" ]] && prefix=${full%"$replaced"}
  COMPREPLY=()
  for w in "$@"; do
    [[ $w == "$prefix"* ]] || continue
    w=${w#"$prefix"}
    if ((files)); then COMPREPLY+=("$w"); else COMPREPLY+=("$(printf '%q' "$w")"); fi
  done
  ((files)) && compopt -o filenames 2>/dev/null
  return 0
}

_pakx() {
  # Bash replaces ${COMP_WORDS[COMP_CWORD]}; what it means is read from the
  # line itself. Called by hand, without COMP_LINE, the words are as given.
  local replaced=${COMP_WORDS[COMP_CWORD]}
  local -a words
  if [[ -n ${COMP_LINE-} ]]; then
    _pakx_words "${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}}"
    words=("${_pakx_argv[@]}")
  else
    words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
  fi
  local cword=$((${#words[@]} - 1))
  local cur=${words[cword]} prev=${words[cword-1]-}
  local prog=${COMP_WORDS[0]} line kind where name arg value
  _pakx_table "$prog"
  # valued: the options that take a value; valueOf[COMMAND/OPTION]: what
  # the value is (DIR, FILE, N, ...), COMMAND "-" before the command.
  # subs[COMMAND NAME]: a command of a command (mod create); parents[COMMAND]: it has them.
  local -A commands=() valued=() values=() valueOf=() subs=() parents=()
  local -A options=()
  local -a args=() found=()
  for line in "${_pakx_table_lines[@]}"; do
    IFS=$'\t' read -r kind where name arg _ value <<<"$line"
    case $kind in
      command) commands[$where]=1 ;;
      subcommand) subs["$where $name"]=1 parents[$where]=1 ;;
      option)
        [[ $arg == value ]] && for n in ${name//,/ }; do
          valued[$n]=1
          valueOf[$where/$n]=$value
        done
        ;;
      values) values[$where]=${line#values$'\t'"$where"$'\t'} ;;
    esac
  done

  # The command, the positionals before the cursor, the code page.
  local command="" i w archive="" codepage=() positional=0
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    if [[ $w == -* ]]; then
      [[ $w == --codepage ]] && codepage=(--codepage "${words[i+1]-}")
      [[ -n ${valued[$w]-} ]] && ((i++))
    elif [[ -z $command && -n ${commands[$w]-} ]]; then
      command=$w
    elif [[ -n ${parents[$command]-} && -n ${subs["$command $w"]-} ]]; then
      command="$command $w"
    elif [[ -n $command ]]; then
      ((positional == 0)) && archive=$w
      ((positional++))
    fi
  done

  if [[ -n ${valued[$prev]-} ]]; then
    value=${valueOf[${command:--}/$prev]-${valueOf[-/$prev]-}}
    if [[ -n ${values[$prev]-} ]]; then
      local IFS=$'\t'
      for w in ${values[$prev]}; do [[ $w == "$cur"* ]] && found+=("$w"); done
      unset IFS
      _pakx_reply "$cur" "$replaced" "${found[@]}"
    elif [[ $value == DIR ]]; then
      mapfile -t found < <(compgen -d -- "$cur")
      _pakx_reply "$cur" "$replaced" -f "${found[@]}"
    elif [[ $value != N && $value != NAME ]]; then  # a number or a name: nothing to offer
      mapfile -t found < <(compgen -f -- "$cur")
      _pakx_reply "$cur" "$replaced" -f "${found[@]}"
    fi
    return
  fi

  if [[ $cur == -* ]]; then
    for line in "${_pakx_table_lines[@]}"; do
      IFS=$'\t' read -r kind where name _ <<<"$line"
      [[ $kind == option && ($where == - || $where == "$command") ]] || continue
      for w in ${name//,/ }; do [[ $w == "$cur"* ]] && options[$w]=1; done
    done
    _pakx_reply "$cur" "$replaced" "${!options[@]}"
    return
  fi

  if [[ -z $command ]]; then
    for w in "${!commands[@]}"; do [[ $w == "$cur"* ]] && found+=("$w"); done
    _pakx_reply "$cur" "$replaced" "${found[@]}"
    return
  fi

  if [[ -n ${parents[$command]-} ]]; then
    for w in "${!subs[@]}"; do
      [[ $w == "$command "* && ${w#"$command "} == "$cur"* ]] && found+=("${w#"$command "}")
    done
    _pakx_reply "$cur" "$replaced" "${found[@]}"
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
    mapfile -t found < <(compgen -f -- "${cur#*=}")
    _pakx_reply "$cur" "$replaced" -f "${found[@]/#/$entry=}"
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
      [[ $name == "$cur"* ]] && found+=("$name$suffix")
    done < <("$prog" "${codepage[@]}" list "$archivePath" 2>/dev/null)
    _pakx_reply "$cur" "$replaced" "${found[@]}"
  else
    mapfile -t found < <(compgen -f -- "$cur")
    _pakx_reply "$cur" "$replaced" -f "${found[@]}"
  fi
}

complete -F _pakx pakx
