/* Stand-in for libusb-1.0 that puts the virtual units of $VIRTUAL_UNIT_DIR on
 * the bus. It implements exactly the functions the flashing tool imports
 * (dfu-util 0.8, 0.9 and 0.11); the tool is linked with immediate binding, so
 * all of them have to exist even where they are never called. */
#define _GNU_SOURCE
#include <libusb.h>

#include "dfuse.h"
#include "unit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#include "win32compat.h"
#endif

struct libusb_context
{
    int users;
    int debug_level;
};

struct libusb_device
{
    int refs;
    char serial[VU_SERIAL_MAX + 1];
    unsigned char port;
    unsigned char devnum;
    unsigned long connection; /* the enumeration this device object belongs to */
    uint16_t vendor;
    uint16_t product;
};

struct libusb_device_handle
{
    struct libusb_device *dev;
    int claim_fd; /* held while this handle has claimed the DFU interface, else -1 */
};

static struct libusb_context default_context;

static void sleep_us(long us)
{
    if (us <= 0)
        return;
    struct timespec ts = { us / 1000000, (us % 1000000) * 1000 };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) { }
}

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    if (ctx) {
        struct libusb_context *c = calloc(1, sizeof *c);
        if (!c)
            return LIBUSB_ERROR_NO_MEM;
        c->users = 1;
        *ctx = c;
    } else {
        default_context.users++;
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    if (ctx && ctx != &default_context)
        free(ctx);
    else if (default_context.users > 0)
        default_context.users--;
}

int LIBUSB_CALL libusb_set_option(libusb_context *ctx, enum libusb_option option, ...)
{
    (void)ctx;
    (void)option;
    return LIBUSB_SUCCESS;
}

/* dfu-util 0.8 and 0.9 call it to set libusb's message level; the stand-in
 * prints no messages of its own, so the level is only kept. */
void LIBUSB_CALL libusb_set_debug(libusb_context *ctx, int level)
{
    (ctx ? ctx : &default_context)->debug_level = level;
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void)
{
    static const struct libusb_version version = { 1, 0, 26, 11724, "", "virtual unit" };
    return &version;
}

const char *LIBUSB_CALL libusb_error_name(int errcode)
{
    switch (errcode) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    default:
        return "**UNKNOWN**";
    }
}

/* What the tool run this library is loaded into does, from its command line. */
static int run_kind(void)
{
    static int kind = -1;
    if (kind >= 0)
        return kind;
    kind = VU_SWAP_NONE;
    FILE *f = fopen("/proc/self/cmdline", "rb");
    if (!f)
        return kind;
    char argument[VU_PATH_MAX];
    size_t n = 0;
    int c;
    int first = 1;
    while ((c = fgetc(f)) != EOF) {
        if (c != 0) {
            if (n + 1 < sizeof argument)
                argument[n++] = (char)c;
            continue;
        }
        argument[n] = 0;
        n = 0;
        if (first) { /* the program itself */
            first = 0;
            continue;
        }
        if (strncmp(argument, "-D", 2) == 0 || strcmp(argument, "--download") == 0)
            kind = VU_SWAP_DOWNLOAD;
        else if ((strncmp(argument, "-U", 2) == 0 || strcmp(argument, "--upload") == 0)
                 && kind == VU_SWAP_NONE)
            kind = VU_SWAP_UPLOAD;
        else if ((strcmp(argument, "-l") == 0 || strcmp(argument, "--list") == 0) && kind == VU_SWAP_NONE)
            kind = VU_SWAP_LIST;
    }
    fclose(f);
    return kind;
}

/* Carries out the swaps this tool run sets off, before it sees the bus. */
static void swap_units(const char *bus, char **serials, int count)
{
    const int kind = run_kind();
    for (int i = 0; i < count; ++i) {
        struct vu_unit unit;
        if (vu_unit_open(&unit, bus, serials[i]) != 0)
            continue;
        char with[VU_SERIAL_MAX + 1] = "";
        const int swap = unit.st.swap_before;
        if (swap != VU_SWAP_NONE && unit.st.mode == VU_MODE_DFU && (swap == VU_SWAP_ANY || swap == kind)) {
            snprintf(with, sizeof with, "%s", unit.st.swap_with);
            unit.st.swap_before = VU_SWAP_NONE;
            unit.st.swap_with[0] = 0;
            vu_unplug(&unit);
        }
        vu_unit_close(&unit);
        if (with[0]) {
            struct vu_unit other;
            if (vu_unit_open(&other, bus, with) == 0) {
                vu_enter_dfu(&other);
                vu_unit_close(&other);
            }
        }
    }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    (void)ctx;
    const char *bus = vu_bus_dir();
    char **serials = NULL;
    int count = bus ? vu_list_units(bus, &serials) : 0;
    if (count > 0)
        swap_units(bus, serials, count);
    if (count < 0)
        count = 0;
    /* Always hand back a valid, NULL-terminated array: the tool frees it even
     * when it gets an error. */
    libusb_device **devices = calloc((size_t)count + 1, sizeof *devices);
    if (!devices) {
        vu_free_list(serials, count);
        *list = NULL;
        return LIBUSB_ERROR_NO_MEM;
    }
    ssize_t n = 0;
    for (int i = 0; i < count; ++i) {
        struct vu_unit unit;
        if (vu_unit_open(&unit, bus, serials[i]) != 0)
            continue;
        if (unit.st.mode == VU_MODE_DFU) {
            struct libusb_device *dev = calloc(1, sizeof *dev);
            if (dev) {
                dev->refs = 1;
                snprintf(dev->serial, sizeof dev->serial, "%s", unit.st.serial);
                dev->port = (unsigned char)unit.st.port;
                dev->devnum = (unsigned char)unit.st.devnum;
                dev->connection = unit.st.connection;
                dev->vendor = (uint16_t)unit.st.vendor;
                dev->product = (uint16_t)unit.st.product;
                devices[n++] = dev;
            }
        }
        vu_unit_close(&unit);
    }
    vu_free_list(serials, count);
    *list = devices;
    return n;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
    if (dev)
        dev->refs++;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev)
{
    if (dev && --dev->refs == 0)
        free(dev);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    if (unref_devices)
        for (libusb_device **d = list; *d; ++d)
            libusb_unref_device(*d);
    free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0100;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->vendor;
    desc->idProduct = dev->product;
    desc->bcdDevice = VU_BCD_DEVICE;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

/* One allocation holds the whole tree, so freeing it is a single free(). */
struct config_block
{
    struct libusb_config_descriptor config;
    struct libusb_interface interface;
    struct libusb_interface_descriptor alts[VU_ALT_COUNT];
    unsigned char functional[sizeof vu_dfu_functional];
};

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                             struct libusb_config_descriptor **config)
{
    if (!dev || !config)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    struct config_block *b = calloc(1, sizeof *b);
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    memcpy(b->functional, vu_dfu_functional, sizeof b->functional);
    for (int alt = 0; alt < VU_ALT_COUNT; ++alt) {
        struct libusb_interface_descriptor *a = &b->alts[alt];
        a->bLength = LIBUSB_DT_INTERFACE_SIZE;
        a->bDescriptorType = LIBUSB_DT_INTERFACE;
        a->bInterfaceNumber = 0;
        a->bAlternateSetting = (uint8_t)alt;
        a->bNumEndpoints = 0;
        a->bInterfaceClass = 0xFE;
        a->bInterfaceSubClass = 1;
        a->bInterfaceProtocol = 2;
        a->iInterface = (uint8_t)(4 + alt);
    }
    /* The functional descriptor follows the last alternate setting on the
     * wire, so libusb files it as that setting's extra bytes. */
    b->alts[VU_ALT_COUNT - 1].extra = b->functional;
    b->alts[VU_ALT_COUNT - 1].extra_length = (int)sizeof b->functional;
    b->interface.altsetting = b->alts;
    b->interface.num_altsetting = VU_ALT_COUNT;
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    b->config.wTotalLength = 54;
    b->config.bNumInterfaces = 1;
    b->config.bConfigurationValue = 1;
    b->config.iConfiguration = 0;
    b->config.bmAttributes = 0xC0;
    b->config.MaxPower = 50;
    b->config.interface = &b->interface;
    *config = &b->config;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    free(config); /* the block starts with the configuration descriptor */
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev)
{
    (void)dev;
    return 1;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int port_numbers_len)
{
    if (!dev || !port_numbers || port_numbers_len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = dev->port;
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    return dev ? dev->devnum : 0;
}

/* Locks the unit behind a device and checks it is still the same enumeration. */
static int attach(struct libusb_device *dev, struct vu_unit *unit)
{
    const char *bus = vu_bus_dir();
    if (!bus || vu_unit_open(unit, bus, dev->serial) != 0)
        return LIBUSB_ERROR_NO_DEVICE;
    if (unit->st.mode != VU_MODE_DFU || unit->st.connection != dev->connection) {
        vu_unit_close(unit);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
    if (!dev || !dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    struct vu_unit unit;
    int rc = attach(dev, &unit);
    if (rc != LIBUSB_SUCCESS)
        return rc;
    int refuse = unit.st.open_fail;
    vu_unit_close(&unit);
    if (refuse)
        return LIBUSB_ERROR_ACCESS;
    struct libusb_device_handle *h = calloc(1, sizeof *h);
    if (!h)
        return LIBUSB_ERROR_NO_MEM;
    h->dev = libusb_ref_device(dev);
    h->claim_fd = -1;
    *dev_handle = h;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle)
{
    if (!dev_handle)
        return;
    /* Closing the device file gives up its claims, as with usbfs. */
    vu_release_claim(dev_handle->claim_fd);
    libusb_unref_device(dev_handle->dev);
    free(dev_handle);
}

static int check_present(libusb_device_handle *h)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    struct vu_unit unit;
    int rc = attach(h->dev, &unit);
    if (rc == LIBUSB_SUCCESS)
        vu_unit_close(&unit);
    return rc;
}

/* The kernel lets one open device file at a time claim an interface: a second
 * handle, in another process or in the same one, gets EBUSY until the first
 * releases it, closes the handle or ends. Several opens are fine, and so is the
 * same handle claiming twice. The claim lives in the unit's "claim" file, held
 * with flock on this handle's own open file, so that it ends with the process
 * however the process ends. */
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number)
{
    if (!dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    struct vu_unit unit;
    int rc = attach(dev_handle->dev, &unit);
    if (rc != LIBUSB_SUCCESS)
        return rc;
    if (dev_handle->claim_fd < 0) {
        const int claimed = vu_claim(&unit, &dev_handle->claim_fd);
        rc = claimed == 0              ? LIBUSB_SUCCESS
            : claimed == VU_CLAIM_BUSY ? LIBUSB_ERROR_BUSY
                                       : LIBUSB_ERROR_OTHER;
    }
    vu_unit_close(&unit);
    return rc;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number)
{
    if (!dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0 || dev_handle->claim_fd < 0)
        return LIBUSB_ERROR_NOT_FOUND;
    vu_release_claim(dev_handle->claim_fd);
    dev_handle->claim_fd = -1;
    return check_present(dev_handle);
}

/* libusb refuses this on an interface the handle has not claimed. */
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *dev_handle, int interface_number,
                                                 int alternate_setting)
{
    if (!dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0 || alternate_setting < 0 || alternate_setting >= VU_ALT_COUNT
        || dev_handle->claim_fd < 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return check_present(dev_handle);
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *dev_handle)
{
    /* A reset re-enumerates: the old handle is stale afterwards, as with libusb. */
    int rc = check_present(dev_handle);
    return rc == LIBUSB_SUCCESS ? LIBUSB_ERROR_NOT_FOUND : rc;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength, unsigned int timeout)
{
    if (!dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* usbfs claims the interface for a request addressed to it on a handle that
     * has not claimed it, and refuses the request (libusb: an I/O error) while
     * another handle holds the claim. */
    if ((request_type & 0x1f) == LIBUSB_RECIPIENT_INTERFACE && (wIndex & 0xff) == 0
        && dev_handle->claim_fd < 0) {
        const int rc = libusb_claim_interface(dev_handle, 0);
        if (rc == LIBUSB_ERROR_BUSY)
            return LIBUSB_ERROR_IO;
        if (rc != LIBUSB_SUCCESS)
            return rc;
    }
    long waited_ms = 0;
    for (;;) {
        struct vu_unit unit;
        int rc = attach(dev_handle->dev, &unit);
        if (rc != LIBUSB_SUCCESS)
            return rc;
        struct vu_timing_out timing;
        rc = vu_control(&unit, request_type, bRequest, wValue, wIndex, data, wLength, &timing);
        vu_unit_close(&unit);
        if (rc == VU_AGAIN) {
            /* The chip NAKs while it is busy; the host retries until the
             * transfer's time-out runs out. */
            if (timeout > 0 && waited_ms + timing.wait_ms > (long)timeout) {
                sleep_us(((long)timeout - waited_ms) * 1000);
                return LIBUSB_ERROR_TIMEOUT;
            }
            sleep_us(timing.wait_ms * 1000);
            waited_ms += timing.wait_ms;
            continue;
        }
        sleep_us(timing.delay_us);
        return rc;
    }
}

/* dfu-util 0.8 and 0.9 read the serial number and the alternate settings'
 * names with this: the string in the device's first language, each UTF-16 code
 * unit outside ASCII turned into '?', cut to fit `length` with its NUL. */
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle, uint8_t desc_index,
                                                   unsigned char *data, int length)
{
    if (!dev_handle || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* Index 0 is the list of languages, not a string. */
    if (desc_index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buf[255];
    int rc = libusb_get_string_descriptor(dev_handle, 0, 0, buf, sizeof buf);
    if (rc < 0)
        return rc;
    if (rc < 4)
        return LIBUSB_ERROR_IO;
    const uint16_t language = (uint16_t)(buf[2] | (buf[3] << 8));
    rc = libusb_get_string_descriptor(dev_handle, desc_index, language, buf, sizeof buf);
    if (rc < 0)
        return rc;
    if (rc < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] > rc)
        return LIBUSB_ERROR_IO;
    int n = 0;
    for (int i = 2; i + 1 < buf[0] && n < length - 1; i += 2)
        data[n++] = (buf[i + 1] != 0 || (buf[i] & 0x80)) ? '?' : buf[i];
    data[n] = 0;
    return n;
}
