/* A virtual STM32F4 unit kept in files, so that every process that looks at it
 * (the flashing tool through the USB stand-in, the control command) sees the
 * same memory and the same bus presence.
 *
 * Layout: $VIRTUAL_UNIT_DIR/<serial>/ holds "state" (key=value lines, replaced
 * atomically), "flash.bin" (1 MiB), "otp.bin" (512 data + 16 lock bytes),
 * "options.bin" (16 bytes), "lock" and "claim". Every access holds an exclusive
 * flock on "lock"; the memory files are changed in place under that lock so that a
 * cable pulled half-way leaves half-written flash, as on the chip. "claim" is held
 * (flock, on its own open file) by whoever has claimed the DFU interface, for as
 * long as the claim lasts: the kernel's exclusive interface claim. */
#ifndef VIRTUAL_UNIT_UNIT_H
#define VIRTUAL_UNIT_UNIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VU_DIR_ENV "VIRTUAL_UNIT_DIR"
#define VU_SERIAL_MAX 32
#define VU_PATH_MAX 4096

#define VU_FLASH_BASE 0x08000000u
#define VU_FLASH_SIZE 0x100000u
#define VU_OTP_BASE 0x1FFF7800u
#define VU_OTP_DATA_SIZE 512u
#define VU_OTP_SIZE 528u /* 512 data bytes, then 16 lock bytes at 0x1FFF7A00 */
#define VU_OPTIONS_BASE 0x1FFFC000u
#define VU_OPTIONS_SIZE 16u
#define VU_FEATURE_BASE 0xFFFF0000u
#define VU_FEATURE_SIZE 4u
#define VU_TRANSFER_SIZE 2048u

enum vu_mode { VU_MODE_OFF = 0, VU_MODE_DFU = 1, VU_MODE_APP = 2 };
enum vu_timing { VU_TIMING_FAST = 0, VU_TIMING_REALISTIC = 1 };
enum vu_corrupt { VU_CORRUPT_NONE = 0, VU_CORRUPT_LAST = 1, VU_CORRUPT_AT = 2 };
/* Which tool run makes a unit give way to another one (see swap_before). */
enum vu_swap {
    VU_SWAP_NONE = 0,
    VU_SWAP_DOWNLOAD = 1,
    VU_SWAP_UPLOAD = 2,
    VU_SWAP_LIST = 3,
    VU_SWAP_ANY = 4
};

/* DFU 1.1 states and status codes */
enum {
    DFU_APP_IDLE = 0,
    DFU_APP_DETACH = 1,
    DFU_IDLE = 2,
    DFU_DNLOAD_SYNC = 3,
    DFU_DNBUSY = 4,
    DFU_DNLOAD_IDLE = 5,
    DFU_MANIFEST_SYNC = 6,
    DFU_MANIFEST = 7,
    DFU_MANIFEST_WAIT_RESET = 8,
    DFU_UPLOAD_IDLE = 9,
    DFU_ERROR = 10
};
enum {
    DFU_OK = 0,
    DFU_ERR_TARGET = 1,
    DFU_ERR_WRITE = 3,
    DFU_ERR_ERASE = 4,
    DFU_ERR_ADDRESS = 8,
    DFU_ERR_FIRMWARE = 10,
    DFU_ERR_VENDOR = 11,
    DFU_ERR_STALLEDPKT = 15
};

/* What the first GETSTATUS after a download request has to carry out. */
enum vu_pending {
    VU_PENDING_NONE = 0,
    VU_PENDING_SET_ADDRESS,
    VU_PENDING_ERASE,
    VU_PENDING_MASS_ERASE,
    VU_PENDING_UNPROTECT,
    VU_PENDING_WRITE,
    VU_PENDING_LEAVE
};

struct vu_state
{
    char serial[VU_SERIAL_MAX + 1];
    int mode;
    unsigned port;
    unsigned devnum;
    unsigned long connection; /* changes whenever the unit drops off or re-enumerates */
    /* USB ids it reports; another vendor's DFU-mode device beside our units */
    unsigned vendor;
    unsigned product;

    int timing;
    long reenter_after_ms; /* < 0: stays in its application after leaving */
    long long left_at_ms; /* wall-clock time of the last leave, 0 if none */

    /* fault switches */
    long long pull_after; /* < 0: off; else the cable comes out after this many downloaded bytes */
    int corrupt_read;
    uint32_t corrupt_address;
    int leave_error;
    int start_error;
    int write_error;
    int erase_error;
    int upload_error;
    int open_fail;
    int readout_protect;
    /* Once, when a tool run of this kind scans the bus while the unit is in DFU
     * mode, the unit drops off and swap_with enters DFU mode in its place, before
     * the run sees the bus: a unit replaced between two tool runs. */
    int swap_before;
    char swap_with[VU_SERIAL_MAX + 1];

    /* DFU side, kept across tool runs like the chip keeps it while powered */
    int dfu_state;
    int dfu_status;
    uint32_t pointer;
    int pending;
    uint32_t pending_address;
    int pending_result; /* status the busy phase ends with */
    unsigned pending_ms; /* how long the busy phase takes in realistic mode */
    long long busy_until_ms;
    long long downloaded; /* data bytes received since it last entered DFU mode */
};

struct vu_unit
{
    char bus[VU_PATH_MAX];
    char dir[VU_PATH_MAX];
    int lock_fd;
    int dirty;
    struct vu_state st;
};

long long vu_now_ms(void);
int vu_serial_is_valid(const char *serial);

/* Directory of the bus, from VIRTUAL_UNIT_DIR; NULL when it is not set. */
const char *vu_bus_dir(void);

/* Locks and loads the unit; applies a due re-entry into DFU mode. 0 on
 * success, -1 (errno set) when the unit does not exist. */
int vu_unit_open(struct vu_unit *unit, const char *bus_dir, const char *serial);
/* Saves the state if it changed and unlocks. Returns 0 or -1. */
int vu_unit_close(struct vu_unit *unit);

/* Reads or writes unit memory by bus address. Returns bytes moved, or -1
 * when the range is not inside one memory area. */
long vu_read(struct vu_unit *unit, uint32_t address, unsigned char *buf, size_t len);
int vu_read_file(struct vu_unit *unit, const char *file, size_t offset, unsigned char *buf, size_t len);
int vu_write_file(struct vu_unit *unit, const char *file, size_t offset, const unsigned char *buf,
                  size_t len);

/* The DFU interface claim of the unit's current enumeration, as the kernel
 * keeps it: one open file (handle) at a time, dropped when it is released, the
 * file closed or its process ends. Called with the unit open (locked).
 * vu_claim returns 0 with *claim_fd set (held until vu_release_claim), or
 * VU_CLAIM_BUSY while another open file holds it; -1 on a file error. A claim
 * left from an earlier enumeration (the unit dropped off the bus since) does
 * not count. */
#define VU_CLAIM_BUSY 1
int vu_claim(struct vu_unit *unit, int *claim_fd);
void vu_release_claim(int claim_fd);
/* The process holding the claim of the current enumeration, or 0 when it is free. */
long vu_claim_holder(struct vu_unit *unit);

/* Mode changes made by the user or by the unit itself. */
void vu_enter_dfu(struct vu_unit *unit);
void vu_run_application(struct vu_unit *unit);
void vu_unplug(struct vu_unit *unit);

/* Creates a unit atomically (it appears complete or not at all). */
struct vu_create_options
{
    const unsigned char *otp; /* VU_OTP_DATA_SIZE bytes, or NULL for blank */
    const unsigned char *firmware;
    size_t firmware_size;
    int mode;
};
int vu_unit_create(const char *bus_dir, const char *serial, const struct vu_create_options *options,
                   struct vu_state *settings, char *error, size_t error_size);
int vu_unit_remove(const char *bus_dir, const char *serial);

/* Sorted serials of the units on the bus; returns the count (or -1) and a
 * malloc'ed array of malloc'ed strings. */
int vu_list_units(const char *bus_dir, char ***serials);
void vu_free_list(char **serials, int count);

void vu_state_defaults(struct vu_state *st);
int vu_state_format(const struct vu_state *st, char *buf, size_t size);
const char *vu_mode_name(int mode);
const char *vu_swap_name(int swap);
/* -1 for a name that is not download, upload, list or any. */
int vu_swap_from_name(const char *name);

/* Flash sector holding the address, with its bounds; -1 if not in flash. */
int vu_flash_sector(uint32_t address, uint32_t *start, uint32_t *size);
/* Typical sector erase time at 32-bit parallelism (STM32F405 datasheet). */
unsigned vu_sector_erase_ms(uint32_t sector_size);

#ifdef __cplusplus
}
#endif

#endif
