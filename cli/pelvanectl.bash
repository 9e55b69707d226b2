# bash completion for pelvanectl: commands, output numbers and options ("--" ends the options).
_pelvanectl() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local command="" operands=() word ended=""
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ -z $ended && $word == -- ]]; then
            ended=yes
        elif [[ -z $ended && $word == -* && $word != -[0-9]* ]]; then
            :
        elif [[ -z $command ]]; then
            command=$word
        else
            operands+=("$word")
        fi
    done
    local choices
    if [[ -z $ended && $current == -* ]]; then
        choices="-v --verbose -h --help -V --version"
    elif [[ -z $command ]]; then
        choices="set mask check"
    elif [[ $command == set ]]; then
        # The outputs not listed yet.
        choices=""
        for word in 1 2 3 4; do
            [[ " ${operands[*]} " == *" $word "* ]] || choices+=" $word"
        done
    elif [[ $command == mask && ${#operands[@]} -eq 0 ]]; then
        choices=$(echo {0..15})
    else
        COMPREPLY=()
        return
    fi
    mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$current")
}
complete -F _pelvanectl pelvanectl
