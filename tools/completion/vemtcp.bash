# bash completion for vemtcp: its commands, each command's options, and the
# names of the shop file's scales where a scale is asked for.

_vemtcp_scales() {
    # The names as `vemtcp scales` lists them, through the shop file in use.
    local shop=()
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == --shop ]]; then shop=(--shop "${COMP_WORDS[i + 1]}"); fi
    done
    vemtcp "${shop[@]}" --json scales 2>/dev/null | sed -n 's/.*"name":"\([^"]*\)".*/\1/p'
}

_vemtcp() {
    local cur prev command i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="demo scale probe scan send listen watch scales"
    local common="--json --log --shop --full --help"

    case $prev in
        --log | --shop)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --timeout | --retry | --count | --interval | --close-after | --answer | --from)
            return
            ;;
    esac

    command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --log | --shop) ((i++)) ;;
            -*) ;;
            *)
                command=${COMP_WORDS[i]}
                break
                ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$common --version -V" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options
    case $command in
        demo) options="" ;;
        scale) options="--answer --echo --silent --close-after --send --connect --from --udp --hex" ;;
        probe) options="--count --interval --alive --dead --multi" ;;
        scan) options="--timeout" ;;
        send) options="--timeout --retry --udp --hex --until --until-hex --quiet --expect" ;;
        listen) options="--answer --hex" ;;
        watch) options="--interval --send --timeout --hex --until --until-hex --quiet --expect" ;;
        scales) options="" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
    elif [[ $cur == @* && $command == send ]]; then
        COMPREPLY=($(compgen -f -P @ -- "${cur#@}"))
    else
        case $command in
            scale | probe | send | listen | watch)
                COMPREPLY=($(compgen -W "$(_vemtcp_scales)" -- "$cur"))
                ;;
        esac
    fi
}

complete -F _vemtcp vemtcp
