# bash completion for pelvanectl: commands, output numbers, places and options ("--" ends the
# options).
# Where the kernel lists the USB devices by their place on the bus.
_pelvanectl_usb_devices=/sys/bus/usb/devices

_pelvanectl() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD-1]}
    local command="" operands=() word ended="" value=""
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ -n $value ]]; then
            value=""
        elif [[ -z $ended && $word == -- ]]; then
            ended=yes
        elif [[ -z $ended && $word == --module ]]; then
            value=yes
        elif [[ -z $ended && $word == -* && $word != -[0-9]* ]]; then
            :
        elif [[ -z $command ]]; then
            command=$word
        else
            operands+=("$word")
        fi
    done
    local choices
    if [[ -n $value ]]; then
        # The places of the devices plugged in (interfaces, such as 1-2:1.0, are left out).
        choices=""
        for word in "$_pelvanectl_usb_devices"/*; do
            word=${word##*/}
            [[ $word =~ ^[0-9]+-[0-9]+(\.[0-9]+)*$ ]] && choices+=" $word"
        done
    elif [[ -z $ended && $current == -* ]]; then
        choices="-v --verbose --module -h --help -V --version"
    elif [[ -z $command ]]; then
        choices="set mask check list"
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
