# Helpers for configuration scripts, sourced through the env file of every script run.
# Needs bash (associative arrays, ANSI-C quoting) and works under "set -eu"; the tools come
# from the embedded busyboxqz, a system busybox, or the system itself, in that order.

QZUtilsVersion="1.0.1"

ERR_NO=0
ERR_MD5_DOWNLOAD_FAIL=1
ERR_DOWNLOAD_FAIL=2
ERR_MD5_VERIFY_FAIL=3

SUCCESS_NOTHING_CHANGED=0
SUCCESS_SOMETHING_CHANGED=1

# _qz_applet <applet> [args...]: the applet of busyboxqz, else of busybox, else the system
# command of that name ("command" skips the wrapper functions below).
_qz_applet() {
    local applet=$1
    shift
    if command -v busyboxqz >/dev/null 2>&1; then
        busyboxqz "$applet" "$@"
    elif command -v busybox >/dev/null 2>&1; then
        busybox "$applet" "$@"
    else
        command "$applet" "$@"
    fi
}

_uname() { _qz_applet uname "$@"; }
_tr() { _qz_applet tr "$@"; }
_wc() { _qz_applet wc "$@"; }
_df() { _qz_applet df "$@"; }
_lsof() { _qz_applet lsof "$@"; }
_sort() { _qz_applet sort "$@"; }
_seq() { _qz_applet seq "$@"; }
_head() { _qz_applet head "$@"; }
_awk() { _qz_applet awk "$@"; }
_grep() { _qz_applet grep "$@"; }
_hexdump() { _qz_applet hexdump "$@"; }
_sed() { _qz_applet sed "$@"; }
_tar() { _qz_applet tar "$@"; }
_tail() { _qz_applet tail "$@"; }
_date() { _qz_applet date "$@"; }
_stat() { _qz_applet stat "$@"; }
_ps() { _qz_applet ps "$@"; }
_ip() { _qz_applet ip "$@"; }
_bc() { _qz_applet bc "$@"; }
_mv() { _qz_applet mv "$@"; }
_cp() { _qz_applet cp "$@"; }
_basename() { _qz_applet basename "$@"; }
_dirname() { _qz_applet dirname "$@"; }
_md5sum() { _qz_applet md5sum "$@"; }
_id() { _qz_applet id "$@"; }
_pgrep() { _qz_applet pgrep "$@"; }
_mount() { _qz_applet mount "$@"; }

# A system busybox's netstat may be built without the listing options: skip it.
_netstat() {
    if command -v busyboxqz >/dev/null 2>&1; then
        busyboxqz netstat "$@"
    else
        command netstat "$@"
    fi
}

# float_division <a> <b>: a / b with two decimals.
float_division() {
    _awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'
}

# join_by <separator> <items...>
join_by() {
    local sep=$1 out="" item first=1
    shift
    for item in "$@"; do
        if [ $first -eq 1 ]; then
            out=$item
            first=0
        else
            out+="$sep$item"
        fi
    done
    printf '%s\n' "$out"
}

now() {
    _date "+%Y-%m-%d %H:%M:%S"
}

# do_log <level> <message>: one line appended to $logfile.
do_log() {
    echo "$(now) [$1] $2" >>"$logfile"
}
log_info() { do_log I "$1"; }
log_warn() { do_log W "$1"; }
log_error() { do_log E "$1"; }

# A JSON string literal of $1.
_qz_json_string() {
    local s=$1
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\n'/\\n}
    s=${s//$'\r'/\\r}
    s=${s//$'\t'/\\t}
    printf '"%s"' "$s"
}

# notify_feishu <text> <webhook>: posts the text as a chat message.
notify_feishu() {
    local text=$1 webhook=$2 body
    body='{"msg_type":"text","content":{"text":'"$(_qz_json_string "$text")"'}}'
    if [ -n "${QZBOX-}" ] && [ -f "$QZBOX" ]; then
        "$QZBOX" curl -sS -X POST -H "Content-Type: application/json" -d "$body" "$webhook" >>"$logfile" 2>&1
    elif command -v curl >/dev/null 2>&1; then
        command curl -sS -X POST -H "Content-Type: application/json" -d "$body" "$webhook" >>"$logfile" 2>&1
    else
        log_error "no curl"
        return 1
    fi
}

# get_file_size <file>: size in bytes, 0 when missing or unreadable.
get_file_size() {
    local size=""
    if [ -e "$1" ] && [ -r "$1" ]; then
        size=$(_stat -L -c %s "$1" 2>/dev/null) || size=""
    fi
    echo "${size:-0}"
}

# get_dir_mbsize <dir> [1]: size of the file system holding dir in MiB; its available
# space with the flag 1.
get_dir_mbsize() {
    local field=2
    [ "${2-}" = "1" ] && field=4
    _df -P -k "$1" 2>/dev/null | _tail -n 1 | _awk -v f=$field '{ printf "%d\n", $f / 1024 }'
}

# Names of all network links, one a line.
_qz_links() {
    _ip -o link show 2>/dev/null | _awk -F': ' '{ sub(/@.*/, "", $2); print $2 }'
}

# get_net_dev: the network devices to use, one a line.
get_net_dev() {
    local names dev found="" links
    if [ -n "${QZBOX-}" ] && [ -f "$QZBOX" ]; then
        names=$("$QZBOX" nodeinfo n q -o name 2>/dev/null) || names=""
    else
        names=$(nodeinfo n q -o name 2>/dev/null) || names=""
    fi
    links=$(_qz_links)
    for dev in $(echo "$names" | _tr ',' ' '); do
        if echo "$links" | _grep -qx -- "$dev"; then
            found+="$dev"$'\n'
        fi
    done
    if [ -z "$found" ]; then
        found=$(echo "$links" | _grep '^ppp') || found=""
    fi
    if [ -z "$found" ]; then
        found=$(echo "$links" | _grep 'wan') || found=""
    fi
    if [ -z "$found" ]; then
        found=$(_ip route show default 2>/dev/null |
            _awk '{ for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit } }')
    fi
    [ -n "$found" ] && printf '%s\n' "${found%$'\n'}"
    return 0
}

# gen_ks_guid: 32 random hexadecimal digits and ":001"; nothing when no source works.
gen_ks_guid() {
    local hex=""
    if command -v openssl >/dev/null 2>&1; then
        hex=$(openssl rand -hex 16 2>/dev/null) || hex=""
    fi
    if [[ ! $hex =~ ^[0-9a-f]{32}$ ]] && [ -r /dev/urandom ]; then
        hex=$(_hexdump -n 16 -e '16/1 "%02x"' /dev/urandom 2>/dev/null) || hex=""
    fi
    if [[ ! $hex =~ ^[0-9a-f]{32}$ ]] && [ -r /proc/sys/kernel/random/uuid ]; then
        hex=$(_tr -d '-' </proc/sys/kernel/random/uuid) || hex=""
    fi
    [[ $hex =~ ^[0-9a-f]{32}$ ]] || return 1
    echo "$hex:001"
}

# is_port_available <port>: fails when a TCP or UDP socket listens on the port.
is_port_available() {
    ! _netstat -lntu 2>/dev/null |
        _awk -v p=":$1" '{ if (length($4) >= length(p) && substr($4, length($4) - length(p) + 1) == p) found = 1 }
                         END { exit !found }'
}

# random_port <count>: that many distinct free ports from 30000-59999, one a line.
random_port() {
    local count=${1:-1} misses=0 port
    local -A picked=()
    local ports=()
    while [ ${#ports[@]} -lt "$count" ]; do
        port=$(((RANDOM << 15 | RANDOM) % 30000 + 30000))
        if [ -z "${picked[$port]-}" ] && is_port_available "$port"; then
            picked[$port]=1
            ports+=("$port")
        else
            misses=$((misses + 1))
            [ $misses -ge 20 ] && return 1
        fi
    done
    printf '%s\n' "${ports[@]}"
}

# get_arch: the Go-style architecture name of this machine.
get_arch() {
    local machine sym
    machine=$(_uname -m)
    case "$machine" in
    arm* | aarch64*)
        # The kernel prints its symbol addresses with the width of a pointer.
        sym=$(_head -n 1 /proc/kallsyms 2>/dev/null | _awk '{ print $1 }')
        case ${#sym} in
        8) echo arm ;;
        16) echo arm64 ;;
        *)
            log_error "unknown symbol_len: ${#sym}"
            return 1
            ;;
        esac
        ;;
    x86_64 | amd64) echo amd64 ;;
    i[3-6]86 | x86) echo 386 ;;
    *)
        if [ -n "${ZORVANE_ARCH-}" ]; then
            echo "$ZORVANE_ARCH"
        else
            log_error "unknown arch $machine"
            return 1
        fi
        ;;
    esac
}

# get_test_bw: the last bandwidth test result, if any.
get_test_bw() {
    local f="${ZORVANE_WORKSPACE-}/result/rindle_result"
    if [ -f "$f" ]; then
        printf '%s\n' "$(<"$f")"
    fi
}

get_android_sdk_version() {
    if [ -x /system/bin/getprop ]; then
        /system/bin/getprop ro.build.version.sdk
    elif command -v getprop >/dev/null 2>&1; then
        getprop ro.build.version.sdk
    fi
}

# fetch_with_md5file <uri> <destination> <md5 uri>
# Prints 0 when the destination already matched, 1 when it was downloaded; returns
# ERR_MD5_DOWNLOAD_FAIL, ERR_DOWNLOAD_FAIL or ERR_MD5_VERIFY_FAIL on failure.
fetch_with_md5file() {
    local uri=$1 dst=$2 md5uri=$3 md5
    if ! md5=$(fetch "$md5uri"); then
        log_warn "fetch md5 $md5uri failed"
        return $ERR_MD5_DOWNLOAD_FAIL
    fi
    # An md5sum-style file holds "<md5>  <name>": keep the checksum.
    md5=${md5%%[[:space:]]*}
    log_info "md5 of $uri is $md5"
    if [ -f "$dst" ] && verifyhash "$dst" "$md5"; then
        log_info "$dst is up to date"
        echo $SUCCESS_NOTHING_CHANGED
        return $ERR_NO
    fi
    if ! fetch --output "$dst" --hash "$md5" "$uri"; then
        log_warn "fetch $uri to $dst failed"
        return $ERR_DOWNLOAD_FAIL
    fi
    if ! verifyhash "$dst" "$md5"; then
        log_warn "verify $dst failed"
        return $ERR_MD5_VERIFY_FAIL
    fi
    log_info "fetch $uri to $dst succeed"
    echo $SUCCESS_SOMETHING_CHANGED
    return $ERR_NO
}
