#!/usr/bin/python3
"""Writes the GUI settings file settings_GUI.json.

Usage: make_settings_gui.py [OUTPUT]     (default: resources/settings_GUI.json)

Every text the main window shows lives in this file. The string sources below
are written to the file exactly as they stand, between double quotes: "\\n" and
'\\"' stay JSON escapes, and each ¶ mark (PARA) becomes a raw CR LF pair inside the
string (the program's JSON reader keeps such control characters). The output
is therefore assembled by hand instead of with json.dumps, which would escape
the CR LF pairs.

The file is written with LF line endings, UTF-8, no byte order mark, and ends
with a line feed. Keys of a label: "id", "position", "text", "create"; labels
without a position or create flag simply have no such key.
"""

import os
import sys

# Marks a raw CR LF pair inside a string source.
PARA = "\u00b6"

# The highlight ring over the button that the instructions tell the user to press.
CIRCLES = [
    {"name": "Head-button", "center": (298, 290), "pen_width": 5, "radius": 20, "color": "#60FF4040"},
]

# (id, position or None, create or None, JSON string source of the text)
LABELS = [
    ("2", (37, 32), None,
     r"<span style=\"font-size:20pt\">¶<span style=\"color:#FFFFFF; font-weight:bold;\">Firmware upgrade</span>\n<br>¶<span style=\"font-weight:bold\">%1</span>¶</span>"),
    ("4", (400, 32), None,
     r"<span style=\"font-size:20pt\">¶Firmware version:\n<br>¶%1</span>"),
    ("5", (37, 270), None,
     r"Follow the steps below\nto upgrade your product."),
    ("7a", (37, 320), None,
     r"1. Disconnect power cable"),
    ("7b", (37, 350), None,
     r"2. Wait for 2 minutes"),
    ("7c", (37, 380), None,
     r"3. Press left \"MODEL\" button\n    while connecting power cable"),
    ("9", (37, 428), None,
     r"4. Connect USB cable"),
    ("8b2", None, False,
     r"5. Click here to start upgrade"),
    ("status_noDev", (37, 483), None,
     r"<span style=\"color:#000000; font-size:9pt\">¶The USB cable must have a 'Type B' plug and a 'Type A' plug.</span>"),
    ("status_devConn", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Connected to a %1.</span>"),
    ("status_devRev", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Connected to a %1 with firmware version %2</span>"),
    ("status_devRevUnknown", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Connected to a %1 with unknown firmware version.</span>"),
    ("status_devError", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶A unit is connected but could not be read. Reconnect it; if this stays, ask Vantora service: the program keeps its log.</span>"),
    ("status_stopped", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶No longer looking for units (Escape or Q). Close the window to end the program.</span>"),
    ("status_writeStillRunning", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶A firmware write started earlier is still running. Wait until it has finished; keep the unit connected.</span>"),
    ("status_toolCannotRun", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The flashing tool cannot run (%1), so no unit can be upgraded. Close the window and start the program again; if this stays, ask Vantora service: the program keeps its log.</span>"),
    ("app_name", (480, 387), False,
     r""),
    ("sim_mode", (480, 407), False,
     r"Simulator mode"),
    ("debug_mode", (480, 427), False,
     r"Debug mode"),
    ("status_multipleUnits", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶More than one unit is connected. Connect only the unit you want to upgrade.</span>"),
    ("status_closeAfterWrite", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The firmware is being written. The window closes when it is done.</span>"),
    ("status_endAfterWrite", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The program ends when the firmware write has finished.</span>"),
    ("status_stopAfterWrite", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Stopping after the firmware write has finished.</span>"),
    ("status_written", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The firmware has been written. To check it, repeat steps 1 to 4: power off, wait, hold MODEL while connecting power.</span>"),
    ("status_writeFailed", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The firmware could not be written: %1. Keep the unit connected and click the button to try again; the program keeps its log.</span>"),
    ("status_fwDiffers", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶FW differs: the check found a difference to this firmware. Click the button to write it again; if this happens again, ask Vantora service: the program keeps its log.</span>"),
    ("status_otherVariant", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶This %1 is a variant this firmware is not made for: nothing to upgrade with this program. Disconnect it; Vantora service can tell you which firmware it needs.</span>"),
    ("reason_unitLeft", None, False,
     r"the unit left the USB bus"),
    ("reason_usbError", None, False,
     r"a USB error"),
    ("reason_accessRefused", None, False,
     r"access to the unit was refused"),
    ("reason_unitBusy", None, False,
     r"another program has the unit open"),
    ("reason_flashError", None, False,
     r"the unit could not write its flash"),
    ("reason_toolError", None, False,
     r"the flashing tool reported an error"),
    ("status_simulatorNotInstalled", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Simulator mode is not installed, so nothing can be simulated. Start the program without -s to upgrade a unit.</span>"),
    ("status_noDriver", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The unit is connected, but Windows has no USB driver for it. Install the WinUSB driver as the message says, then connect the USB cable again.</span>"),
    ("status_wrongDriver", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The unit is connected, but its USB driver (%1) is not one the flashing tool can use. Replace it with WinUSB as the message says, then connect the USB cable again.</span>"),
    ("status_noUnit", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶No unit in upgrade mode is connected: follow steps 1 to 4. The USB cable must have a 'Type B' plug and a 'Type A' plug.</span>"),
    ("status_otherProduct", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Connected to a %1: this program upgrades only the %2. Disconnect it and connect a %2.</span>"),
    ("status_unknownProduct", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The connected unit does not say which product it is, so this program cannot upgrade it. Disconnect it; if it is a %1, ask Vantora service: the program keeps its log.</span>"),
    ("status_toolStillRunning", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶A flashing tool started earlier is still working on the unit. Wait until it has finished; keep the unit connected.</span>"),
    ("status_waitFailed", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The program could not take over the unit after the earlier flashing tool (%1). Close the window and start the program again.</span>"),
    ("status_accessRefused", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶A unit is connected, but this user may not open it. Allow access as the message says, then connect the USB cable again.</span>"),
    ("status_writeFailedHead", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The firmware could not be written: %1.</span>"),
    ("note_incompleteFirmware", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The unit may hold an incomplete firmware until it is written again, which always works.</span>"),
    ("advice_clickAgain", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Keep the unit connected and click the button to try again.</span>"),
    ("advice_reconnect", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Repeat steps 1 to 4, then click the button to write it again.</span>"),
    ("advice_access", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶Ask whoever looks after this computer to let this user open the unit, then connect the USB cable again.</span>"),
    ("advice_stoppedWrite", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶No longer looking for units: start the program again to repeat the write.</span>"),
    ("advice_closeWrite", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The window stayed open to say so: close it again to end the program.</span>"),
    ("note_checkDiffers", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The check found a difference.</span>"),
    ("note_checkFailed", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The check could not be made: %1.</span>"),
    ("status_stoppedWritten", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The firmware has been written. No longer looking for units (Escape or Q): to check it, close the window, start the program again and repeat steps 1 to 4.</span>"),
    ("status_checkFailed", None, False,
     r"<span style=\"color:#000000; font-size:9pt\">¶The check could not be made: %1. Nothing was compared. Repeat steps 1 to 4 to check it again; the program keeps its log.</span>"),
    ("reason_readFlashError", None, False,
     r"the unit could not read its flash"),
    ("reason_readBackIncomplete", None, False,
     r"the read-back was incomplete"),
    ("bar_writing", None, False,
     r"Upgrading firmware"),
    ("bar_verifying", None, False,
     r"Uploading & verifying"),
    ("bar_done", None, False,
     r"Done. Disconnect USB cable."),
    ("box_usbAccess", None, False,
     r"The unit is connected, but this user may not open it over USB."),
    ("box_usbAccessRuleInstalled", None, False,
     r"The USB access rule %1 is installed but not in force for this unit. Run"),
    ("box_usbAccessRuleInstalledAfter", None, False,
     r"or connect the USB cable again. The rule gives access to the user logged in at this computer's own screen, not to a remote login."),
    ("box_usbAccessNoRule", None, False,
     r"Install the Vantora Firmware Upgrade Tool package, which brings the USB access rule %1 (or copy that rule into /etc/udev/rules.d), then run"),
    ("box_usbAccessNoRuleAfter", None, False,
     r"and connect the USB cable again."),
    ("box_driverMissing", None, False,
     r"The unit is connected, but the USB driver it needs is missing."),
    ("box_driverNone", None, False,
     r"The unit is connected, but Windows has no USB driver for it."),
    ("box_driverWrong", None, False,
     r"The unit is connected, but its USB driver (%1) is not one the flashing tool can use."),
    ("box_driverPackageIntro", None, False,
     r"Install the USB driver that came with the program:"),
    ("box_driverWinUsbIntro", None, False,
     r"Windows needs the WinUSB driver for the unit's bootloader:"),
    ("box_driverStepPackage", None, False,
     r"Keep the unit connected in DFU mode and click \"Install the driver\" below (Windows asks for an administrator), or as administrator run: pnputil %1."),
    ("box_driverStepInstaller", None, False,
     r"Keep the unit connected in DFU mode and start a USB driver installer such as Zadig as administrator."),
    ("box_driverStepSelect", None, False,
     r"Choose Options, List All Devices, and select \"STM32 BOOTLOADER\" (USB ID 0483 DF11)."),
    ("box_driverStepWinUsb", None, False,
     r"Choose the WinUSB driver and click Install Driver (or Replace Driver)."),
    ("box_driverStepReconnect", None, False,
     r"Connect the USB cable again."),
    ("box_driverInstallButton", None, False,
     r"Install the driver"),
    ("box_driverNotInstalled", None, False,
     r"The USB driver was not installed: %1."),
    ("box_driverTryAgain", None, False,
     r"Click \"%1\" to try again."),
    ("box_driverInstalledRestart", None, False,
     r"The USB driver is installed, but Windows must be restarted before it is used."),
    ("box_driverRestartAdvice", None, False,
     r"Restart Windows, then start the program and connect the unit again."),
    ("box_driverInstalled", None, False,
     r"The USB driver is installed."),
    ("box_driverInstalledAdvice", None, False,
     r"The program finds the unit once Windows has bound the driver to it. If it does not within a few seconds, connect the USB cable again."),
    ("box_driverInstallFailed", None, False,
     r"The USB driver could not be installed (pnputil ended with %1)."),
    ("box_driverInstallerInstead", None, False,
     r"Install the WinUSB driver with a USB driver installer instead:"),
    ("box_handedOver", None, False,
     r"The Vantora Firmware Upgrade Tool is already running. Its window has been brought to the front; use it to upgrade the unit."),
    ("box_stillRunning", None, False,
     r"The Vantora Firmware Upgrade Tool is already running, or is still ending. Wait a moment, then start it again."),
    ("box_workDirFailed", None, False,
     r"Cannot create the working directory in %1 (%2). Set %3 to a writable directory with free space."),
    ("box_unpackFailed", None, False,
     r"Cannot unpack the flashing tool and the firmware into the working directory %1 (%2)."),
    ("box_lockFailed", None, False,
     r"%1"),
    ("box_fileOpenFailed", None, False,
     r"Couldn't open file: %1"),
    ("log_clear", None, False,
     r"clear"),
    ("log_save", None, False,
     r"save output"),
    ("log_hide", None, False,
     r"hide log"),
]


def json_string(source):
    """Quotes a string source; PARA marks become raw CR LF, everything else stays as written."""
    return '"' + source.replace(PARA, "\r\n") + '"'


def circle_object(circle, indent):
    pad = " " * indent
    inner = " " * (indent + 4)
    x, y = circle["center"]
    lines = [
        inner + '"name": ' + json_string(circle["name"]),
        inner + '"center": { "x": %d, "y": %d }' % (x, y),
        inner + '"pen_width": %d' % circle["pen_width"],
        inner + '"radius": %d' % circle["radius"],
        inner + '"color": ' + json_string(circle["color"]),
    ]
    return pad + "{\n" + ",\n".join(lines) + "\n" + pad + "}"


def label_object(label, indent):
    ident, position, create, text = label
    pad = " " * indent
    inner = " " * (indent + 4)
    lines = [inner + '"id": ' + json_string(ident)]
    if position is not None:
        lines.append(inner + '"position": { "x": %d, "y": %d }' % position)
    lines.append(inner + '"text": ' + json_string(text))
    if create is not None:
        lines.append(inner + '"create": ' + ("true" if create else "false"))
    return pad + "{\n" + ",\n".join(lines) + "\n" + pad + "}"


def settings_text():
    circles = ",\n".join(circle_object(c, 8) for c in CIRCLES)
    labels = ",\n".join(label_object(l, 8) for l in LABELS)
    return ("{\n"
            '    "circles": [\n' + circles + "\n    ],\n"
            '    "labels": [\n' + labels + "\n    ]\n"
            "}\n")


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        sys.stderr.write(__doc__)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    output = argv[1] if len(argv) == 2 else os.path.join(root, "resources", "settings_GUI.json")
    with open(output, "wb") as f:
        f.write(settings_text().encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
