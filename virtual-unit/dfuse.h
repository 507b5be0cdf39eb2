/* The STM32F4 system bootloader's side of the USB conversation: descriptors,
 * the DFU state machine and the DfuSe commands, acting on a locked unit. */
#ifndef VIRTUAL_UNIT_DFUSE_H
#define VIRTUAL_UNIT_DFUSE_H

#include "unit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* libusb's error numbers, so that results can be handed straight back */
#define VU_E_IO (-1)
#define VU_E_INVALID_PARAM (-2)
#define VU_E_NO_DEVICE (-4)
#define VU_E_PIPE (-9)
#define VU_E_OVERFLOW (-8)
/* The unit is busy (a control transfer would be NAKed): wait and ask again. */
#define VU_AGAIN (-1000)

/* The ids a unit reports unless told otherwise (its state's vendor and product). */
#define VU_VENDOR_ID 0x0483
#define VU_PRODUCT_ID 0xdf11
#define VU_BCD_DEVICE 0x2200
#define VU_ALT_COUNT 4

extern const char *const vu_alt_names[VU_ALT_COUNT];
extern const unsigned char vu_dfu_functional[9];

struct vu_timing_out
{
    long wait_ms; /* with VU_AGAIN: how long to wait before asking again */
    long delay_us; /* time the transfer takes on the bus, spent after the lock is released */
};

/* Handles one control transfer. Returns the number of bytes moved, a negative
 * libusb error, or VU_AGAIN. The unit must be locked and present. */
int vu_control(struct vu_unit *unit, unsigned char request_type, unsigned char request, unsigned short value,
               unsigned short index, unsigned char *data, unsigned short length,
               struct vu_timing_out *timing);

/* Writes into flash, OTP or option bytes with the chip's rules; returns a DFU status code. */
int vu_program(struct vu_unit *unit, uint32_t address, const unsigned char *data, size_t length);
/* Erases the flash sector holding the address; returns a DFU status code. */
int vu_erase_sector(struct vu_unit *unit, uint32_t address);

#ifdef __cplusplus
}
#endif

#endif
