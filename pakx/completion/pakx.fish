# fish completion for pakx. What pakx takes comes from `pakx --cli-table`,
# so this file knows no command or option itself; selectors complete to the
# entry names of the archive already on the command line.

function __pakx_candidates
    set -l tokens (commandline -opc)
    # The word at the cursor as pakx will get it (its quotes and backslashes
    # taken away), as the tokens before it are.
    set -l cur (commandline -ct | string unescape)
    set -q cur[1]; or set cur ''
    set -l prog $tokens[1]
    set -l table ($prog --cli-table 2>/dev/null)
    set -l commands
    # subs: "COMMAND NAME" of a command of a command (mod create); parents: COMMAND.
    set -l subs
    set -l parents
    set -l valued
    for line in $table
        set -l f (string split \t -- $line)
        switch $f[1]
            case command
                set -a commands $f[2]
            case subcommand
                set -a subs "$f[2] $f[3]"
                set -a parents $f[2]
            case option
                test "$f[4]" = value; and set -a valued (string split , -- $f[3])
        end
    end

    # The command, the positionals before the cursor, the code page.
    set -l command
    set -l archive
    set -l codepage
    set -l positional 0
    set -l i 2
    while test $i -le (count $tokens)
        set -l w $tokens[$i]
        if string match -q -- '-*' $w
            if test "$w" = --codepage; and test $i -lt (count $tokens)
                set codepage --codepage $tokens[(math $i + 1)]
            end
            contains -- $w $valued; and set i (math $i + 1)
        else if test -z "$command"; and contains -- $w $commands
            set command $w
        else if contains -- "$command" $parents; and contains -- "$command $w" $subs
            set command "$command $w"
        else if test -n "$command"
            test $positional -eq 0; and set archive $w
            set positional (math $positional + 1)
        end
        set i (math $i + 1)
    end

    set -l prev $tokens[-1]
    if test (count $tokens) -gt 1; and contains -- $prev $valued
        for line in $table
            set -l f (string split \t -- $line)
            if test "$f[1]" = values; and test "$f[2]" = "$prev"
                printf '%s\n' $f[3..-1]
                return
            end
        end
        # What the value is (DIR, FILE, N, ...), as this command takes it.
        set -l value
        for line in $table
            set -l f (string split \t -- $line)
            if test "$f[1]" = option; and contains -- "$f[2]" $command -
                and contains -- $prev (string split , -- $f[3])
                set value $f[6]
                break
            end
        end
        switch "$value"
            case DIR
                __fish_complete_directories $cur
            case N NAME
                # a number or a name: nothing to offer
            case '*'
                __fish_complete_path $cur
        end
        return
    end

    if string match -q -- '-*' $cur
        for line in $table
            set -l f (string split \t -- $line)
            if test "$f[1]" = option; and contains -- "$f[2]" - $command
                for n in (string split , -- $f[3])
                    printf '%s\t%s\n' $n $f[5]
                end
            end
        end
        return
    end

    if test -z "$command"
        for line in $table
            set -l f (string split \t -- $line)
            test "$f[1]" = command; and printf '%s\t%s\n' $f[2] $f[3]
        end
        return
    end

    if contains -- "$command" $parents
        for line in $table
            set -l f (string split \t -- $line)
            test "$f[1]" = subcommand; and test "$f[2]" = "$command"; and printf '%s\t%s\n' $f[3] $f[4]
        end
        return
    end

    # The command's positionals in order; the last one repeats (SELECTOR...).
    set -l args
    for line in $table
        set -l f (string split \t -- $line)
        test "$f[1]" = arg; and test "$f[2]" = "$command"; and set -a args $f[3]
    end
    test (count $args) -gt 0; or return
    set -l n (math "min($positional + 1, "(count $args)")")
    if test "$args[$n]" = SELECTOR=FILE; and string match -q -- '*=*' $cur
        # replace: the entry is chosen; its new data is a file.
        set -l entry (string split -m 1 = -- $cur)[1]
        for path in (__fish_complete_path (string split -m 1 = -- $cur)[2])
            printf '%s=%s\n' $entry $path
        end
    else if contains -- "$args[$n]" SELECTOR SELECTOR=FILE
        set -l suffix ''
        test "$args[$n]" = SELECTOR=FILE; and set suffix =
        # Rows of `pakx list`: index, offset, size, type, name.
        $prog $codepage list (string replace -r '^~' $HOME -- $archive) 2>/dev/null |
            string replace -rf '^ *[0-9]+ +-?[0-9]+ +-?[0-9]+ +[^ ]+ +(.*)$' '$1'$suffix
    else
        __fish_complete_path $cur
    end
end

complete -c pakx -f -a '(__pakx_candidates)'
