/* virtual-unit: creates and handles the virtual units that the USB stand-in
 * library presents to the flashing tool. */
#define _GNU_SOURCE
#include "dfuse.h"
#include "unit.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Kept apart from 1, which reports a failure at run time, so a script can tell a mistyped command
   from a unit that refused or was absent. */
#define EXIT_USAGE 2

/* Some defaults and limits quoted here are set elsewhere in code and must be changed together with
   it: the 10 s timeout in cmd_wait, DFU mode, slot range 0-31 and the filler bytes in cmd_create,
   the area sizes in the areas table. */
static const char usage_text[]
    = "Usage: virtual-unit [--dir DIR] COMMAND [ARGUMENTS]\n"
      "\n"
      "Keeps the virtual STM32F4 units that the USB stand-in library puts on the bus.\n"
      "DIR defaults to $VIRTUAL_UNIT_DIR.\n"
      "\n"
      "Commands:\n"
      "  create SERIAL [OTP] [--firmware FILE] [--mode dfu|app|off] [SETTING...]\n"
      "                        new unit (default: in DFU mode, blank OTP, erased flash)\n"
      "  remove SERIAL         take the unit away for good\n"
      "  list                  one line per unit: SERIAL MODE\n"
      "  state SERIAL          print dfu, app or off\n"
      "  show SERIAL           print the unit's state as key=value lines\n"
      "  plug SERIAL           connect power normally: the unit runs its application\n"
      "  unplug SERIAL         pull the cable: the unit is off the bus\n"
      "  enter-dfu SERIAL      connect power while holding MODEL: the unit is in DFU mode\n"
      "  wait SERIAL MODE [--timeout SECONDS]\n"
      "                        wait until the unit is in MODE (default timeout 10 s)\n"
      "  set SERIAL SETTING... change timing and fault switches\n"
      "  dump SERIAL AREA FILE [--offset N] [--length N]\n"
      "                        copy memory to FILE ('-' for standard output)\n"
      "  load SERIAL AREA FILE [--offset N]\n"
      "                        put FILE's bytes into memory as they are (no erase rules)\n"
      "  hold SERIAL           claim the unit's DFU interface, as a tool run does, print\n"
      "                        'claimed' and keep the claim until standard input ends\n"
      "  claim-state SERIAL    print 'free' or 'claimed by process PID'\n"
      "  AREA is flash (1 MiB at 0x08000000), otp (512 bytes at 0x1FFF7800),\n"
      "  otp-lock (16 bytes at 0x1FFF7A00) or options (16 bytes at 0x1FFFC000).\n"
      "\n"
      "OTP (for create; the default is a blank area):\n"
      "  --otp-type T          record with device type T (3 this product, 43 another, 77 unknown)\n"
      "  --otp-variant HEX     its three variant bytes, 6 hex digits (default ffffff)\n"
      "  --otp-payload HEX     its eight payload bytes, 16 hex digits (default all 00)\n"
      "  --otp-slot N          slot 0-31 of the record (default 0)\n"
      "  --otp-blank           all 0xFF\n"
      "  --otp-file PATH       the area's bytes from a file (up to 512; the rest 0xFF)\n"
      "\n"
      "Settings (for create and set):\n"
      "  --timing fast|realistic   no delays, or the chip's erase/program times (default fast)\n"
      "  --reenter-after SECONDS   back in DFU mode by itself this long after leaving\n"
      "  --no-reenter              stays in its application after leaving (default)\n"
      "  --pull-after BYTES        cable pulled once this many bytes were downloaded\n"
      "  --no-pull\n"
      "  --corrupt-read last|ADDR  flash uploads return the last byte of each block, or the\n"
      "                            byte at ADDR, inverted\n"
      "  --no-corrupt-read\n"
      "  --leave-error             the unit vanishes before answering the leave request\n"
      "  --start-error             enters DFU mode in dfuERROR/errFIRMWARE\n"
      "  --write-error             every write fails with errWRITE\n"
      "  --erase-error             every sector erase fails with errERASE\n"
      "  --upload-error            every upload of memory fails with LIBUSB_ERROR_IO\n"
      "  --open-fail               opening the device fails with LIBUSB_ERROR_ACCESS\n"
      "  --readout-protect         reads, erases and writes refused with errVENDOR\n"
      "  --no-leave-error, --no-start-error, --no-write-error, --no-erase-error,\n"
      "  --no-upload-error, --no-open-fail,\n"
      "  --no-readout-protect      switch the fault off again\n"
      "  --usb-id VID:PID          report these USB ids (4 hex digits each; default 0483:df11),\n"
      "                            as another vendor's DFU-mode device does\n"
      "  --swap-before download|upload|list|any SERIAL\n"
      "                            once, when a tool run of that kind (-D, -U, -l, any) scans\n"
      "                            the bus while this unit is in DFU mode: this unit is pulled\n"
      "                            and unit SERIAL enters DFU mode, before the run sees the bus\n"
      "  --no-swap\n"
      "  --clear-faults            all faults off\n"
      "\n"
      "Exit status: 0 success, 1 failure (message on standard error), 2 usage error.\n";

/* Prints the message and ends the process, so it never returns. Callers lean on that: the code
   after a failed check assumes the check held. Locks and claims still held end with the process,
   but state changes not yet passed to vu_unit_close are not saved by it. */
static void fail(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("virtual-unit: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    if (code == EXIT_USAGE)
        fputs("Try 'virtual-unit --help'.\n", stderr);
    exit(code);
}

/* Accepts 0 to max inclusive and exits with a usage error otherwise. Base 0 lets the user write
   decimal, 0x hex or octal with a leading zero, so "0x20" gives 32 and "010" gives 8. */
static unsigned long long parse_number(const char *text, const char *what, unsigned long long max)
{
    char *end = NULL;
    errno = 0;
    /* The empty string has to be caught here, since strtoull would return 0 for it with nothing
       left over. A leading '-' is caught because strtoull negates into the unsigned range, turning
       "-1" into the largest value. */
    if (!text || !*text || *text == '-')
        fail(EXIT_USAGE, "invalid %s '%s'", what, text ? text : "");
    unsigned long long v = strtoull(text, &end, 0);
    /* errno reports a number too big for the type and *end reports trailing characters, as in
       "31x". Both are needed, because strtoull returns a value in either case. */
    if (errno || *end || v > max)
        fail(EXIT_USAGE, "invalid %s '%s'", what, text);
    return v;
}

/* Takes fractional seconds, up to one day (86400 s), and returns whole milliseconds. The text must
   not be NULL; both callers have checked that the argument exists. */
static long parse_seconds_ms(const char *text, const char *what)
{
    char *end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || v < 0 || v > 86400.0)
        fail(EXIT_USAGE, "invalid %s '%s'", what, text);
    /* Adding 0.5 before the cast rounds to the nearest millisecond: "1.5" gives 1500 and "0.0016"
       gives 1.6 + 0.5 = 2.1, hence 2. */
    return (long)(v * 1000.0 + 0.5);
}

/* Fills exactly n bytes from 2 * n digits, first pair first: with n = 3, "0a1b2c" becomes 0A 1B
   2C. Shorter input is refused and not padded. */
static void parse_hex(const char *text, unsigned char *out, size_t n, const char *what)
{
    if (strlen(text) != 2 * n)
        fail(EXIT_USAGE, "%s needs %zu hex digits, got '%s'", what, 2 * n, text);
    for (size_t i = 0; i < n; ++i) {
        char pair[3] = { text[2 * i], text[2 * i + 1], 0 };
        char *end = NULL;
        unsigned long v = strtoul(pair, &end, 16);
        /* strtoul itself skips a leading blank and accepts a sign, so without these tests "+5"
           would count as the byte 05. */
        if (*end || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ')
            fail(EXIT_USAGE, "%s needs hex digits, got '%s'", what, text);
        out[i] = (unsigned char)v;
    }
}

/* Returns a malloc'ed buffer that the caller frees, with the number of bytes read in *size. An
   empty file is valid and gives size 0. The path "-" reads standard input. */
static unsigned char *read_file(const char *path, size_t max, size_t *size)
{
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!f)
        fail(1, "cannot open %s: %s", path, strerror(errno));
    unsigned char *buf = malloc(max + 1);
    if (!buf)
        fail(1, "out of memory");
    /* Asks for one byte more than allowed, which is how an oversized file is noticed. With max =
       512, a 512-byte file returns 512 and passes, while a longer one returns 513 and is refused
       below instead of being cut short. */
    size_t n = fread(buf, 1, max + 1, f);
    /* Has to be sampled before fclose, after which the stream may no longer be used. */
    int bad = ferror(f);
    if (f != stdin)
        fclose(f);
    if (bad)
        fail(1, "cannot read %s", path);
    if (n > max)
        fail(1, "%s is larger than %zu bytes", path, max);
    *size = n;
    return buf;
}

static void write_out(const char *path, const unsigned char *data, size_t len)
{
    if (strcmp(path, "-") == 0) {
        /* The flush makes a full disk or closed pipe show up here, while it can still change the
           exit status. */
        if (fwrite(data, 1, len, stdout) != len || fflush(stdout) != 0)
            fail(1, "cannot write to standard output");
        return;
    }
    /* Written beside the target and renamed, so a reader never sees half a dump. */
    size_t plen = strlen(path) + 32;
    /* The 32 extra bytes cover the dot, a process id of up to 11 characters, ".tmp" and the
       terminating zero. */
    char *tmp = malloc(plen);
    if (!tmp)
        fail(1, "out of memory");
    /* The temporary name extends the target path, so both lie in the same directory and rename can
       replace the target in one step. The process id keeps two dumps to the same target from
       writing into one temporary file. */
    snprintf(tmp, plen, "%s.%d.tmp", path, (int)getpid());
    FILE *f = fopen(tmp, "wb");
    if (!f)
        fail(1, "cannot write %s: %s", tmp, strerror(errno));
    int ok = fwrite(data, 1, len, f) == len;
    /* fclose comes first in the expression so that it runs even after a short write. It also
       flushes the buffer, so its result counts as part of the write. */
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        fail(1, "cannot write %s: %s", path, strerror(errno));
    }
    free(tmp);
}

/* Returns 1 when argv[*i] was a setting (consuming its value), 0 otherwise. */
static int apply_setting(struct vu_state *st, int argc, char **argv, int *i)
{
    /* On return 1, *i rests on the last word consumed, and the caller's own loop increment moves
       past it. On return 0, *i is unchanged, so cmd_create can go on to try its own options. The
       fields of st are only written, never read, which lets cmd_set run the same words twice. */
    const char *a = argv[*i];
    const char *value = *i + 1 < argc ? argv[*i + 1] : NULL;
/* Steps *i onto the value. For "--timing fast" at index 1, *i becomes 2 and the caller's loop
   continues at 3. The value is taken as it stands, even if it looks like another option. */
#define NEED_VALUE()                                                                                         \
    do {                                                                                                     \
        if (!value)                                                                                          \
            fail(EXIT_USAGE, "%s needs a value", a);                                                         \
        ++*i;                                                                                                \
    } while (0)
    if (strcmp(a, "--timing") == 0) {
        NEED_VALUE();
        if (strcmp(value, "fast") == 0)
            st->timing = VU_TIMING_FAST;
        else if (strcmp(value, "realistic") == 0)
            st->timing = VU_TIMING_REALISTIC;
        else
            fail(EXIT_USAGE, "--timing takes fast or realistic, not '%s'", value);
    } else if (strcmp(a, "--reenter-after") == 0) {
        NEED_VALUE();
        st->reenter_after_ms = parse_seconds_ms(value, "--reenter-after");
    } else if (strcmp(a, "--no-reenter") == 0) {
        st->reenter_after_ms = -1;
    } else if (strcmp(a, "--pull-after") == 0) {
        NEED_VALUE();
        /* The 2^40 limit keeps the cast to the signed type lossless, so a parsed count can't turn
           negative and read as "off". */
        st->pull_after = (long long)parse_number(value, "--pull-after", 1ull << 40);
    } else if (strcmp(a, "--no-pull") == 0) {
        st->pull_after = -1;
    } else if (strcmp(a, "--corrupt-read") == 0) {
        NEED_VALUE();
        if (strcmp(value, "last") == 0) {
            st->corrupt_read = VU_CORRUPT_LAST;
        } else {
            st->corrupt_read = VU_CORRUPT_AT;
            st->corrupt_address = (uint32_t)parse_number(value, "--corrupt-read address", 0xFFFFFFFFu);
        }
    } else if (strcmp(a, "--no-corrupt-read") == 0) {
        st->corrupt_read = VU_CORRUPT_NONE;
    } else if (strcmp(a, "--leave-error") == 0 || strcmp(a, "--no-leave-error") == 0) {
        /* One test serves both spellings: the character after "--" is 'n' in "--no-leave-error"
           and 'l' in "--leave-error". The switches below do the same, so a new one whose plain
           name starts with 'n' can't use this trick. */
        st->leave_error = a[2] != 'n';
    } else if (strcmp(a, "--start-error") == 0 || strcmp(a, "--no-start-error") == 0) {
        st->start_error = a[2] != 'n';
    } else if (strcmp(a, "--write-error") == 0 || strcmp(a, "--no-write-error") == 0) {
        st->write_error = a[2] != 'n';
    } else if (strcmp(a, "--erase-error") == 0 || strcmp(a, "--no-erase-error") == 0) {
        st->erase_error = a[2] != 'n';
    } else if (strcmp(a, "--upload-error") == 0 || strcmp(a, "--no-upload-error") == 0) {
        st->upload_error = a[2] != 'n';
    } else if (strcmp(a, "--open-fail") == 0 || strcmp(a, "--no-open-fail") == 0) {
        st->open_fail = a[2] != 'n';
    } else if (strcmp(a, "--readout-protect") == 0 || strcmp(a, "--no-readout-protect") == 0) {
        st->readout_protect = a[2] != 'n';
    } else if (strcmp(a, "--usb-id") == 0) {
        NEED_VALUE();
        unsigned vendor = 0, product = 0;
        char tail = 0;
        /* sscanf alone is too lenient, since %x also takes blanks, signs and a 0x prefix. The
           length test and the two strspn tests demand four hex digits on each side of the colon.
           "0483:df11" gives vendor 0x0483 and product 0xdf11. */
        if (strlen(value) != 9 || sscanf(value, "%4x:%4x%c", &vendor, &product, &tail) != 2
            || strspn(value, "0123456789abcdefABCDEF") != 4
            || strspn(value + 5, "0123456789abcdefABCDEF") != 4)
            fail(EXIT_USAGE, "--usb-id takes VID:PID, four hex digits each, not '%s'", value);
        st->vendor = vendor;
        st->product = product;
    } else if (strcmp(a, "--swap-before") == 0) {
        NEED_VALUE();
        /* NEED_VALUE has already moved *i onto the kind of run, so the next word is the serial of
           the replacing unit. This setting consumes three words in all. */
        const char *with = *i + 1 < argc ? argv[*i + 1] : NULL;
        int swap = vu_swap_from_name(value);
        /* Covers both -1 for an unknown name and VU_SWAP_NONE, which is requested with --no-swap
           instead. */
        if (swap <= VU_SWAP_NONE)
            fail(EXIT_USAGE, "--swap-before takes download, upload, list or any, not '%s'", value);
        if (!with || !vu_serial_is_valid(with))
            fail(EXIT_USAGE, "--swap-before %s needs the serial of the unit that takes this one's place",
                 value);
        ++*i;
        /* Only the form of the serial has been checked at this point, not whether such a unit
           exists on the bus. */
        st->swap_before = swap;
        snprintf(st->swap_with, sizeof st->swap_with, "%s", with);
    } else if (strcmp(a, "--no-swap") == 0) {
        st->swap_before = VU_SWAP_NONE;
        st->swap_with[0] = 0;
    } else if (strcmp(a, "--clear-faults") == 0) {
        /* Resets the fault switches only. Timing, the re-entry delay and the USB ids keep their
           values. A new fault switch has to be added here as well. */
        st->pull_after = -1;
        st->swap_before = VU_SWAP_NONE;
        st->swap_with[0] = 0;
        st->corrupt_read = VU_CORRUPT_NONE;
        st->leave_error = st->start_error = st->write_error = st->erase_error = st->upload_error = 0;
        st->open_fail = st->readout_protect = 0;
    } else {
        return 0;
    }
#undef NEED_VALUE
    return 1;
}

static const char *bus_or_fail(const char *dir)
{
    if (!dir || !*dir)
        fail(1, "no unit directory: set " VU_DIR_ENV " or pass --dir");
    return dir;
}

/* On return the unit is locked against other processes and must be passed to close_unit. Opening
   also applies a re-entry into DFU mode that has come due, so even a command that only looks may
   find the mode changed. */
static void open_unit(struct vu_unit *unit, const char *bus, const char *serial)
{
    if (vu_unit_open(unit, bus, serial) != 0)
        fail(1, "no unit %s in %s", serial, bus);
}

static void close_unit(struct vu_unit *unit)
{
    if (vu_unit_close(unit) != 0)
        fail(1, "cannot save the state of the unit: %s", strerror(errno));
}

/* Exits on an unknown name. The return after fail is never reached and only gives the function a
   value on that path. */
static int parse_mode(const char *name)
{
    if (strcmp(name, "dfu") == 0)
        return VU_MODE_DFU;
    if (strcmp(name, "app") == 0)
        return VU_MODE_APP;
    if (strcmp(name, "off") == 0)
        return VU_MODE_OFF;
    fail(EXIT_USAGE, "mode must be dfu, app or off, not '%s'", name);
    return -1;
}

/* Works in two steps: the unit is first created switched off, then opened and brought into the
   requested mode by the same calls that cmd_mode uses. Another process may therefore briefly see
   it as off. All arguments are checked before anything is created. */
static int cmd_create(const char *bus, int argc, char **argv)
{
    if (argc < 1)
        fail(EXIT_USAGE, "create needs a serial");
    const char *serial = argv[0];
    struct vu_state settings;
    vu_state_defaults(&settings);
    unsigned char otp[VU_OTP_DATA_SIZE];
    memset(otp, 0xFF, sizeof otp);
    /* otp_type stays -1 until --otp-type is given. otp_sources counts the options that decide the
       whole area, and record_shaped notes that a detail of a record was given, which makes sense
       only together with a type. */
    int otp_type = -1, otp_slot = 0, otp_sources = 0, record_shaped = 0;
    unsigned char variant[3] = { 0xFF, 0xFF, 0xFF };
    unsigned char payload[8] = { 0 };
    unsigned char *firmware = NULL;
    size_t firmware_size = 0;
    int mode = VU_MODE_DFU;

    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        /* Shared settings are tried first and advance i themselves. The create options below leave
           i alone until the increment at the end of the loop. */
        if (apply_setting(&settings, argc, argv, &i))
            continue;
        /* Must be handled before the check for a value, because this option takes none and may be
           the last word. */
        if (strcmp(a, "--otp-blank") == 0) {
            otp_sources++;
            continue;
        }
        if (!value)
            fail(EXIT_USAGE, "unknown option or missing value: %s", a);
        if (strcmp(a, "--otp-type") == 0) {
            otp_type = (int)parse_number(value, "--otp-type", 255);
            otp_sources++;
        } else if (strcmp(a, "--otp-variant") == 0) {
            parse_hex(value, variant, sizeof variant, "--otp-variant");
            record_shaped = 1;
        } else if (strcmp(a, "--otp-payload") == 0) {
            parse_hex(value, payload, sizeof payload, "--otp-payload");
            record_shaped = 1;
        } else if (strcmp(a, "--otp-slot") == 0) {
            otp_slot = (int)parse_number(value, "--otp-slot", 31);
            record_shaped = 1;
        } else if (strcmp(a, "--otp-file") == 0) {
            size_t n;
            unsigned char *bytes = read_file(value, VU_OTP_DATA_SIZE, &n);
            /* A file shorter than the area overwrites only its start; the rest keeps the 0xFF set
               above. */
            memcpy(otp, bytes, n);
            free(bytes);
            otp_sources++;
        } else if (strcmp(a, "--firmware") == 0) {
            /* When --firmware is repeated the last file wins, and the buffer of the earlier one is
               released here. */
            free(firmware);
            firmware = read_file(value, VU_FLASH_SIZE, &firmware_size);
        } else if (strcmp(a, "--mode") == 0) {
            mode = parse_mode(value);
        } else {
            fail(EXIT_USAGE, "unknown option for create: %s", a);
        }
        ++i;
    }
    /* Repeating one of these options also counts as a second source and is refused. */
    if (otp_sources > 1)
        fail(EXIT_USAGE, "give only one of --otp-type, --otp-blank and --otp-file");
    if (record_shaped && otp_type < 0)
        fail(EXIT_USAGE, "--otp-variant, --otp-payload and --otp-slot need --otp-type");
    if (otp_type >= 0) {
        /* Records are 16 bytes each: 4 marker bytes, 1 type byte, 3 variant bytes and 8 payload
           bytes. Slot 31 starts at 16 * 31 = 496 and ends at byte 511, the last one of the data
           area, so the limit of 31 in the parser protects this buffer. */
        unsigned char *r = otp + 16 * otp_slot;
        const unsigned char marker[4] = { 0x11, 0x47, 0x23, 0x01 };
        memcpy(r, marker, 4);
        r[4] = (unsigned char)otp_type;
        memcpy(r + 5, variant, 3);
        memcpy(r + 8, payload, 8);
    }
    /* Without --firmware the pointer is NULL and the size 0. */
    struct vu_create_options options = { otp, firmware, firmware_size, VU_MODE_OFF };
    char error[512];
    if (vu_unit_create(bus, serial, &options, &settings, error, sizeof error) != 0)
        fail(1, "%s", error);
    free(firmware);
    if (mode != VU_MODE_OFF) {
        struct vu_unit unit;
        open_unit(&unit, bus, serial);
        if (mode == VU_MODE_DFU) {
            vu_enter_dfu(&unit);
        } else {
            vu_run_application(&unit);
            unit.st.left_at_ms = 0; /* never left DFU mode, so nothing to re-enter */
        }
        close_unit(&unit);
    }
    return 0;
}

static int cmd_set(const char *bus, int argc, char **argv)
{
    if (argc < 2)
        fail(EXIT_USAGE, "set needs a serial and at least one setting");
    /* A scratch state that is thrown away. It exists only so that apply_setting can check every
       word before the unit is opened. */
    struct vu_state parsed;
    vu_state_defaults(&parsed);
    /* Parse first so that a usage error leaves the unit untouched. */
    for (int i = 1; i < argc; ++i)
        if (!apply_setting(&parsed, argc, argv, &i))
            fail(EXIT_USAGE, "unknown setting: %s", argv[i]);
    struct vu_unit unit;
    open_unit(&unit, bus, argv[0]);
    /* The same words passed the first loop, and parsing depends on nothing but them, so no usage
       error can strike halfway through and while the unit is locked. */
    for (int i = 1; i < argc; ++i)
        apply_setting(&unit.st, argc, argv, &i);
    /* apply_setting knows nothing of the unit around the state, so the change has to be flagged
       here or vu_unit_close would not save it. */
    unit.dirty = 1;
    close_unit(&unit);
    return 0;
}

/* Serves plug, unplug and enter-dfu. main passes no other command, which is why the last branch
   needs no test of its own. */
static int cmd_mode(const char *bus, const char *command, int argc, char **argv)
{
    if (argc != 1)
        fail(EXIT_USAGE, "%s needs exactly one serial", command);
    struct vu_unit unit;
    open_unit(&unit, bus, argv[0]);
    if (strcmp(command, "plug") == 0) {
        /* Connecting an already powered unit changes nothing. */
        if (unit.st.mode == VU_MODE_OFF)
            vu_run_application(&unit);
    } else if (strcmp(command, "unplug") == 0) {
        vu_unplug(&unit);
    } else {
        vu_enter_dfu(&unit);
    }
    /* Running an application after "plug" is not a leave: no re-entry. */
    if (strcmp(command, "plug") == 0)
        unit.st.left_at_ms = 0;
    close_unit(&unit);
    return 0;
}

static int cmd_state(const char *bus, int argc, char **argv, int full)
{
    if (argc != 1)
        fail(EXIT_USAGE, "%s needs exactly one serial", full ? "show" : "state");
    struct vu_unit unit;
    open_unit(&unit, bus, argv[0]);
    /* Works from a copy, so the unit is unlocked before anything is printed and a slow reader of
       the output can't hold up other processes. */
    struct vu_state st = unit.st;
    close_unit(&unit);
    if (!full) {
        printf("%s\n", vu_mode_name(st.mode));
        return 0;
    }
    char text[2048];
    if (vu_state_format(&st, text, sizeof text) < 0)
        fail(1, "state too long");
    fputs(text, stdout);
    return 0;
}

static int cmd_list(const char *bus, int argc)
{
    if (argc != 0)
        fail(EXIT_USAGE, "list takes no arguments");
    char **serials = NULL;
    int count = vu_list_units(bus, &serials);
    if (count < 0)
        fail(1, "cannot read %s: %s", bus, strerror(errno));
    for (int i = 0; i < count; ++i) {
        struct vu_unit unit;
        /* A unit may be removed between listing and opening. It is then left out and the listing
           goes on. Each unit is locked only for its own line, so the output is not a snapshot of
           the whole bus at one instant. */
        if (vu_unit_open(&unit, bus, serials[i]) != 0)
            continue;
        printf("%s %s\n", unit.st.serial, vu_mode_name(unit.st.mode));
        vu_unit_close(&unit);
    }
    vu_free_list(serials, count);
    return 0;
}

/* Polls until the mode matches. Reopening the unit in each round is essential: it rereads the
   state and is also what carries out a due re-entry into DFU mode. If the unit is removed
   meanwhile, open_unit ends the wait with status 1. */
static int cmd_wait(const char *bus, int argc, char **argv)
{
    if (argc != 2 && argc != 4)
        fail(EXIT_USAGE, "wait needs a serial and a mode");
    int want = parse_mode(argv[1]);
    long timeout_ms = 10000;
    if (argc == 4) {
        if (strcmp(argv[2], "--timeout") != 0)
            fail(EXIT_USAGE, "unknown option for wait: %s", argv[2]);
        timeout_ms = parse_seconds_ms(argv[3], "--timeout");
    }
    long long deadline = vu_now_ms() + timeout_ms;
    for (;;) {
        struct vu_unit unit;
        open_unit(&unit, bus, argv[0]);
        int mode = unit.st.mode;
        close_unit(&unit);
        if (mode == want)
            return 0;
        /* Tested after the mode, so a timeout of 0 still looks at the unit once. */
        if (vu_now_ms() >= deadline)
            fail(1, "unit %s is %s, not %s, after %ld ms", argv[0], vu_mode_name(mode), vu_mode_name(want),
                 timeout_ms);
        /* The 20 ms pause comes while the unit is unlocked, which gives other processes room to
           make the change being waited for. */
        struct timespec ts = { 0, 20 * 1000 * 1000 };
        nanosleep(&ts, NULL);
    }
}

/* Holds the interface claim the way a tool run would, so that others can be shown
 * meeting a unit in use. The claim ends with standard input or with the process. */
static int cmd_hold(const char *bus, int argc, char **argv)
{
    if (argc != 1)
        fail(EXIT_USAGE, "hold needs exactly one serial");
    struct vu_unit unit;
    open_unit(&unit, bus, argv[0]);
    if (unit.st.mode != VU_MODE_DFU) {
        /* Copied out because the message is printed after the unit has been closed. */
        const int mode = unit.st.mode;
        close_unit(&unit);
        fail(1, "unit %s is %s, not in DFU mode", argv[0], vu_mode_name(mode));
    }
    int claim_fd = -1;
    const int rc = vu_claim(&unit, &claim_fd);
    /* Asked while the unit is still locked, right after the refused claim. */
    const long holder = rc == VU_CLAIM_BUSY ? vu_claim_holder(&unit) : 0;
    /* The unit lock is given up before the long wait below; the claim survives because it hangs on
       its own descriptor. Keeping the lock would make other processes block on opening the unit
       instead of finding it claimed. */
    close_unit(&unit);
    if (rc == VU_CLAIM_BUSY)
        fail(1, "unit %s is claimed by process %ld", argv[0], holder);
    if (rc != 0)
        fail(1, "cannot claim unit %s: %s", argv[0], strerror(errno));
    fputs("claimed\n", stdout);
    /* Standard output to a pipe is buffered in blocks, so without the flush a script waiting for
       "claimed" would wait until this process ended. */
    fflush(stdout);
    char buf[256];
    for (;;) {
        /* The input itself is discarded; only its end matters. A read interrupted by a signal is
           retried, while any other error ends the claim just like end of input. */
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    vu_release_claim(claim_fd);
    return 0;
}

/* Reports a moment's view: the claim can be taken or released as soon as the unit is closed,
   before the line is printed. */
static int cmd_claim_state(const char *bus, int argc, char **argv)
{
    if (argc != 1)
        fail(EXIT_USAGE, "claim-state needs exactly one serial");
    struct vu_unit unit;
    open_unit(&unit, bus, argv[0]);
    const long holder = vu_claim_holder(&unit);
    close_unit(&unit);
    if (holder > 0)
        printf("claimed by process %ld\n", holder);
    else
        puts("free");
    return 0;
}

/* Maps a name on the command line to a range inside one of the unit's files. Offsets given by the
   user are relative to this range, not to the file or the bus address. */
struct area
{
    const char *name;
    const char *file;
    size_t offset;
    size_t size;
};

/* The two OTP areas share one file: otp is bytes 0-511, and otp-lock is the 528 - 512 = 16 bytes
   that follow. */
static const struct area areas[] = {
    { "flash", "flash.bin", 0, VU_FLASH_SIZE },
    { "otp", "otp.bin", 0, VU_OTP_DATA_SIZE },
    { "otp-lock", "otp.bin", VU_OTP_DATA_SIZE, VU_OTP_SIZE - VU_OTP_DATA_SIZE },
    { "options", "options.bin", 0, VU_OPTIONS_SIZE },
};

static const struct area *find_area(const char *name)
{
    for (size_t i = 0; i < sizeof areas / sizeof areas[0]; ++i)
        if (strcmp(areas[i].name, name) == 0)
            return &areas[i];
    fail(EXIT_USAGE, "unknown memory area '%s' (flash, otp, otp-lock or options)", name);
    return NULL;
}

/* Dumps or loads one area. File input is finished before the unit is opened and file output starts
   after it is closed, so the lock is held only for the memory access itself. */
static int cmd_memory(const char *bus, int load, int argc, char **argv)
{
    if (argc < 3)
        fail(EXIT_USAGE, "%s needs a serial, an area and a file", load ? "load" : "dump");
    const struct area *area = find_area(argv[1]);
    const char *path = argv[2];
    /* The largest size_t marks a length that was not given. It can't collide with a real one,
       since parse_number limits that to the size of the area. */
    size_t offset = 0, length = (size_t)-1;
    for (int i = 3; i < argc; ++i) {
        if (i + 1 >= argc)
            fail(EXIT_USAGE, "%s needs a value", argv[i]);
        if (strcmp(argv[i], "--offset") == 0)
            offset = (size_t)parse_number(argv[++i], "--offset", area->size);
        else if (!load && strcmp(argv[i], "--length") == 0)
            length = (size_t)parse_number(argv[++i], "--length", area->size);
        else
            fail(EXIT_USAGE, "unknown option: %s", argv[i]);
    }
    /* The offset is at most the area size, so the subtraction can't wrap. An offset equal to the
       size gives length 0, an empty range. */
    if (length == (size_t)-1)
        length = area->size - offset;
    /* Both numbers are at most the area size, so the sum can't overflow. In options (16 bytes),
       offset 12 with length 4 fits, while length 8 gives 20 and is refused. */
    if (offset + length > area->size)
        fail(EXIT_USAGE, "range beyond the end of %s (%zu bytes)", area->name, area->size);

    unsigned char *data = NULL;
    size_t size = 0;
    /* The limit is the room left behind the offset, so a file that is too large is refused before
       any memory is touched. A shorter file replaces only as many bytes as it has. */
    if (load)
        data = read_file(path, area->size - offset, &size);
    struct vu_unit unit;
    open_unit(&unit, bus, argv[0]);
    int rc;
    if (load) {
        rc = vu_write_file(&unit, area->file, area->offset + offset, data, size);
    } else {
        /* malloc(0) may return NULL, which would look like running out of memory, so an empty
           range still asks for one byte. */
        data = malloc(length ? length : 1);
        if (!data)
            fail(1, "out of memory");
        rc = vu_read_file(&unit, area->file, area->offset + offset, data, length);
    }
    close_unit(&unit);
    if (rc != 0)
        fail(1, "cannot access the %s of unit %s", area->name, argv[0]);
    if (!load)
        write_out(path, data, length);
    free(data);
    return 0;
}

int main(int argc, char **argv)
{
    const char *dir = getenv(VU_DIR_ENV);
    int i = 1;
    /* Global options are recognised only before the command; everything after it goes to the
       command's own parser. --dir overrides the environment variable, and the last one given wins. */
    while (i < argc && argv[i][0] == '-') {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        /* A --dir without a directory after it fails this test and ends in the usage error below. */
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[i + 1];
            i += 2;
            continue;
        }
        fail(EXIT_USAGE, "unknown option: %s", argv[i]);
    }
    if (i >= argc)
        fail(EXIT_USAGE, "no command given");
    const char *command = argv[i++];
    int rest = argc - i;
    char **args = argv + i;
    /* Handled before bus_or_fail, so help is available without a unit directory. */
    if (strcmp(command, "help") == 0) {
        fputs(usage_text, stdout);
        return 0;
    }
    const char *bus = bus_or_fail(dir);
    if (strcmp(command, "create") == 0)
        return cmd_create(bus, rest, args);
    if (strcmp(command, "remove") == 0) {
        if (rest != 1)
            fail(EXIT_USAGE, "remove needs exactly one serial");
        if (vu_unit_remove(bus, args[0]) != 0)
            fail(1, "cannot remove unit %s: %s", args[0], strerror(errno));
        return 0;
    }
    if (strcmp(command, "list") == 0)
        return cmd_list(bus, rest);
    if (strcmp(command, "state") == 0)
        return cmd_state(bus, rest, args, 0);
    if (strcmp(command, "show") == 0)
        return cmd_state(bus, rest, args, 1);
    if (strcmp(command, "plug") == 0 || strcmp(command, "unplug") == 0 || strcmp(command, "enter-dfu") == 0)
        return cmd_mode(bus, command, rest, args);
    if (strcmp(command, "wait") == 0)
        return cmd_wait(bus, rest, args);
    if (strcmp(command, "set") == 0)
        return cmd_set(bus, rest, args);
    if (strcmp(command, "hold") == 0)
        return cmd_hold(bus, rest, args);
    if (strcmp(command, "claim-state") == 0)
        return cmd_claim_state(bus, rest, args);
    if (strcmp(command, "dump") == 0)
        return cmd_memory(bus, 0, rest, args);
    if (strcmp(command, "load") == 0)
        return cmd_memory(bus, 1, rest, args);
    fail(EXIT_USAGE, "unknown command '%s'", command);
    return EXIT_USAGE;
}
