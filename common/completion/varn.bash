# Bash completion for the Varn kit's console tools, quillon and cardstow: their options, and file
# names where an option takes a file. One file serves both; it is installed under each name, so
# that bash-completion finds it for either command.

# The word being completed as typed, colons included (bash itself splits "file:/tmp" at the
# colon), and the word before it, into the caller's _varn_word and _varn_prev.
_varn_words() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a before
    _varn_word=${line##*[[:space:]]}
    read -r -d '' -a before <<<"${line%"$_varn_word"}"
    _varn_prev=
    [[ ${#before[@]} -gt 0 ]] && _varn_prev=${before[${#before[@]} - 1]}
}

# COMPREPLY: the candidates after "--" that begin with word, each cut to the part after the
# word's last colon where bash replaces only that part.
_varn_reply() {
    local word=$1 candidate
    shift 2
    COMPREPLY=()
    for candidate in "$@"; do
        [[ $candidate == "$word"* ]] || continue
        [[ $COMP_WORDBREAKS == *:* && $word == *:* ]] && candidate=${candidate#"${word%:*}":}
        COMPREPLY+=("$candidate")
    done
}

# File and folder names that begin with word, after an optional prefix such as "file:".
_varn_files() {
    local word=$1 prefix=${2:-} names=()
    compopt -o filenames 2>/dev/null
    mapfile -t names < <(compgen -f -- "${word#"$prefix"}")
    _varn_reply "$word" -- "${names[@]/#/$prefix}"
}

# Where -passin reads a secret: file:PATH, fd:N, env:VAR or stdin.
_varn_passin() {
    local word=$1 names=()
    case $word in
        file:*) _varn_files "$word" file: ;;
        env:*)
            mapfile -t names < <(compgen -v -- "${word#env:}")
            _varn_reply "$word" -- "${names[@]/#/env:}"
            ;;
        *)
            _varn_reply "$word" -- file: fd: env: stdin
            # a source's name is followed by its argument, not a space
            [[ ${COMPREPLY[*]} != stdin ]] && compopt -o nospace 2>/dev/null
            ;;
    esac
}

# One tool: $1 its options, $2 those that take a file, $3 those that take free text or a number
# (nothing to offer). Any other word is a file name.
_varn_complete() {
    local file_options=" $2 " text_options=" $3 "
    local -a options
    read -r -d '' -a options <<<"$1"
    if [[ $_varn_prev == -passin ]]; then
        _varn_passin "$_varn_word"
    elif [[ $file_options == *" $_varn_prev "* ]]; then
        _varn_files "$_varn_word"
    elif [[ $text_options == *" $_varn_prev "* ]]; then
        COMPREPLY=()
    else
        _varn_reply "$_varn_word" -- "${options[@]}"
    fi
}

_varn_quillon() {
    local _varn_word _varn_prev
    _varn_words
    if [[ $_varn_prev == -bits ]]; then
        _varn_reply "$_varn_word" -- 512 1024 2048 3072 4096
        return
    fi
    _varn_complete "-hours -bits -limited -legacy -rfc -independent -cert -key -passin -module
        -out -info -exists -valid -timeleft -subject -identity -issuer -path -strength -type
        -verify -destroy -help -version" "-cert -key -module -out" "-hours -valid"
}

_varn_cardstow() {
    local _varn_word _varn_prev
    _varn_words
    _varn_complete "-debug -cert -key -label -init -card -userpin -sopin -oldsopin -log -data
        -info -passin -module -help -version" "-cert -key -log -module" \
        "-label -card -userpin -sopin -oldsopin -data"
}

complete -F _varn_quillon quillon
complete -F _varn_cardstow cardstow
