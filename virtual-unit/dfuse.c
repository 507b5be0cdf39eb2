/*
 * Emulates the USB side of an STM32 ROM bootloader speaking DfuSe, answering control requests from
 * a unit's saved state and memory files. Requests enter through vu_control, which serves
 * descriptors itself and passes DFU class requests to dnload, upload and getstatus. A download
 * leaves a pending operation in unit->st; the next status request moves it to busy, and a later
 * one publishes its result as idle or error. Data blocks are programmed when they arrive, while
 * block 0 commands run on that first status request. Refused DFU requests generally go through
 * stall, whose error state lasts until CLRSTATUS or a restart of the unit.
 */
#include "dfuse.h"

#include <stdlib.h>
#include <string.h>

/* Indexed by alternate setting, so the order must match the interface descriptors. Host tools
   parse the text for the memory layout: the first entry gives 4 x 16 + 64 + 7 x 128 = 1024 KB of
   flash. */
const char *const vu_alt_names[VU_ALT_COUNT] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};

/* bmAttributes 0x0B (can download, can upload, will detach), detach timeout
 * 255 ms, transfer size 2048, DfuSe 1.1a */
const unsigned char vu_dfu_functional[9] = { 0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01 };

/* These indices are repeated as plain numbers in the descriptors: 1, 2 and 3 end the device
   descriptor, and 4 + alt names each alternate setting. Change both together. */
enum { STRING_MANUFACTURER = 1, STRING_PRODUCT = 2, STRING_SERIAL = 3, STRING_FIRST_ALT = 4 };

/* Reported poll timeouts of the ROM, from public verbose logs. */
#define POLL_SET_ADDRESS_MS 104
#define POLL_ERASE_MS 100
/* How long the unit really stays busy, unlike POLL_ERASE_MS, which is just the figure reported to
   the host. A host that polls again after 100 ms therefore still finds the erase running. */
#define MASS_ERASE_MS 8000
#define WORD_PROGRAM_US 16
/* Full-speed control transfers: one frame of overhead plus about 256 data bytes per millisecond. */
#define USB_FIXED_US 1000
#define USB_BYTES_PER_MS 256

static int realistic(const struct vu_unit *unit)
{
    return unit->st.timing == VU_TIMING_REALISTIC;
}

/* Cuts a reply to the length the host asked for. Hosts commonly read the first 9 bytes of a
   configuration descriptor to learn its total size, then ask again for all of it. */
static int copy_out(unsigned char *data, unsigned short length, const unsigned char *src, size_t n)
{
    if (n > length)
        n = length;
    memcpy(data, src, n);
    return (int)n;
}

static int string_descriptor(const struct vu_unit *unit, unsigned index, unsigned char *data,
                             unsigned short length)
{
    unsigned char buf[255];
    if (index == 0) {
        /* Index 0 is the language list rather than text; 0x0409, low byte first, is US English. */
        const unsigned char langids[4] = { 4, 3, 0x09, 0x04 };
        return copy_out(data, length, langids, sizeof langids);
    }
    const char *text;
    if (index == STRING_MANUFACTURER)
        text = "STMicroelectronics";
    else if (index == STRING_PRODUCT)
        text = "STM32  BOOTLOADER";
    else if (index == STRING_SERIAL)
        text = unit->st.serial;
    else if (index >= STRING_FIRST_ALT && index < STRING_FIRST_ALT + VU_ALT_COUNT)
        text = vu_alt_names[index - STRING_FIRST_ALT];
    else
        return VU_E_PIPE;
    size_t n = strlen(text);
    /* The descriptor length must fit in one byte: 126 characters give 2 + 252 = 254, while 127
       would give 256 and wrap to 0. */
    if (n > 126)
        n = 126;
    /* Holds the full length even when copy_out then shortens the reply. Each character takes two
       bytes (UTF-16LE), so the 17-character product string gives 36. */
    buf[0] = (unsigned char)(2 + 2 * n);
    buf[1] = 3;
    for (size_t i = 0; i < n; ++i) {
        buf[2 + 2 * i] = (unsigned char)text[i];
        buf[3 + 2 * i] = 0;
    }
    return copy_out(data, length, buf, 2 + 2 * n);
}

static int device_descriptor(const struct vu_unit *unit, unsigned char *data, unsigned short length)
{
    const unsigned vendor = unit->st.vendor, product = unit->st.product;
    /* Multi-byte fields are little-endian, hence the low byte of vendor, product and release
       before the high byte. */
    const unsigned char d[18] = { 18,
                                  1,
                                  0x00,
                                  0x01,
                                  0,
                                  0,
                                  0,
                                  64,
                                  (unsigned char)(vendor & 0xff),
                                  (unsigned char)(vendor >> 8),
                                  (unsigned char)(product & 0xff),
                                  (unsigned char)(product >> 8),
                                  VU_BCD_DEVICE & 0xff,
                                  VU_BCD_DEVICE >> 8,
                                  1,
                                  2,
                                  3,
                                  1 };
    return copy_out(data, length, d, sizeof d);
}

/* Builds header, one interface descriptor per alternate setting, then the DFU functional
   descriptor: 9 + 4 x 9 + 9 = 54 bytes. The array size, the total in head and the offset 45 are
   all fixed for four settings, so a change to VU_ALT_COUNT must be carried into each. */
static int config_descriptor(unsigned char *data, unsigned short length)
{
    unsigned char d[54];
    const unsigned char head[9] = { 9, 2, 54, 0, 1, 1, 0, 0xC0, 50 };
    memcpy(d, head, 9);
    for (int alt = 0; alt < VU_ALT_COUNT; ++alt) {
        const unsigned char intf[9]
            = { 9, 4, 0, (unsigned char)alt, 0, 0xFE, 1, 2, (unsigned char)(4 + alt) };
        memcpy(d + 9 + 9 * alt, intf, 9);
    }
    memcpy(d + 45, vu_dfu_functional, 9);
    return copy_out(data, length, d, sizeof d);
}

/* Records the error for the next GETSTATUS, drops any pending operation and returns the pipe error
   that callers pass straight back to the host. */
static int stall(struct vu_unit *unit, int status)
{
    unit->st.dfu_state = DFU_ERROR;
    unit->st.dfu_status = status;
    unit->st.pending = VU_PENDING_NONE;
    unit->dirty = 1;
    return VU_E_PIPE;
}

/* Comparing the offset with the size, after checking the base, avoids computing base + size, which
   could wrap for a region near the top of the address space. Only the single address is checked,
   not a range starting there. */
static int address_is_mapped(uint32_t address)
{
    return (address >= VU_FLASH_BASE && address - VU_FLASH_BASE < VU_FLASH_SIZE)
        || (address >= VU_OTP_BASE && address - VU_OTP_BASE < VU_OTP_SIZE)
        || (address >= VU_OPTIONS_BASE && address - VU_OPTIONS_BASE < VU_OPTIONS_SIZE)
        || (address >= VU_FEATURE_BASE && address - VU_FEATURE_BASE < VU_FEATURE_SIZE);
}

/* Sets a flash range to 0xFF, the value program_nor treats as unprogrammed. start is an absolute
   flash address and becomes a file offset here, so it must not lie below VU_FLASH_BASE. */
static int fill_erased(struct vu_unit *unit, uint32_t start, uint32_t size)
{
    unsigned char *ones = malloc(size);
    if (!ones)
        return DFU_ERR_ERASE;
    memset(ones, 0xFF, size);
    int rc = vu_write_file(unit, "flash.bin", start - VU_FLASH_BASE, ones, size);
    free(ones);
    return rc == 0 ? DFU_OK : DFU_ERR_ERASE;
}

/* Returns a DFU status code, not a transfer error. Protection is tested first, so a protected unit
   reports a vendor error even for an address outside flash; the simulated erase failure applies to
   valid sectors only. */
int vu_erase_sector(struct vu_unit *unit, uint32_t address)
{
    uint32_t start, size;
    if (unit->st.readout_protect)
        return DFU_ERR_VENDOR;
    if (vu_flash_sector(address, &start, &size) < 0)
        return DFU_ERR_TARGET;
    if (unit->st.erase_error)
        return DFU_ERR_ERASE;
    return fill_erased(unit, start, size);
}

/* NOR cells only go from 1 to 0. A byte that is already programmed to another
 * value cannot take the new one: the cells end up as old AND new and the
 * bootloader's read-back check reports the write as failed. */
static int program_nor(struct vu_unit *unit, const char *file, size_t offset, const unsigned char *data,
                       size_t length)
{
    unsigned char old[VU_TRANSFER_SIZE];
    if (length > sizeof old)
        return DFU_ERR_WRITE;
    if (vu_read_file(unit, file, offset, old, length) != 0)
        return DFU_ERR_WRITE;
    int fits = 1;
    for (size_t i = 0; i < length; ++i) {
        /* Rewriting the same value is accepted. With old 0xF0 and new 0x3C the byte becomes 0x30
           and the write counts as failed, but the loop continues so that the whole merged block is
           still stored. */
        if (old[i] != 0xFF && old[i] != data[i])
            fits = 0;
        old[i] &= data[i];
    }
    if (vu_write_file(unit, file, offset, old, length) != 0)
        return DFU_ERR_WRITE;
    return fits ? DFU_OK : DFU_ERR_WRITE;
}

/* Programs a range that must lie wholly inside flash, OTP or option bytes; one that crosses a
   region's end matches none of them and gives DFU_ERR_TARGET. */
int vu_program(struct vu_unit *unit, uint32_t address, const unsigned char *data, size_t length)
{
    if (length == 0)
        return DFU_OK;
    if (unit->st.readout_protect)
        return DFU_ERR_VENDOR;
    if (unit->st.write_error)
        return DFU_ERR_WRITE;
    /* Computed in 64 bits so that a range near 0xFFFFFFFF cannot wrap round and pass the end
       checks. */
    uint64_t end = (uint64_t)address + length;
    if (address >= VU_FLASH_BASE && end <= (uint64_t)VU_FLASH_BASE + VU_FLASH_SIZE)
        return program_nor(unit, "flash.bin", address - VU_FLASH_BASE, data, length);
    if (address >= VU_OTP_BASE && end <= (uint64_t)VU_OTP_BASE + VU_OTP_SIZE) {
        /* A lock byte of 0x00 freezes its 32-byte OTP block for good. */
        unsigned char locks[16];
        if (vu_read_file(unit, "otp.bin", VU_OTP_DATA_SIZE, locks, sizeof locks) != 0)
            return DFU_ERR_WRITE;
        /* One locked block refuses the whole write before anything is stored. Offset 40 looks at
           locks[1]. The loop stops at the end of the data area, so writes to the lock bytes
           themselves are not held back by it. */
        for (uint64_t a = address; a < end && a < VU_OTP_BASE + VU_OTP_DATA_SIZE; ++a)
            if (locks[(a - VU_OTP_BASE) / 32] == 0x00)
                return DFU_ERR_WRITE;
        return program_nor(unit, "otp.bin", address - VU_OTP_BASE, data, length);
    }
    /* Option bytes are simply replaced, without the AND that flash and OTP go through. */
    if (address >= VU_OPTIONS_BASE && end <= (uint64_t)VU_OPTIONS_BASE + VU_OPTIONS_SIZE)
        return vu_write_file(unit, "options.bin", address - VU_OPTIONS_BASE, data, length) == 0
            ? DFU_OK
            : DFU_ERR_WRITE;
    return DFU_ERR_TARGET;
}

/* The cable comes out part-way through this chunk: what reached the chip is
 * programmed, and the unit is gone. */
static int pull_cable(struct vu_unit *unit, uint32_t address, const unsigned char *data, size_t length)
{
    /* With pull_after 3000 and 2048 bytes already downloaded, 952 bytes of this chunk are still
       programmed. The result is ignored because the host sees only the lost device. */
    long long room = unit->st.pull_after - unit->st.downloaded;
    if (room > 0)
        vu_program(unit, address, data, (size_t)room < length ? (size_t)room : length);
    /* A negative value disarms the trigger, so the unit does not vanish again on a later download. */
    unit->st.pull_after = -1;
    vu_unplug(unit);
    return VU_E_NO_DEVICE;
}

/* Accepts a download and leaves the unit waiting for GETSTATUS. Length 0 asks to leave DFU mode
   whatever the block number, block 0 carries a command, and blocks from 2 up carry data. */
static int dnload(struct vu_unit *unit, unsigned short block, unsigned char *data, unsigned short length)
{
    struct vu_state *st = &unit->st;
    if (st->dfu_state != DFU_IDLE && st->dfu_state != DFU_DNLOAD_IDLE)
        return stall(unit, DFU_ERR_STALLEDPKT);
    unit->dirty = 1;
    if (length == 0) {
        if (st->leave_error) {
            /* Gone before it can answer the status request that completes the leave. */
            vu_run_application(unit);
            return 0;
        }
        st->pending = VU_PENDING_LEAVE;
        st->dfu_state = DFU_MANIFEST_SYNC;
        return 0;
    }
    if (block == 0) {
        uint32_t address = 0;
        /* Commands with an address are one opcode byte plus four address bytes, lowest first: 21
           00 00 01 08 sets the pointer to 0x08010000. */
        if (length == 5)
            address = (uint32_t)data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16
                | (uint32_t)data[4] << 24;
        if (data[0] == 0x21 && length == 5)
            st->pending = VU_PENDING_SET_ADDRESS;
        else if (data[0] == 0x41 && length == 5)
            st->pending = VU_PENDING_ERASE;
        else if (data[0] == 0x41 && length == 1)
            st->pending = VU_PENDING_MASS_ERASE;
        else if (data[0] == 0x92 && length == 1)
            st->pending = VU_PENDING_UNPROTECT;
        else
            return stall(unit, DFU_ERR_STALLEDPKT);
        st->pending_address = address;
        st->dfu_state = DFU_DNLOAD_SYNC;
        return length;
    }
    if (block == 1 || length > VU_TRANSFER_SIZE)
        return stall(unit, DFU_ERR_STALLEDPKT);
    /* Block 2 maps to the pointer itself and the pointer never advances here. With 2048-byte
       transfers and pointer 0x08000000, block 3 goes to 0x08000800. The step is the full transfer
       size even if a block is shorter. */
    uint32_t address = st->pointer + (uint32_t)(block - 2) * VU_TRANSFER_SIZE;
    /* A chunk that ends exactly at the limit still completes; the next one then finds no room and
       programs nothing. */
    if (st->pull_after >= 0 && st->downloaded + length > st->pull_after)
        return pull_cable(unit, address, data, length);
    st->downloaded += length;
    st->pending = VU_PENDING_WRITE;
    st->pending_address = address;
    /* The bytes are stored now, but a failure stays in pending_result until the busy phase ends,
       so this transfer itself succeeds. */
    st->pending_result = vu_program(unit, address, data, length);
    /* Rounds up to whole words, then to whole milliseconds: 2048 bytes are 512 words, 8192 us,
       reported as 9 ms. */
    st->pending_ms = (unsigned)(((length + 3) / 4 * WORD_PROGRAM_US + 999) / 1000);
    st->dfu_state = DFU_DNLOAD_SYNC;
    return length;
}

/* Runs the command received in the last download; this status request is
 * answered with dfuDNBUSY and the poll time the ROM reports. */
static unsigned start_pending(struct vu_unit *unit)
{
    struct vu_state *st = &unit->st;
    unsigned poll = 0;
    switch (st->pending) {
    case VU_PENDING_SET_ADDRESS:
        /* A rejected address leaves the old pointer in place; the error shows once the busy phase
           is over. */
        if (address_is_mapped(st->pending_address)) {
            st->pointer = st->pending_address;
            st->pending_result = DFU_OK;
        } else {
            st->pending_result = DFU_ERR_TARGET;
        }
        st->pending_ms = 0;
        poll = POLL_SET_ADDRESS_MS;
        break;
    case VU_PENDING_ERASE: {
        uint32_t start, size;
        st->pending_result = vu_erase_sector(unit, st->pending_address);
        st->pending_ms
            = vu_flash_sector(st->pending_address, &start, &size) >= 0 ? vu_sector_erase_ms(size) : 0;
        poll = POLL_ERASE_MS;
        break;
    }
    case VU_PENDING_MASS_ERASE:
        st->pending_result
            = st->readout_protect ? DFU_ERR_VENDOR : fill_erased(unit, VU_FLASH_BASE, VU_FLASH_SIZE);
        st->pending_ms = MASS_ERASE_MS;
        poll = POLL_ERASE_MS;
        break;
    case VU_PENDING_UNPROTECT:
        /* Flash is wiped before protection is lifted, so the protected contents never become
           readable. */
        fill_erased(unit, VU_FLASH_BASE, VU_FLASH_SIZE);
        st->readout_protect = 0;
        st->pending_result = DFU_OK;
        st->pending_ms = 0;
        poll = 0;
        break;
    case VU_PENDING_WRITE:
        poll = st->pending_ms;
        break;
    default:
        st->pending_result = DFU_OK;
        st->pending_ms = 0;
        break;
    }
    st->dfu_state = DFU_DNBUSY;
    /* Without realistic timing the deadline is 0, so the next status request finds the operation
       finished. */
    st->busy_until_ms = realistic(unit) ? vu_now_ms() + st->pending_ms : 0;
    return realistic(unit) ? poll : 0;
}

/* Moves the state machine one step and fills the 6-byte reply: status, 24-bit poll time with the
   low byte first, state, string index. A finished download needs two calls, the first answering
   busy and the second giving the result. */
static int getstatus(struct vu_unit *unit, unsigned char *data, unsigned short length,
                     struct vu_timing_out *timing)
{
    struct vu_state *st = &unit->st;
    if (length < 6)
        return stall(unit, DFU_ERR_STALLEDPKT);
    unsigned poll = 0;
    int leave = 0;
    int reset_after = 0;
    switch (st->dfu_state) {
    case DFU_DNLOAD_SYNC:
        reset_after = st->pending == VU_PENDING_UNPROTECT;
        poll = start_pending(unit);
        unit->dirty = 1;
        break;
    case DFU_DNBUSY: {
        long long now = vu_now_ms();
        /* Nothing is changed while the unit is busy, so the same request can be repeated after
           wait_ms. */
        if (st->busy_until_ms > now) {
            timing->wait_ms = (long)(st->busy_until_ms - now);
            return VU_AGAIN;
        }
        /* This is where the held result becomes visible; until now the reply carried the earlier
           status. */
        st->dfu_state = st->pending_result == DFU_OK ? DFU_DNLOAD_IDLE : DFU_ERROR;
        st->dfu_status = st->pending_result;
        st->pending = VU_PENDING_NONE;
        st->busy_until_ms = 0;
        unit->dirty = 1;
        break;
    }
    case DFU_MANIFEST_SYNC:
        st->dfu_state = DFU_MANIFEST;
        st->dfu_status = DFU_OK;
        leave = 1;
        break;
    default:
        break;
    }
    data[0] = (unsigned char)st->dfu_status;
    data[1] = (unsigned char)(poll & 0xff);
    data[2] = (unsigned char)((poll >> 8) & 0xff);
    data[3] = (unsigned char)((poll >> 16) & 0xff);
    data[4] = (unsigned char)st->dfu_state;
    data[5] = 0;
    /* The leave is carried out only once this status request is answered:
     * the unit drops off the bus and starts its firmware. */
    if (leave)
        vu_run_application(unit);
    else if (reset_after)
        vu_enter_dfu(unit);
    return 6;
}

/* Flips one byte in the reply without touching the stored memory. The LAST mode applies to flash
   reads only. In AT mode, a read at 0x08000800 with corrupt_address 0x08000805 alters data[5],
   provided the read reaches that far. */
static void corrupt(const struct vu_unit *unit, uint32_t address, unsigned char *data, long n)
{
    const struct vu_state *st = &unit->st;
    if (n <= 0)
        return;
    if (st->corrupt_read == VU_CORRUPT_LAST && address >= VU_FLASH_BASE
        && address - VU_FLASH_BASE < VU_FLASH_SIZE)
        data[n - 1] ^= 0xFF;
    else if (st->corrupt_read == VU_CORRUPT_AT && st->corrupt_address >= address
             && st->corrupt_address - address < (uint32_t)n)
        data[st->corrupt_address - address] ^= 0xFF;
}

static int upload(struct vu_unit *unit, unsigned short block, unsigned char *data, unsigned short length)
{
    struct vu_state *st = &unit->st;
    if (st->dfu_state != DFU_IDLE && st->dfu_state != DFU_UPLOAD_IDLE)
        return stall(unit, DFU_ERR_STALLEDPKT);
    if (st->readout_protect)
        return stall(unit, DFU_ERR_VENDOR);
    /* A plain transfer error: the DFU state and status stay as they were, and the command list in
       block 0 can still be read. */
    if (st->upload_error && block >= 2)
        return VU_E_IO;
    unit->dirty = 1;
    /* Block 0 returns the list of supported commands, the same opcodes dnload accepts plus 0x00
       for reading the list. */
    if (block == 0) {
        const unsigned char commands[4] = { 0x00, 0x21, 0x41, 0x92 };
        st->dfu_state = DFU_UPLOAD_IDLE;
        return copy_out(data, length, commands, sizeof commands);
    }
    if (block == 1 || length > VU_TRANSFER_SIZE)
        return stall(unit, DFU_ERR_STALLEDPKT);
    /* Same block-to-address rule as in dnload, so data reads back with the block numbers it was
       written with. */
    uint32_t address = st->pointer + (uint32_t)(block - 2) * VU_TRANSFER_SIZE;
    long n = vu_read(unit, address, data, length);
    if (n < 0)
        return stall(unit, DFU_ERR_ADDRESS);
    corrupt(unit, address, data, n);
    /* A short block ends the upload. */
    st->dfu_state = n < length ? DFU_IDLE : DFU_UPLOAD_IDLE;
    return (int)n;
}

/* Entry point for each control transfer. Returns the byte count, 0 for requests without data, or a
   negative code; VU_AGAIN asks the caller to wait timing->wait_ms. */
int vu_control(struct vu_unit *unit, unsigned char request_type, unsigned char request, unsigned short value,
               unsigned short index, unsigned char *data, unsigned short length, struct vu_timing_out *timing)
{
    struct vu_state *st = &unit->st;
    timing->wait_ms = 0;
    /* Set before any check so that failing requests also carry a delay. A 2048-byte transfer costs
       1000 + 8000 = 9000 us. */
    timing->delay_us = realistic(unit) ? USB_FIXED_US + (long)length * 1000 / USB_BYTES_PER_MS : 0;
    if (length > 0 && !data)
        return VU_E_INVALID_PARAM;

    switch (request_type) {
    case 0x80: /* standard, device to host */
        if (request == 6) {
            /* The high byte of value selects the descriptor type, the low byte its index. Unknown
               types get a pipe error without disturbing the DFU state. */
            unsigned type = value >> 8;
            if (type == 1)
                return device_descriptor(unit, data, length);
            if (type == 2 && (value & 0xff) == 0)
                return config_descriptor(data, length);
            if (type == 3)
                return string_descriptor(unit, value & 0xff, data, length);
            if (type == 0x21)
                return copy_out(data, length, vu_dfu_functional, sizeof vu_dfu_functional);
            return VU_E_PIPE;
        }
        if (request == 0 && length >= 2) { /* GET_STATUS: self-powered */
            data[0] = 1;
            data[1] = 0;
            return 2;
        }
        if (request == 8 && length >= 1) { /* GET_CONFIGURATION */
            data[0] = 1;
            return 1;
        }
        return VU_E_PIPE;
    case 0x00: /* standard, host to device: SET_CONFIGURATION and the like */
    case 0x01:
        return 0;
    case 0x21: /* DFU class, host to device */
    case 0xA1: /* DFU class, device to host */
        break;
    default:
        return VU_E_PIPE;
    }
    /* Everything below is a DFU class request, and the device has just interface 0. */
    if (index != 0)
        return VU_E_PIPE;

    if (request_type == 0xA1 && request == 3)
        return getstatus(unit, data, length, timing);
    if (request_type == 0xA1 && request == 5) {
        if (length < 1)
            return VU_E_PIPE;
        data[0] = (unsigned char)st->dfu_state;
        return 1;
    }
    /* GETSTATUS, GETSTATE and CLRSTATUS are handled ahead of the error check, since a host needs
       them to read the failure and recover from it. */
    if (request_type == 0x21 && request == 4) { /* CLRSTATUS */
        st->dfu_state = DFU_IDLE;
        st->dfu_status = DFU_OK;
        st->pending = VU_PENDING_NONE;
        unit->dirty = 1;
        return 0;
    }
    /* Returns directly instead of calling stall, which would overwrite the status of the first
       error. */
    if (st->dfu_state == DFU_ERROR)
        return VU_E_PIPE;
    if (request_type == 0x21 && request == 6) { /* ABORT */
        st->dfu_state = DFU_IDLE;
        st->pending = VU_PENDING_NONE;
        unit->dirty = 1;
        return 0;
    }
    if (request_type == 0x21 && request == 0) /* DETACH: already in DFU mode */
        return 0;
    if (request_type == 0x21 && request == 1)
        return dnload(unit, value, data, length);
    if (request_type == 0xA1 && request == 2)
        return upload(unit, value, data, length);
    return stall(unit, DFU_ERR_STALLEDPKT);
}
