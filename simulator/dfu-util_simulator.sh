#!/usr/bin/env bash
# Stands in for dfu-util 0.9 and one simulated STM32 unit in its DFU bootloader,
# so the upgrade program can be walked through without hardware.
#
# Command line (what the upgrade program sends in simulator mode):
#   dfu-util_simulator.sh --dfu-util-command NAME [--fast-progress] DFU-UTIL-ARGUMENTS...
#     version                -V
#     list                   -d 0483 -l
#     upload_OTP             -d 0483 -a 2 -s 0x1FFF7800:LENGTH -U FILE
#     upload_FW              -d 0483 -a 0 -s 0x08000000:LENGTH -U FILE
#     download_FW            -d 0483 -a 0 -s 0x08000000:leave -D FILE
#     setup_prepared_config  CONFIGURATION
#   Every command but version and setup_prepared_config also takes "-S SERIAL"
#   (the program appends it to every transfer): only the unit with that serial is
#   used, as dfu-util matches the serial of a DFU-mode device.
#
# Prepared configurations live in configs/<name>/unit.conf beside this script
# (see configs/README). Switching configuration puts a fresh unit on the bus.
#
# Environment:
#   DFU_SIMULATOR_STATE_DIR        where the simulated unit keeps its state
#                                  (default: ${XDG_RUNTIME_DIR:-/tmp}/dfu-util-simulator-<uid>)
#   DFU_SIMULATOR_CONFIG_DIR       where the prepared configurations are (default: configs/ here)
#   DFU_SIMULATOR_FIRMWARE         the image that "flash=@image" stands for
#                                  (default: ../resources/firmware.bin from here)
#   DFU_SIMULATOR_REENTRY_SECONDS  how long the unit stays off the bus after a download
#                                  (default 3, with --fast-progress 1)
#   DFU_SIMULATOR_WRITE_SECONDS    how long a download takes (default 2, with --fast-progress 0)
#   DFU_SIMULATOR_TRACE            file to which every command line is appended, one
#                                  line each, arguments separated by tabs
#
# Exit codes follow dfu-util 0.9: 0 success, 74 no unit / more than one unit /
# refused transfer, 64 a command line this unit does not accept; 3 unknown
# configuration; 70 unusable state directory (not the user's own, writable by
# others, or holding a link).

set -u
umask 077

script_dir=$(cd "$(dirname "$0")" && pwd)
config_root=${DFU_SIMULATOR_CONFIG_DIR:-$script_dir/configs}
default_config=older_revision

version_text='dfu-util 0.9

Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.
Copyright 2010-2016 Tormod Volden and Stefan Schmidt
This program is Free Software and has ABSOLUTELY NO WARRANTY
Please report bugs to http://sourceforge.net/p/dfu-util/tickets/
'

flash_size=1048576
otp_area_size=528 # 512 data bytes and 16 lock bytes

fail() { # code message
    printf 'dfu-util: %s\n' "$2" >&2
    exit "$1"
}

usage_error() {
    printf 'dfu-util_simulator.sh: %s\n' "$1" >&2
    exit 64
}

if [ -n "${DFU_SIMULATOR_TRACE:-}" ]; then
    {
        printf '%s\t' "$@"
        printf '\n'
    } >>"$DFU_SIMULATOR_TRACE"
fi

# --- command line ----------------------------------------------------------

command_name=
fast_progress=0
device=
alt=
dfuse=
upload_file=
download_file=
serial_filter=
serial_given=0
want_list=0
want_version=0
positional=()

while [ $# -gt 0 ]; do
    case $1 in
    --dfu-util-command)
        [ $# -ge 2 ] || usage_error "--dfu-util-command needs a name"
        command_name=$2
        shift 2
        ;;
    --fast-progress)
        fast_progress=1
        shift
        ;;
    -d | -a | -s | -U | -D | -S)
        [ $# -ge 2 ] || usage_error "option $1 needs a value"
        case $1 in
        -d) device=$2 ;;
        -a) alt=$2 ;;
        -s) dfuse=$2 ;;
        -U) upload_file=$2 ;;
        -D) download_file=$2 ;;
        -S)
            serial_filter=$2
            serial_given=1
            ;;
        esac
        shift 2
        ;;
    -l)
        want_list=1
        shift
        ;;
    -V)
        want_version=1
        shift
        ;;
    -*)
        usage_error "unsupported option: $1"
        ;;
    *)
        positional+=("$1")
        shift
        ;;
    esac
done

# Seconds with up to three decimals, as milliseconds; the default when unset or malformed.
seconds_to_ms() { # value default_ms
    local value=$1
    if [[ $value =~ ^([0-9]+)(\.([0-9]{1,3}))?$ ]]; then
        local whole=${BASH_REMATCH[1]} fraction=${BASH_REMATCH[3]}000
        printf '%d\n' $((10#$whole * 1000 + 10#${fraction:0:3}))
    else
        printf '%d\n' "$2"
    fi
}

now_ms() {
    local now=${EPOCHREALTIME:-}
    if [[ $now =~ ^([0-9]+)[.,]([0-9]{3}) ]]; then
        printf '%d\n' $((10#${BASH_REMATCH[1]} * 1000 + 10#${BASH_REMATCH[2]}))
    else
        printf '%d\n' $(($(date +%s) * 1000))
    fi
}

pause_ms() {
    local ms=$1
    [ "$ms" -gt 0 ] || return 0
    sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
}

if [ "$fast_progress" = 1 ]; then
    reentry_ms=$(seconds_to_ms "${DFU_SIMULATOR_REENTRY_SECONDS:-1}" 1000)
    write_ms=$(seconds_to_ms "${DFU_SIMULATOR_WRITE_SECONDS:-0}" 0)
else
    reentry_ms=$(seconds_to_ms "${DFU_SIMULATOR_REENTRY_SECONDS:-3}" 3000)
    write_ms=$(seconds_to_ms "${DFU_SIMULATOR_WRITE_SECONDS:-2}" 2000)
fi

# --- state -----------------------------------------------------------------

# The state steers what the simulator writes, so only a directory that nobody
# else can change is used: the user's own, a real directory (not a link), without
# group or other write permission, holding no links (a planted link would make a
# write land on the file it names). Refused with exit code 70.
check_state_dir() { # directory
    local reason=
    if [ -L "$1" ] || [ ! -d "$1" ]; then
        reason='not a directory'
    elif [ ! -O "$1" ]; then
        reason='not owned by this user'
    elif [ -n "$(find "$1" -maxdepth 0 -perm /022)" ]; then
        reason='writable by group or others'
    elif [ ! -w "$1" ]; then
        reason='not writable'
    elif [ -n "$(find "$1" -mindepth 1 -maxdepth 1 -type l)" ]; then
        reason="it holds a link: $(find "$1" -mindepth 1 -maxdepth 1 -type l -print -quit)"
    fi
    if [ -n "$reason" ]; then
        printf 'dfu-util_simulator.sh: unusable state directory %s: %s\n' "$1" "$reason" >&2
        exit 70
    fi
}

# Replaces a state file with what comes on standard input: written to a file of
# its own first, then renamed, which replaces a name and never follows it.
write_state() { # file
    local new
    new=$(mktemp "$state_dir/.new.XXXXXX") || return 1
    if cat >"$new" && mv -f "$new" "$1"; then
        return 0
    fi
    rm -f "$new"
    return 1
}


state_dir=${DFU_SIMULATOR_STATE_DIR:-${XDG_RUNTIME_DIR:-/tmp}/dfu-util-simulator-$(id -u)}
if [ ! -d "$state_dir" ]; then
    # umask 077 makes it private to this user
    mkdir -p "$state_dir" 2>/dev/null || true
fi
check_state_dir "$state_dir"

state_config=$state_dir/config
state_flash=$state_dir/flash.bin
state_back_at=$state_dir/back_at_ms

valid_config_name() {
    [[ $1 =~ ^[A-Za-z0-9_.-]+$ ]] && [[ $1 != .* ]] && [ -f "$config_root/$1/unit.conf" ]
}

active_config() {
    local name=
    [ -f "$state_config" ] && name=$(head -n 1 "$state_config")
    if [ -n "$name" ] && valid_config_name "$name"; then
        printf '%s\n' "$name"
    else
        printf '%s\n' "$default_config"
    fi
}

config_name=$(active_config)
config_dir=$config_root/$config_name

# unit.conf holds key=value lines; it is read, never run.
config_value() { # key default
    local line value=$2
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        case $line in
        '#'* | '') continue ;;
        "$1="*) value=${line#"$1="} ;;
        esac
    done <"$config_dir/unit.conf"
    printf '%s\n' "$value"
}

# A file named in unit.conf, relative to its configuration directory.
config_file() {
    case $1 in
    @image) printf '%s\n' "${DFU_SIMULATOR_FIRMWARE:-$script_dir/../resources/firmware.bin}" ;;
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$config_dir/$1" ;;
    esac
}

read -r -a serials <<<"$(config_value serials '')"
alt_settings=$(config_value alt_settings 4)
[[ $alt_settings =~ ^[1-4]$ ]] || alt_settings=4
otp_source=$(config_value otp blank)
otp_read_bytes=$(config_value otp_read_bytes '')
flash_source=$(config_value flash erased)
bad_flash_byte=$(config_value bad_flash_byte '')

# The unit left the bus with its download and comes back in DFU mode later.
unit_on_bus() {
    [ -f "$state_back_at" ] || return 0
    local back_at
    back_at=$(head -n 1 "$state_back_at")
    if ! [[ $back_at =~ ^[0-9]+$ ]] || [ "$(now_ms)" -ge "$back_at" ]; then
        rm -f "$state_back_at"
        return 0
    fi
    return 1
}

# The serials on the bus that "-S" lets through; all of them without it. An empty
# "-S" matches any unit, as in dfu-util.
matching_serials() {
    unit_on_bus || return 0
    local serial
    for serial in "${serials[@]}"; do
        if [ -z "$serial_filter" ] || [ "$serial" = "$serial_filter" ]; then
            printf '%s\n' "$serial"
        fi
    done
}

units_on_bus() {
    matching_serials | wc -l
}

# --- byte helpers ----------------------------------------------------------

erased_bytes() { # count
    [ "$1" -gt 0 ] || return 0
    head -c "$1" /dev/zero | LC_ALL=C tr '\000' '\377'
}

# The first `count` bytes of a file, continued with erased bytes where it ends.
bytes_of() { # file count
    local size=0
    [ -f "$1" ] && size=$(wc -c <"$1")
    size=$((size))
    if [ "$size" -ge "$2" ]; then
        head -c "$2" "$1"
    else
        [ "$size" -gt 0 ] && cat "$1"
        erased_bytes $(($2 - size))
    fi
}

# The flash cell never holds what was written: it reads back inverted.
invert_byte() { # file offset
    local value
    value=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' \n')
    [ -n "$value" ] || return 0
    # shellcheck disable=SC2059 # the format is the octal escape of one byte
    printf "\\$(printf '%03o' $((255 - value)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# --- dfu-util's own chatter ------------------------------------------------

banner() {
    printf '%s\n' "$version_text"
}

opening_lines() { # alt interface-name
    printf 'Opening DFU capable USB device...\n'
    printf 'ID 0483:df11\n'
    printf 'Run-time device DFU version 011a\n'
    printf 'Claiming USB DFU Interface...\n'
    printf 'Setting Alternate Setting #%s ...\n' "$1"
    printf 'Determining device status: state = dfuIDLE, status = 0\n'
    printf 'dfuIDLE, continuing\n'
    printf 'DFU mode device DFU version 011a\n'
    printf 'Device returned transfer size 2048\n'
    printf 'DfuSe interface name: "%s"\n' "$2"
}

progress_done() { # description bytes
    printf '%s\t[=========================] 100%% %12d bytes\n' "$1" "$2"
    printf '%s done.\n' "$1"
}

alt_name() {
    case $1 in
    0) printf '%s\n' '@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg' ;;
    1) printf '%s\n' '@Option Bytes  /0x1FFFC000/01*016 e' ;;
    2) printf '%s\n' '@OTP Memory /0x1FFF7800/01*512 e,01*016 e' ;;
    3) printf '%s\n' '@Device Feature/0xFFFF0000/01*004 e' ;;
    esac
}

# Transfers need exactly one unit, as dfu-util does when several could match.
require_one_unit() {
    local count
    count=$(($(units_on_bus)))
    if [ "$count" -eq 0 ]; then
        fail 74 'No DFU capable USB device available'
    elif [ "$count" -gt 1 ]; then
        printf 'dfu-util: More than one DFU capable USB device found! Try `--list'"'"' and specify the serial number or disconnect all but one device\n\n' >&2
        exit 74
    fi
    if [ "$alt" -ge "$alt_settings" ]; then
        fail 74 "Cannot set alternate interface: LIBUSB_ERROR_NOT_FOUND"
    fi
}

require_device_filter() {
    [ "$device" = 0483 ] || usage_error "expected -d 0483, got '-d $device'"
}

# "0xADDRESS:LENGTH" as address and length in decimal.
parse_upload_range() {
    if ! [[ $dfuse =~ ^0x([0-9A-Fa-f]{1,8}):([0-9]+)$ ]]; then
        fail 74 "Invalid dfuse address: $dfuse"
    fi
    range_address=$((16#${BASH_REMATCH[1]}))
    range_length=$((10#${BASH_REMATCH[2]}))
}

# dfu-util 0.9 never overwrites: an existing file ends the upload before any transfer.
create_upload_file() { # file
    if [ -e "$1" ] || [ -L "$1" ]; then
        fail 74 "Cannot open file $1 for writing: File exists"
    fi
    if ! (set -C && : >"$1") 2>/dev/null; then
        fail 74 "Cannot open file $1 for writing"
    fi
}

# --- commands --------------------------------------------------------------

do_version() {
    [ "$want_version" = 1 ] || usage_error "version expects -V"
    printf '%s\n' "$version_text"
}

do_list() {
    [ "$want_list" = 1 ] || usage_error "list expects -l"
    require_device_filter
    banner
    unit_on_bus || return 0
    # dfu-util prints the unit found last first, and its highest alternate setting first.
    local index serial alt_setting
    for ((index = ${#serials[@]} - 1; index >= 0; index--)); do
        serial=${serials[index]}
        if [ -n "$serial_filter" ] && [ "$serial" != "$serial_filter" ]; then
            continue
        fi
        for ((alt_setting = alt_settings - 1; alt_setting >= 0; alt_setting--)); do
            printf 'Found DFU: [0483:df11] ver=2200, devnum=%d, cfg=1, intf=0, path="1-%d", alt=%d, name="%s", serial="%s"\n' \
                $((10 + index)) $((1 + index)) "$alt_setting" "$(alt_name "$alt_setting")" "$serial"
        done
    done
}

do_upload() { # expected alt
    [ -n "$upload_file" ] || usage_error "$command_name expects -U FILE"
    [ "$alt" = "$1" ] || usage_error "$command_name expects -a $1, got '-a $alt'"
    require_device_filter
    parse_upload_range
    banner
    require_one_unit
    opening_lines "$alt" "$(alt_name "$alt" | sed 's|^@||; s|/.*||')"

    if [ "$alt" = 2 ]; then
        if [ "$range_address" -ne $((0x1FFF7800)) ] || [ "$range_length" -gt "$otp_area_size" ]; then
            fail 74 "Page at $dfuse is not readable"
        fi
        if [ "$otp_source" = fail ]; then
            fail 74 'dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)'
        fi
        create_upload_file "$upload_file"
        # A unit that ends its upload early: the tool takes the short block as the
        # last one and reports success.
        local otp_length=$range_length
        if [[ $otp_read_bytes =~ ^[0-9]+$ ]] && [ "$((10#$otp_read_bytes))" -lt "$otp_length" ]; then
            otp_length=$((10#$otp_read_bytes))
        fi
        if [ "$otp_source" = blank ]; then
            erased_bytes "$otp_length" >>"$upload_file"
        else
            bytes_of "$(config_file "$otp_source")" "$otp_length" >>"$upload_file"
        fi
        range_length=$otp_length
    else
        local offset=$((range_address - 0x08000000))
        if [ "$offset" -lt 0 ] || [ $((offset + range_length)) -gt "$flash_size" ]; then
            fail 74 "Page at $dfuse is not readable"
        fi
        create_upload_file "$upload_file"
        local source=
        if [ -f "$state_flash" ]; then
            source=$state_flash
        elif [ "$flash_source" != erased ]; then
            source=$(config_file "$flash_source")
        fi
        if [ "$offset" -eq 0 ]; then
            bytes_of "$source" "$range_length" >>"$upload_file"
        else
            bytes_of "$source" $((offset + range_length)) | tail -c "$range_length" >>"$upload_file"
        fi
        if [[ $bad_flash_byte =~ ^[0-9]+$ ]]; then
            local cell=$((10#$bad_flash_byte - offset))
            if [ "$cell" -ge 0 ] && [ "$cell" -lt "$range_length" ]; then
                invert_byte "$upload_file" "$cell"
            fi
        fi
    fi
    progress_done Upload "$range_length"
}

do_download() {
    [ -n "$download_file" ] || usage_error "download_FW expects -D FILE"
    [ "$alt" = 0 ] || usage_error "download_FW expects -a 0, got '-a $alt'"
    [ "$dfuse" = 0x08000000:leave ] || usage_error "download_FW expects -s 0x08000000:leave, got '-s $dfuse'"
    require_device_filter
    banner
    if [ ! -f "$download_file" ] || [ ! -r "$download_file" ]; then
        fail 74 "Could not open file $download_file for reading: No such file or directory"
    fi
    require_one_unit
    local size
    size=$(($(wc -c <"$download_file")))
    opening_lines 0 'Internal Flash  '
    if [ "$size" -gt "$flash_size" ]; then
        fail 74 "Last page at 0x$(printf '%08x' $((0x08000000 + size - 1))) is not writeable"
    fi
    printf 'Downloading to address = 0x08000000, size = %d\n' "$size"
    pause_ms "$write_ms"
    # The new flash contents appear at once or not at all.
    if ! write_state "$state_flash" <"$download_file"; then
        fail 74 'Error during download'
    fi
    progress_done Download "$size"
    printf 'File downloaded successfully\n'
    # With "leave" the unit starts the new firmware and drops off the bus; the
    # technician's part of putting it back into DFU mode takes reentry_ms.
    printf '%d\n' $(($(now_ms) + reentry_ms)) | write_state "$state_back_at"
    printf 'Transitioning to dfuMANIFEST state\n'
}

do_setup_prepared_config() {
    [ ${#positional[@]} -eq 1 ] || usage_error "setup_prepared_config expects one configuration name"
    local name=${positional[0]}
    if ! valid_config_name "$name"; then
        printf 'dfu-util_simulator.sh: unknown configuration: %s\n' "$name" >&2
        exit 3
    fi
    # A new configuration is a different unit, freshly put on the bus.
    rm -f "$state_flash" "$state_flash.new" "$state_back_at"
    printf '%s\n' "$name" | write_state "$state_config"
    printf 'Simulator configuration: %s\n' "$name"
}

if [ "$command_name" != setup_prepared_config ] && [ ${#positional[@]} -gt 0 ]; then
    usage_error "unexpected argument: ${positional[0]}"
fi
case $command_name in
version | setup_prepared_config)
    [ "$serial_given" = 0 ] || usage_error "$command_name takes no -S"
    ;;
esac

case $command_name in
version) do_version ;;
list) do_list ;;
upload_OTP) do_upload 2 ;;
upload_FW) do_upload 0 ;;
download_FW) do_download ;;
setup_prepared_config) do_setup_prepared_config ;;
'') usage_error "missing --dfu-util-command" ;;
*) usage_error "unknown command: $command_name" ;;
esac
exit 0
