/*
 * Keeps each virtual unit as a directory under a bus directory, with its settings and DFU progress
 * in a text file and its memories in binary files, so that separate processes can share it. Work
 * on a unit is bracketed by vu_unit_open, which takes an exclusive file lock and loads the state,
 * and vu_unit_close, which saves the state if it was marked dirty and then lets go. A second lock
 * on the bus guards port and device numbers; it may be taken while a unit lock is held, not the
 * other way round. Interface claims use a third lock that outlives the open/close bracket and is
 * tied to one enumeration by its connection number.
 */
#define _GNU_SOURCE
#include "unit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include "win32compat.h"
#else
#include <sys/file.h>
#endif
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Factory-like option bytes: RDP level 0 (0xAA), no write protection. */
static const unsigned char default_options[VU_OPTIONS_SIZE]
    = { 0xEF, 0xAA, 0x10, 0x55, 0xFF, 0x0F, 0x00, 0xF0, 0xEF, 0xAA, 0x10, 0x55, 0xFF, 0x0F, 0x00, 0xF0 };
/* This region has no file of its own: vu_read serves it straight from this array, the same for
   every unit. */
static const unsigned char feature_bytes[VU_FEATURE_SIZE] = { 0x00, 0x00, 0x00, 0x00 };

/* Wall-clock time, because the result is stored in the state file and compared later by other
   processes. */
long long vu_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The serial becomes a directory name under the bus, so a slash must not pass. Refusing a leading
   dot rules out "." and ".." and keeps units apart from the bus's own entries such as .bus.lock,
   .devnum and .new-*. The argument must not be NULL. */
int vu_serial_is_valid(const char *serial)
{
    size_t n = strlen(serial);
    if (n == 0 || n > VU_SERIAL_MAX || serial[0] == '.' || serial[0] == '-')
        return 0;
    for (size_t i = 0; i < n; ++i) {
        char c = serial[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'
              || c == '-' || c == '.'))
            return 0;
    }
    return 1;
}

/* An empty variable counts as unset. The string belongs to the environment, so the caller must not
   free it. */
const char *vu_bus_dir(void)
{
    const char *dir = getenv(VU_DIR_ENV);
    if (!dir || !*dir)
        return NULL;
    return dir;
}

/* These words go into the state file and mode_from_name reads them back, so a new mode needs both
   functions changed. An unknown value is written as "off". */
const char *vu_mode_name(int mode)
{
    switch (mode) {
    case VU_MODE_DFU:
        return "dfu";
    case VU_MODE_APP:
        return "app";
    default:
        return "off";
    }
}

const char *vu_swap_name(int swap)
{
    switch (swap) {
    case VU_SWAP_DOWNLOAD:
        return "download";
    case VU_SWAP_UPLOAD:
        return "upload";
    case VU_SWAP_LIST:
        return "list";
    case VU_SWAP_ANY:
        return "any";
    default:
        return "none";
    }
}

/* Searches vu_swap_name's own words, which relies on the values from VU_SWAP_DOWNLOAD to
   VU_SWAP_ANY being consecutive. "none" is tested apart because it lies outside that loop; an
   unknown word gives -1, which parse_line turns into VU_SWAP_NONE. */
int vu_swap_from_name(const char *name)
{
    for (int swap = VU_SWAP_DOWNLOAD; swap <= VU_SWAP_ANY; ++swap)
        if (strcmp(name, vu_swap_name(swap)) == 0)
            return swap;
    return strcmp(name, "none") == 0 ? VU_SWAP_NONE : -1;
}

/* An unknown word leaves the unit off the bus rather than failing the load. */
static int mode_from_name(const char *name)
{
    if (strcmp(name, "dfu") == 0)
        return VU_MODE_DFU;
    if (strcmp(name, "app") == 0)
        return VU_MODE_APP;
    return VU_MODE_OFF;
}

/* Sets the values that hold for keys absent from a state file, since load_state starts from here.
   A reenter_after_ms of -1 means the unit stays in its application; 0 would bring it back at the
   next open. */
void vu_state_defaults(struct vu_state *st)
{
    memset(st, 0, sizeof *st);
    st->mode = VU_MODE_OFF;
    st->port = 1;
    st->devnum = 2;
    st->vendor = 0x0483;
    st->product = 0xdf11;
    st->timing = VU_TIMING_FAST;
    st->reenter_after_ms = -1;
    st->pull_after = -1;
    st->dfu_state = DFU_IDLE;
    st->pointer = VU_FLASH_BASE;
}

/* Writes one key=value line per field, with the keys parse_line knows; a key missing on either
   side would lose its field on the next save and load. Returns the length, or -1 if the text does
   not fit, so that save_state never stores a truncated state. */
int vu_state_format(const struct vu_state *st, char *buf, size_t size)
{
    /* Two fields share one key: the kind of corruption is a word, except for a fixed address,
       which is written as the address itself. */
    char corrupt[32];
    if (st->corrupt_read == VU_CORRUPT_LAST)
        snprintf(corrupt, sizeof corrupt, "last");
    else if (st->corrupt_read == VU_CORRUPT_AT)
        snprintf(corrupt, sizeof corrupt, "0x%08x", (unsigned)st->corrupt_address);
    else
        snprintf(corrupt, sizeof corrupt, "none");
    /* The arguments must stay in the order of the keys. Hex values carry 0x because the reader
       lets the prefix choose the base. */
    int n = snprintf(buf, size,
                     "serial=%s\nmode=%s\nport=%u\ndevnum=%u\nconnection=%lu\nvendor=0x%04x\nproduct=0x%04x\n"
                     "timing=%s\nreenter_after_ms=%ld\nleft_at_ms=%lld\n"
                     "pull_after=%lld\ncorrupt_read=%s\nleave_error=%d\nstart_error=%d\nwrite_error=%d\n"
                     "erase_error=%d\nupload_error=%d\nopen_fail=%d\nreadout_protect=%d\n"
                     "swap_before=%s\nswap_with=%s\n"
                     "dfu_state=%d\ndfu_status=%d\npointer=0x%08x\npending=%d\npending_address=0x%08x\n"
                     "pending_result=%d\npending_ms=%u\nbusy_until_ms=%lld\ndownloaded=%lld\n",
                     st->serial, vu_mode_name(st->mode), st->port, st->devnum, st->connection, st->vendor,
                     st->product, st->timing == VU_TIMING_REALISTIC ? "realistic" : "fast",
                     st->reenter_after_ms, st->left_at_ms, st->pull_after, corrupt, st->leave_error,
                     st->start_error, st->write_error, st->erase_error, st->upload_error, st->open_fail,
                     st->readout_protect, vu_swap_name(st->swap_before), st->swap_with, st->dfu_state,
                     st->dfu_status, (unsigned)st->pointer, st->pending, (unsigned)st->pending_address,
                     st->pending_result, st->pending_ms, st->busy_until_ms, st->downloaded);
    return (n < 0 || (size_t)n >= size) ? -1 : n;
}

/* Unknown keys are ignored. Base 0 lets a number be decimal or 0x-prefixed hex, but a leading zero
   means octal: port=010 gives 8. The fields read with atoi take decimal only. */
static void parse_line(struct vu_state *st, const char *key, const char *value)
{
    if (strcmp(key, "serial") == 0)
        snprintf(st->serial, sizeof st->serial, "%s", value);
    else if (strcmp(key, "mode") == 0)
        st->mode = mode_from_name(value);
    else if (strcmp(key, "port") == 0)
        st->port = (unsigned)strtoul(value, NULL, 0);
    else if (strcmp(key, "devnum") == 0)
        st->devnum = (unsigned)strtoul(value, NULL, 0);
    else if (strcmp(key, "connection") == 0)
        st->connection = strtoul(value, NULL, 0);
    else if (strcmp(key, "vendor") == 0)
        st->vendor = (unsigned)strtoul(value, NULL, 0) & 0xffffu;
    else if (strcmp(key, "product") == 0)
        st->product = (unsigned)strtoul(value, NULL, 0) & 0xffffu;
    else if (strcmp(key, "swap_before") == 0)
        st->swap_before = vu_swap_from_name(value) < 0 ? VU_SWAP_NONE : vu_swap_from_name(value);
    else if (strcmp(key, "swap_with") == 0)
        snprintf(st->swap_with, sizeof st->swap_with, "%s", value);
    else if (strcmp(key, "timing") == 0)
        st->timing = strcmp(value, "realistic") == 0 ? VU_TIMING_REALISTIC : VU_TIMING_FAST;
    else if (strcmp(key, "reenter_after_ms") == 0)
        st->reenter_after_ms = strtol(value, NULL, 0);
    else if (strcmp(key, "left_at_ms") == 0)
        st->left_at_ms = strtoll(value, NULL, 0);
    else if (strcmp(key, "pull_after") == 0)
        st->pull_after = strtoll(value, NULL, 0);
    else if (strcmp(key, "corrupt_read") == 0) {
        /* A value that is neither word is taken as an address, so "0x08004000" selects
           VU_CORRUPT_AT and stores 0x08004000. */
        if (strcmp(value, "last") == 0) {
            st->corrupt_read = VU_CORRUPT_LAST;
        } else if (strcmp(value, "none") == 0) {
            st->corrupt_read = VU_CORRUPT_NONE;
        } else {
            st->corrupt_read = VU_CORRUPT_AT;
            st->corrupt_address = (uint32_t)strtoul(value, NULL, 0);
        }
    } else if (strcmp(key, "leave_error") == 0)
        st->leave_error = atoi(value);
    else if (strcmp(key, "start_error") == 0)
        st->start_error = atoi(value);
    else if (strcmp(key, "write_error") == 0)
        st->write_error = atoi(value);
    else if (strcmp(key, "erase_error") == 0)
        st->erase_error = atoi(value);
    else if (strcmp(key, "upload_error") == 0)
        st->upload_error = atoi(value);
    else if (strcmp(key, "open_fail") == 0)
        st->open_fail = atoi(value);
    else if (strcmp(key, "readout_protect") == 0)
        st->readout_protect = atoi(value);
    else if (strcmp(key, "dfu_state") == 0)
        st->dfu_state = atoi(value);
    else if (strcmp(key, "dfu_status") == 0)
        st->dfu_status = atoi(value);
    else if (strcmp(key, "pointer") == 0)
        st->pointer = (uint32_t)strtoul(value, NULL, 0);
    else if (strcmp(key, "pending") == 0)
        st->pending = atoi(value);
    else if (strcmp(key, "pending_address") == 0)
        st->pending_address = (uint32_t)strtoul(value, NULL, 0);
    else if (strcmp(key, "pending_result") == 0)
        st->pending_result = atoi(value);
    else if (strcmp(key, "pending_ms") == 0)
        st->pending_ms = (unsigned)strtoul(value, NULL, 0);
    else if (strcmp(key, "busy_until_ms") == 0)
        st->busy_until_ms = strtoll(value, NULL, 0);
    else if (strcmp(key, "downloaded") == 0)
        st->downloaded = strtoll(value, NULL, 0);
}

/* Fails only if the file cannot be opened, and then leaves st untouched. Takes no lock:
   vu_unit_open holds the unit's lock, while free_port relies on the state file being replaced
   whole. */
static int load_state(const char *path, struct vu_state *st)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    vu_state_defaults(st);
    char line[512];
    while (fgets(line, sizeof line, f)) {
        /* The line end goes first, CR included, or it would become part of the value and spoil the
           word comparisons. */
        line[strcspn(line, "\r\n")] = 0;
        /* Splits at the first '=', so a value may itself contain one. Lines without '=' are
           skipped. */
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        parse_line(st, line, eq + 1);
    }
    fclose(f);
    return 0;
}

/* Creates or truncates the file and repeats short writes until all of it is out. The result of
   close counts too, since some file systems report a failed write only there. */
static int write_whole_file(const char *path, const void *data, size_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const unsigned char *p = data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return close(fd);
}

/* Replaces a file by writing a neighbour and renaming it over the original,
 * so that a reader never sees half a file. */
static int replace_file(const char *dir, const char *name, const void *data, size_t len)
{
    /* The process id keeps two writers from sharing a temporary file, and staying in the same
       directory keeps the rename within one file system. For "state" and process 123 the neighbour
       is ".state.123.tmp". */
    char tmp[VU_PATH_MAX], path[VU_PATH_MAX];
    snprintf(tmp, sizeof tmp, "%s/.%s.%d.tmp", dir, name, (int)getpid());
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (write_whole_file(tmp, data, len) != 0) {
        unlink(tmp);
        return -1;
    }
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

/* The caller must hold the unit's lock, or own a directory that is not yet in place as in
   vu_unit_create. */
static int save_state(const char *dir, const struct vu_state *st)
{
    char buf[2048];
    int n = vu_state_format(st, buf, sizeof buf);
    if (n < 0)
        return -1;
    return replace_file(dir, "state", buf, (size_t)n);
}

/* Serialises the bus-wide bookkeeping (ports, device numbers, new units). */
static int lock_bus(const char *bus)
{
    /* The returned descriptor is the lock: it is held until unlock_bus closes it or the process
       ends. The call waits for other holders, and a signal during the wait only restarts it. */
    char path[VU_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/.bus.lock", bus);
    if (n < 0 || (size_t)n >= sizeof path)
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

/* Accepts the -1 of a failed lock_bus and does nothing. */
static void unlock_bus(int fd)
{
    if (fd >= 0) {
        flock(fd, LOCK_UN);
        close(fd);
    }
}

/* Device numbers are handed out by the bus, one per enumeration, like a host
 * controller does; a unit that re-enters DFU mode comes back with a new one.
 * The caller holds the bus lock. */
static unsigned take_devnum(const char *bus)
{
    /* The file holds the next number to give out, from 2 to 127. With 5 stored, the caller gets 5
       and 6 is written; with 127 stored, it gets 127 and the count wraps to 2. A missing,
       unreadable or out-of-range value starts again at 2. */
    char path[VU_PATH_MAX];
    snprintf(path, sizeof path, "%s/.devnum", bus);
    unsigned value = 2;
    FILE *f = fopen(path, "r");
    if (f) {
        if (fscanf(f, "%u", &value) != 1)
            value = 2;
        fclose(f);
    }
    if (value < 2 || value > 127)
        value = 2;
    char text[16];
    int n = snprintf(text, sizeof text, "%u\n", value == 127 ? 2 : value + 1);
    replace_file(bus, ".devnum", text, (size_t)n);
    return value;
}

/* For callers that do not hold the bus lock. vu_unit_create calls take_devnum directly because it
   already holds it: flock treats a second open of the file as a rival, so locking again would make
   the process wait for itself. */
static unsigned next_devnum(const char *bus)
{
    int fd = lock_bus(bus);
    unsigned value = take_devnum(bus);
    unlock_bus(fd);
    return value;
}

/* Puts the DFU state machine at its start for a new enumeration and drops any pending command.
   With start_error set, the unit comes up in the error state with a firmware error. Mode,
   connection and left_at_ms are left to the callers. */
static void reset_dfu_side(struct vu_state *st)
{
    st->dfu_state = st->start_error ? DFU_ERROR : DFU_IDLE;
    st->dfu_status = st->start_error ? DFU_ERR_FIRMWARE : DFU_OK;
    st->pointer = VU_FLASH_BASE;
    st->pending = VU_PENDING_NONE;
    st->pending_address = 0;
    st->pending_result = DFU_OK;
    st->pending_ms = 0;
    st->busy_until_ms = 0;
    st->downloaded = 0;
}

/* The unit must be locked; the change reaches the disk when vu_unit_close sees the dirty mark. The
   new connection number makes device objects and claims from the earlier enumeration stale. */
void vu_enter_dfu(struct vu_unit *unit)
{
    struct vu_state *st = &unit->st;
    st->mode = VU_MODE_DFU;
    st->connection++;
    st->devnum = next_devnum(unit->bus);
    st->left_at_ms = 0;
    reset_dfu_side(st);
    unit->dirty = 1;
}

/* Leaving DFU mode also ends the enumeration, so the connection number moves here too. left_at_ms
   starts the delay after which vu_unit_open brings the unit back, if reenter_after_ms allows it. */
void vu_run_application(struct vu_unit *unit)
{
    struct vu_state *st = &unit->st;
    st->mode = VU_MODE_APP;
    st->connection++;
    st->left_at_ms = vu_now_ms();
    reset_dfu_side(st);
    unit->dirty = 1;
}

/* A unit that is off does not come back by itself: the re-entry check in vu_unit_open looks only
   at application mode. */
void vu_unplug(struct vu_unit *unit)
{
    struct vu_state *st = &unit->st;
    st->mode = VU_MODE_OFF;
    st->connection++;
    st->left_at_ms = 0;
    reset_dfu_side(st);
    unit->dirty = 1;
}

/* Path of a file in the unit's directory; -1 if it would not fit. */
static int unit_path(char *out, size_t size, const struct vu_unit *unit, const char *name)
{
    int n = snprintf(out, size, "%s/%s", unit->dir, name);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* On success the caller owns the lock and must end with vu_unit_close. Opening a unit that is
   already open waits for the other holder, even within one process, so calls must not be nested
   for the same unit. On failure lock_fd is -1 and nothing is held. */
int vu_unit_open(struct vu_unit *unit, const char *bus_dir, const char *serial)
{
    memset(unit, 0, sizeof *unit);
    unit->lock_fd = -1;
    if (!vu_serial_is_valid(serial)) {
        errno = ENOENT;
        return -1;
    }
    snprintf(unit->bus, sizeof unit->bus, "%s", bus_dir);
    int n = snprintf(unit->dir, sizeof unit->dir, "%s/%s", bus_dir, serial);
    char path[VU_PATH_MAX];
    if (n < 0 || (size_t)n >= sizeof unit->dir || unit_path(path, sizeof path, unit, "lock") != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    /* There is no O_CREAT: the lock file is made with the unit, so its absence means there is no
       such unit. */
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    /* The unit may have been removed while we waited for the lock. (Windows gives
     * no inode numbers; there a file cannot be removed while it is open.) */
    struct stat held, current;
    /* held is the file we locked, current the one now at that path. A unit removed and created
       again under the same serial has a different lock file, and our open descriptor keeps the old
       inode number from being reused, so the comparison tells them apart. */
    if (fstat(fd, &held) != 0 || stat(path, &current) != 0
#ifndef _WIN32
        || held.st_ino != current.st_ino || held.st_dev != current.st_dev
#endif
    ) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    unit->lock_fd = fd;
    /* The state is read only after the lock is held, so it includes what the previous holder
       saved. */
    if (unit_path(path, sizeof path, unit, "state") != 0 || load_state(path, &unit->st) != 0) {
        close(fd);
        unit->lock_fd = -1;
        return -1;
    }
    /* Re-entry by itself needs no daemon: whoever looks first after the delay
     * finds the unit back in DFU mode. */
    struct vu_state *st = &unit->st;
    /* With left_at_ms at 5000 and a delay of 300, an open at 5299 still finds the application and
       one at 5300 finds DFU mode. vu_enter_dfu marks the unit dirty, so the caller's vu_unit_close
       makes the re-entry permanent. */
    if (st->mode == VU_MODE_APP && st->left_at_ms > 0 && st->reenter_after_ms >= 0
        && vu_now_ms() >= st->left_at_ms + st->reenter_after_ms)
        vu_enter_dfu(unit);
    return 0;
}

/* Returns 0 for a unit that is not open, so a second close does no harm. Otherwise the result is
   that of the save; the lock is released even if saving failed. */
int vu_unit_close(struct vu_unit *unit)
{
    int rc = 0;
    if (unit->lock_fd < 0)
        return 0;
    /* Saving comes before unlocking, or the next opener could load the old state. */
    if (unit->dirty)
        rc = save_state(unit->dir, &unit->st);
    unit->dirty = 0;
    flock(unit->lock_fd, LOCK_UN);
    close(unit->lock_fd);
    unit->lock_fd = -1;
    return rc;
}

/* The claim file names the enumeration and the process that holds the claim, in a
 * fixed width so that each claim overwrites the last one in place. */
#define CLAIM_RECORD_SIZE 42

/* vu_claim creates the file when needed; vu_claim_holder only looks and must not leave one behind. */
static int open_claim_file(struct vu_unit *unit, int create)
{
    char path[VU_PATH_MAX];
    if (unit_path(path, sizeof path, unit, "claim") != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return create ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644) : open(path, O_RDWR | O_CLOEXEC);
}

/* 0 when the lock was free and is now held through fd, 1 when another open file
 * holds it, -1 on an error. */
static int try_claim_lock(int fd)
{
    /* Does not wait, because the callers hold the unit's lock and a claim may last as long as
       another tool's whole run. */
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        return (errno == EWOULDBLOCK || errno == EAGAIN) ? 1 : -1;
    }
    return 0;
}

/* Whether the record in the claim file belongs to the unit's current enumeration. */
static int claim_is_current(struct vu_unit *unit, int fd, long *pid)
{
    /* One byte more than the record for the terminator. An empty or unreadable record counts as
       not current. */
    char record[CLAIM_RECORD_SIZE + 1];
    ssize_t n = pread(fd, record, CLAIM_RECORD_SIZE, 0);
    if (n <= 0)
        return 0;
    record[n] = 0;
    unsigned long connection = 0;
    long holder = 0;
    if (sscanf(record, "%lu %ld", &connection, &holder) != 2 || connection != unit->st.connection)
        return 0;
    if (pid)
        *pid = holder;
    return 1;
}

/* Returns 0 with the claim held through *claim_fd, VU_CLAIM_BUSY, or -1 on an error; in the last
   two cases *claim_fd stays -1. The unit must be locked, so that no other claimer sees the file
   between its locking and the writing of the record. The claim remains after vu_unit_close, until
   vu_release_claim or the end of the process. */
int vu_claim(struct vu_unit *unit, int *claim_fd)
{
    *claim_fd = -1;
    int fd = open_claim_file(unit, 1);
    if (fd < 0)
        return -1;
    int rc = try_claim_lock(fd);
    if (rc == 1) {
        /* A held lock alone does not decide it: only a record with the present connection number
           means busy. */
        if (claim_is_current(unit, fd, NULL)) {
            close(fd);
            return VU_CLAIM_BUSY;
        }
        /* Claimed on an enumeration that is gone: the kernel dropped that claim
         * with the old device, whatever its holder still does. The holder keeps
         * its lock on the old file; the new claim starts on a new one. (Windows
         * cannot remove a file another process has open: there it stays busy
         * until the holder lets go.) */
        close(fd);
        char path[VU_PATH_MAX];
        if (unit_path(path, sizeof path, unit, "claim") != 0 || unlink(path) != 0)
            return VU_CLAIM_BUSY;
        /* With the old name gone, this creates a new file with its own lock, independent of the
           one the old holder still has. */
        fd = open_claim_file(unit, 1);
        if (fd < 0)
            return -1;
        rc = try_claim_lock(fd);
        if (rc == 1) {
            close(fd);
            return VU_CLAIM_BUSY;
        }
    }
    if (rc < 0) {
        close(fd);
        return -1;
    }
    char record[CLAIM_RECORD_SIZE + 1];
    /* Two fields of 20 characters, a space and a newline make the 42 bytes. Twenty digits are
       enough for the largest 64-bit number, and the padding wipes out a longer earlier one. */
    snprintf(record, sizeof record, "%-20lu %-20ld\n", unit->st.connection, (long)getpid());
    /* If the record cannot be written whole, closing the file gives the claim up again, since
       others could not tell which enumeration it belongs to. */
    if (pwrite(fd, record, CLAIM_RECORD_SIZE, 0) != CLAIM_RECORD_SIZE) {
        close(fd);
        return -1;
    }
    *claim_fd = fd;
    return 0;
}

/* The file and its record stay behind; without the lock they no longer count as a claim. -1 is
   accepted for a handle that holds none. */
void vu_release_claim(int claim_fd)
{
    if (claim_fd < 0)
        return;
    flock(claim_fd, LOCK_UN);
    close(claim_fd);
}

/* Returns the process id of the holder, or 0 if there is no claim file, its lock is free, or the
   claim dates from an earlier enumeration. The unit must be locked, because the connection number
   is compared. */
long vu_claim_holder(struct vu_unit *unit)
{
    int fd = open_claim_file(unit, 0);
    if (fd < 0)
        return 0;
    long pid = 0;
    int rc = try_claim_lock(fd);
    /* Testing the lock means taking it for a moment when it is free, so it is handed back at once. */
    if (rc == 0)
        flock(fd, LOCK_UN);
    else if (rc == 1 && !claim_is_current(unit, fd, &pid))
        pid = 0;
    close(fd);
    return pid;
}

/* Fills the whole of buf whenever it returns 0; -1 means that the path was too long or the file
   could not be opened. */
int vu_read_file(struct vu_unit *unit, const char *file, size_t offset, unsigned char *buf, size_t len)
{
    char path[VU_PATH_MAX];
    if (unit_path(path, sizeof path, unit, file) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    /* A short memory file reads as unprogrammed bytes. */
    if (done < len)
        memset(buf + done, 0xFF, len - done);
    return 0;
}

/* Changes bytes in place and keeps the rest of the file, unlike replace_file. The file must exist
   already. A failure part way leaves the earlier bytes written. */
int vu_write_file(struct vu_unit *unit, const char *file, size_t offset, const unsigned char *buf, size_t len)
{
    char path[VU_PATH_MAX];
    if (unit_path(path, sizeof path, unit, file) != 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, buf + done, len - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += (size_t)n;
    }
    return close(fd);
}

/* Picks the region that holds the address and returns how many bytes were read, which may be fewer
   than asked, or -1 for an address outside the four regions. A read does not run on from one
   region into the next. */
long vu_read(struct vu_unit *unit, uint32_t address, unsigned char *buf, size_t len)
{
    const char *file = NULL;
    uint32_t base = 0, size = 0;
    /* Subtracting the base after the lower bound is checked avoids an end address that could
       overflow 32 bits. */
    if (address >= VU_FLASH_BASE && address - VU_FLASH_BASE < VU_FLASH_SIZE) {
        file = "flash.bin";
        base = VU_FLASH_BASE;
        size = VU_FLASH_SIZE;
    } else if (address >= VU_OTP_BASE && address - VU_OTP_BASE < VU_OTP_SIZE) {
        file = "otp.bin";
        base = VU_OTP_BASE;
        size = VU_OTP_SIZE;
    } else if (address >= VU_OPTIONS_BASE && address - VU_OPTIONS_BASE < VU_OPTIONS_SIZE) {
        file = "options.bin";
        base = VU_OPTIONS_BASE;
        size = VU_OPTIONS_SIZE;
    } else if (address >= VU_FEATURE_BASE && address - VU_FEATURE_BASE < VU_FEATURE_SIZE) {
        base = VU_FEATURE_BASE;
        size = VU_FEATURE_SIZE;
    } else {
        return -1;
    }
    size_t offset = address - base;
    /* Cuts the request at the region's end: with 16 bytes in a region and offset 12, a request for
       8 becomes 4. */
    if (len > size - offset)
        len = size - offset;
    /* Only the feature region leaves file unset. */
    if (!file) {
        memcpy(buf, feature_bytes + offset, len);
        return (long)len;
    }
    if (vu_read_file(unit, file, offset, buf, len) != 0)
        return -1;
    return (long)len;
}

/* Returns the sector number, or -1 outside the flash. The start is an absolute address, not an
   offset, and either output may be NULL. */
int vu_flash_sector(uint32_t address, uint32_t *start, uint32_t *size)
{
    if (address < VU_FLASH_BASE || address - VU_FLASH_BASE >= VU_FLASH_SIZE)
        return -1;
    uint32_t offset = address - VU_FLASH_BASE;
    int sector;
    uint32_t s, n;
    /* Sectors 0 to 3 have 16 KiB each: offset 0x9000 divided by 0x4000 gives sector 2, starting at
       0x8000. */
    if (offset < 0x10000) {
        sector = (int)(offset / 0x4000);
        s = (uint32_t)sector * 0x4000;
        n = 0x4000;
    } else if (offset < 0x20000) {
        /* The one 64 KiB sector fills the gap up to 0x20000, from where the sectors are of equal
           size. */
        sector = 4;
        s = 0x10000;
        n = 0x10000;
    } else {
        /* From here on each sector has 128 KiB: offset 0x65000 is 0x45000 past 0x20000, which
           gives 5 + 2 = sector 7, starting at 0x60000. */
        sector = 5 + (int)((offset - 0x20000) / 0x20000);
        s = 0x20000 + (uint32_t)(sector - 5) * 0x20000;
        n = 0x20000;
    }
    if (start)
        *start = VU_FLASH_BASE + s;
    if (size)
        *size = n;
    return sector;
}

/* The limits match the three sizes vu_flash_sector reports: 16 KiB takes 250 ms, 64 KiB 550 ms and
   128 KiB 1000 ms. */
unsigned vu_sector_erase_ms(uint32_t sector_size)
{
    if (sector_size <= 0x4000)
        return 250;
    if (sector_size <= 0x10000)
        return 550;
    return 1000;
}

/* The caller holds the bus lock, so no other unit can take the port found here before the new one
   is in place. The states are read without unit locks: waiting for one here could deadlock with a
   process that holds its unit and wants the bus. Port 0 is not handed out, and port 1 is shared
   once all 127 are taken. */
static unsigned free_port(const char *bus)
{
    char **serials = NULL;
    int count = vu_list_units(bus, &serials);
    unsigned char used[128] = { 0 };
    for (int i = 0; i < count; ++i) {
        char path[VU_PATH_MAX];
        struct vu_state st;
        snprintf(path, sizeof path, "%s/%s/state", bus, serials[i]);
        if (load_state(path, &st) == 0 && st.port < 128)
            used[st.port] = 1;
    }
    vu_free_list(serials, count);
    for (unsigned p = 1; p < 128; ++p)
        if (!used[p])
            return p;
    return 1;
}

/* Goes one level deep, which suits the flat unit directories; with anything left inside, the final
   rmdir fails. */
static int remove_tree(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char path[VU_PATH_MAX];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        unlink(path);
    }
    closedir(d);
    return rmdir(dir);
}

/* Builds the unit in a hidden directory and renames it into place, so others see it complete or
   not at all. settings goes both ways: serial, port, device number, mode and DFU side are
   replaced, and the result is copied back only on success. On failure error holds a message and
   the hidden directory is removed. */
int vu_unit_create(const char *bus_dir, const char *serial, const struct vu_create_options *options,
                   struct vu_state *settings, char *error, size_t error_size)
{
    if (!vu_serial_is_valid(serial)) {
        snprintf(error, error_size, "invalid serial '%s' (1-%d letters, digits, '-', '_' or '.')", serial,
                 VU_SERIAL_MAX);
        return -1;
    }
    if (options->firmware_size > VU_FLASH_SIZE) {
        snprintf(error, error_size, "firmware image larger than the flash (%u bytes)", VU_FLASH_SIZE);
        return -1;
    }
    if (mkdir(bus_dir, 0755) != 0 && errno != EEXIST) {
        snprintf(error, error_size, "cannot create %s: %s", bus_dir, strerror(errno));
        return -1;
    }
    char final_dir[VU_PATH_MAX], tmp_dir[VU_PATH_MAX];
    snprintf(final_dir, sizeof final_dir, "%s/%s", bus_dir, serial);
    /* The leading dot hides the unfinished unit from vu_list_units. */
    snprintf(tmp_dir, sizeof tmp_dir, "%s/.new-%s-%d", bus_dir, serial, (int)getpid());
    /* This gives an early, clear message; the rename below settles the case where another process
       creates the same serial in the meantime. */
    if (access(final_dir, F_OK) == 0) {
        snprintf(error, error_size, "unit %s already exists", serial);
        return -1;
    }
    if (mkdir(tmp_dir, 0755) != 0) {
        snprintf(error, error_size, "cannot create %s: %s", tmp_dir, strerror(errno));
        return -1;
    }

    unsigned char *flash = malloc(VU_FLASH_SIZE);
    unsigned char otp[VU_OTP_SIZE];
    /* Stays -1 until the unit is in place, so that each jump to out cleans up. */
    int rc = -1;
    /* Held until the unit is in place, so that units created at the same
     * time do not pick the same port. */
    int bus_fd = lock_bus(bus_dir);
    if (!flash) {
        snprintf(error, error_size, "out of memory");
        goto out;
    }
    memset(flash, 0xFF, VU_FLASH_SIZE);
    if (options->firmware_size)
        memcpy(flash, options->firmware, options->firmware_size);
    /* Bytes past VU_OTP_DATA_SIZE stay erased even when OTP contents are given. */
    memset(otp, 0xFF, sizeof otp);
    if (options->otp)
        memcpy(otp, options->otp, VU_OTP_DATA_SIZE);

    struct vu_unit unit;
    memset(&unit, 0, sizeof unit);
    unit.lock_fd = -1;
    snprintf(unit.bus, sizeof unit.bus, "%s", bus_dir);
    snprintf(unit.dir, sizeof unit.dir, "%s", tmp_dir);
    unit.st = *settings;
    snprintf(unit.st.serial, sizeof unit.st.serial, "%s", serial);
    unit.st.port = free_port(bus_dir);
    /* Not next_devnum, which would wait for the bus lock held here. */
    unit.st.devnum = take_devnum(bus_dir);
    reset_dfu_side(&unit.st);
    unit.st.mode = options->mode;
    /* Starts the re-entry delay for a unit created in its application; without a time here,
       vu_unit_open would never bring it back. */
    if (unit.st.mode == VU_MODE_APP)
        unit.st.left_at_ms = vu_now_ms();

    /* The lock file is empty because only its existence and identity matter to vu_unit_open. */
    if (replace_file(tmp_dir, "flash.bin", flash, VU_FLASH_SIZE) != 0
        || replace_file(tmp_dir, "otp.bin", otp, sizeof otp) != 0
        || replace_file(tmp_dir, "options.bin", default_options, sizeof default_options) != 0
        || replace_file(tmp_dir, "lock", "", 0) != 0 || save_state(tmp_dir, &unit.st) != 0) {
        snprintf(error, error_size, "cannot write unit files in %s: %s", tmp_dir, strerror(errno));
        goto out;
    }
    /* A rename cannot replace a directory that has files in it, so an existing unit is left alone
       and this one reports the clash. */
    if (rename(tmp_dir, final_dir) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            snprintf(error, error_size, "unit %s already exists", serial);
        else
            snprintf(error, error_size, "cannot create %s: %s", final_dir, strerror(errno));
        goto out;
    }
    *settings = unit.st;
    rc = 0;
out:
    unlock_bus(bus_fd);
    free(flash);
    if (rc != 0)
        remove_tree(tmp_dir);
    return rc;
}

/* Waits for the unit's current user, then takes the directory away under a hidden name before
   deleting its files, so the unit vanishes from the bus in one step. Whoever is waiting for the
   lock then finds the path gone and gets ENOENT. */
int vu_unit_remove(const char *bus_dir, const char *serial)
{
    struct vu_unit unit;
    if (vu_unit_open(&unit, bus_dir, serial) != 0)
        return -1;
    char gone[VU_PATH_MAX];
    snprintf(gone, sizeof gone, "%s/.removed-%s-%d", bus_dir, serial, (int)getpid());
    int rc = rename(unit.dir, gone);
    /* Does not go through vu_unit_close, since a save would aim at the directory's old path. */
    unit.dirty = 0;
    flock(unit.lock_fd, LOCK_UN);
    close(unit.lock_fd);
    unit.lock_fd = -1;
    if (rc != 0)
        return -1;
    return remove_tree(gone);
}

/* qsort passes pointers to the elements, which are themselves string pointers. */
static int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Returns the number of units, 0 with a NULL list if the bus directory does not exist, or -1 if it
   cannot be opened. The caller frees the result with vu_free_list. No lock is taken, so a listed
   unit may be gone by the time it is opened. */
int vu_list_units(const char *bus_dir, char ***serials)
{
    *serials = NULL;
    DIR *d = opendir(bus_dir);
    if (!d)
        return errno == ENOENT ? 0 : -1;
    int count = 0, capacity = 0;
    char **list = NULL;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || !vu_serial_is_valid(e->d_name))
            continue;
        char path[VU_PATH_MAX];
        snprintf(path, sizeof path, "%s/%s/state", bus_dir, e->d_name);
        /* Only a directory with a state file counts as a unit. */
        if (access(path, F_OK) != 0)
            continue;
        if (count == capacity) {
            /* Room grows 8, 16, 32 and so on. If realloc fails the old array is still valid, so
               the units found so far are returned. */
            capacity = capacity ? capacity * 2 : 8;
            char **grown = realloc(list, (size_t)capacity * sizeof *list);
            if (!grown)
                break;
            list = grown;
        }
        list[count] = strdup(e->d_name);
        if (list[count])
            ++count;
    }
    closedir(d);
    /* readdir has no fixed order; sorting gives callers the same order on each run. */
    if (count > 1)
        qsort(list, (size_t)count, sizeof *list, compare_names);
    *serials = list;
    return count;
}

/* Takes the NULL list and the 0 or -1 that vu_list_units can give. */
void vu_free_list(char **serials, int count)
{
    for (int i = 0; i < count; ++i)
        free(serials[i]);
    free(serials);
}
