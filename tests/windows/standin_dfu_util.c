/* Stands in for the Windows build of the flashing tool in the Windows tests. "-V"
 * prints the version text of dfu-util 0.9; a listing ("-l") finds a unit it cannot
 * open, as the real tool does when the unit has no WinUSB driver. Everything goes
 * through the C runtime's text mode, as in the real tool, so lines end in CR LF. */
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-V") == 0) {
            fputs("dfu-util 0.9\n"
                  "\n"
                  "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                  "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                  "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                  "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                  "\n",
                  stdout);
            return 0;
        }
        if (strcmp(argv[i], "-l") == 0) {
            fputs("dfu-util 0.11\n\n", stdout);
            fputs(
                "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_NOT_SUPPORTED)\n",
                stderr);
            return 0;
        }
    }
    return 1;
}
