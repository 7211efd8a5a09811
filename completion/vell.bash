# bash completion for vell: its options; FIFOs (and the directories that
# lead to them) for the FIFO operand; after --, a command, then files and
# the {} that stands for the private FIFO.  Installed as
# /usr/share/bash-completion/completions/vell.
_vell()
{
    local cur prev i command=0 operands=0
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # Where the command starts, if it has: after --, or at a second operand.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --)
            command=$((i + 1))
            break
            ;;
        -[btwrm])
            ((i++))
            ;;
        -*) ;;
        *)
            operands=$((operands + 1))
            ;;
        esac
    done

    if ((command > 0 && COMP_CWORD == command)); then
        mapfile -t COMPREPLY < <(compgen -c -- "$cur" | sort -u)
        return
    fi
    # The words of a command, with or without a -- before it: files, quoted
    # as bash quotes its own (a directory with its slash), and {}, which
    # stays as it is where it is offered alone.
    if ((command > 0 || operands > 0)); then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        if ((${#COMPREPLY[@]} > 0)); then
            compopt -o filenames 2>/dev/null || true
        fi
        if [[ "{}" == "$cur"* ]]; then
            COMPREPLY+=("{}")
        fi
        return 0
    fi

    # Sizes that either form takes: the FIFO form's -b is a count of bytes,
    # and only its -r, as the command form's, takes K and M; -m takes G too.
    case $prev in
    -b)
        mapfile -t COMPREPLY < <(compgen -W "4096 65536 1048576" -- "$cur")
        return
        ;;
    -r)
        mapfile -t COMPREPLY < <(compgen -W "4096 64K 1M" -- "$cur")
        return
        ;;
    -m)
        mapfile -t COMPREPLY < <(compgen -W "0 100M 1G" -- "$cur")
        return
        ;;
    -t | -w)
        return
        ;;
    esac

    if [[ $cur == -* ]] && ((operands == 0)); then
        mapfile -t COMPREPLY < <(compgen -W "-b -t -f -w -r -m -s -v -- --help --version" -- "$cur")
        return
    fi
    if ((operands == 0)); then
        local f
        while IFS= read -r f; do
            [[ -p $f || -d $f ]] && COMPREPLY+=("$f")
        done < <(compgen -f -- "$cur")
        # Outside a completion (as in a test) there is nothing to set.
        compopt -o filenames 2>/dev/null || true
    fi
}
complete -F _vell vell
