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

# The word under the cursor as typed: bash's default COMP_WORDBREAKS holds
# '@' and ':', which split "@FILE" into "@" and "FILE" in COMP_WORDS.
_vemtcp_word() {
    if [[ -z ${COMP_LINE-} ]]; then
        printf '%s' "${COMP_WORDS[COMP_CWORD]}"
        return
    fi
    local line=${COMP_LINE:0:COMP_POINT}
    printf '%s' "${line##*[[:space:]]}"
}

# Files for "@FILE". bash replaces what follows the last word break, and a
# '@' just before it too (one of readline's special prefixes), so the rest
# of "@FILE" before that ("@dir:" of "@dir:name") is left off each candidate.
_vemtcp_at_file() {
    local word cur=${COMP_WORDS[COMP_CWORD]} file candidate
    word=$(_vemtcp_word)
    local before=${word%"$cur"}
    before=${before%@}
    COMPREPLY=()
    while IFS= read -r file; do
        [[ -d $file ]] && file+=/
        candidate=@$file
        COMPREPLY+=("${candidate#"$before"}")
    done < <(compgen -f -- "${word#@}")
    compopt -o nospace 2>/dev/null
}

_vemtcp() {
    local cur prev command i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="demo scale probe scan send listen watch scales weigh zero tare clear-tare about"
    local common="--json -j --log --shop --full --help"

    case $prev in
        --log | --shop)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --timeout | -t | --retry | --count | -c | --port | -p | --interval | --close-after | --answer | --from | --weight | --settle | --hold | --capacity | --unit)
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
        scale) options="--answer --echo --silent --close-after --send --connect --from --udp --hex --sma --weight --settle --hold --capacity --unit" ;;
        probe) options="--count -c --interval --alive --dead --multi" ;;
        scan) options="--port -p --timeout -t" ;;
        send) options="--timeout -t --retry --udp --hex --until --until-hex --quiet --expect" ;;
        listen) options="--answer --hex" ;;
        watch) options="--interval --send --timeout -t --hex --until --until-hex --quiet --expect --sma" ;;
        scales) options="" ;;
        weigh) options="--timeout -t --stable --high" ;;
        zero | tare | clear-tare | about) options="--timeout -t" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
    elif [[ $command == send && $(_vemtcp_word) == @* ]]; then
        _vemtcp_at_file
    else
        case $command in
            scale | probe | send | listen | watch | weigh | zero | tare | clear-tare | about)
                COMPREPLY=($(compgen -W "$(_vemtcp_scales)" -- "$cur"))
                ;;
        esac
    fi
}

complete -F _vemtcp vemtcp
