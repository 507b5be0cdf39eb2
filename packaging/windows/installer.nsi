; Installs the Vantora Firmware Upgrade Tool into Program Files for all users: the
; program, optionally the USB driver for the unit's upgrade mode and a desktop
; shortcut, Start-menu entries (one that opens the log window too) and the
; uninstaller (uninstall.nsi, built first) registered under Settings, Apps.
;
; makensis -DVERSION=... -DOUTFILE=... -DICON=... [-DWIZARD_BITMAP=...] -DLICENSE=... -DFILES=install.nsh
;          -DUNINSTALLER=uninstall.exe [-DSIGN=sign-pe.sh] [-DDRIVER_DIR=... -DDRIVER_INF=...
;          -DDRIVER_CAT=...] [-DPAGE_TRACE] [-DCOMPRESSOR=zlib] installer.nsi
;
; SIGN signs the installer once written (the uninstaller is signed as it is built).
; DRIVER_* give the signed driver package; without them there is no driver component.
; PAGE_TRACE (tests only) appends the name of each page shown to
; $TEMP\vantora-setup-pages.txt.
;
; Silent (/S) for IT: installs the program, the driver (unless /NODRIVER) and no
; desktop shortcut unless /DESKTOP. A running copy of the program is asked to close
; (it finishes an upgrade it is writing first). Exit codes: 0 installed; 2 stopped
; because the program did not end within two minutes or the user declined (nothing
; changed); 3 installed, but the driver could not be installed; 3010 installed, and
; Windows must be restarted before the driver is in use.

; A 64-bit installer, like the program: it runs where the program can.
Target amd64-unicode
!ifdef COMPRESSOR
SetCompressor ${COMPRESSOR}
!else
SetCompressor /SOLID lzma
!endif
ManifestDPIAware true
ManifestSupportedOS all
ManifestLongPathAware true
BrandingText " "
!define MUI_ICON "${ICON}"
!define MUI_ABORTWARNING
!ifdef WIZARD_BITMAP
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!endif
!define MUI_COMPONENTSPAGE_NODESC
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!define PRODUCT "Vantora Firmware Upgrade Tool"
!define PROGRAM "vantora-upgrade.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VantoraFirmwareUpgradeTool"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
!include "${__FILEDIR__}\runningprogram.nsh"
; pnputil's "installed, restart Windows", which setup passes on as its own exit code.
!define RESTART_NEEDED 3010

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Vantora"
VIAddVersionKey "LegalCopyright" "Copyright 2026 Vantora"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"

!ifdef SIGN
!finalize '"${SIGN}" --required "%1"' = 0
!endif

!macro PAGE_SHOWN NAME
!ifdef PAGE_TRACE
    Push $0
    FileOpen $0 "$TEMP\vantora-setup-pages.txt" a
    FileSeek $0 0 END
    FileWrite $0 "${NAME}$\r$\n"
    FileClose $0
    Pop $0
!endif
!macroend
!macro PAGE_FUNCTION NAME
Function ${NAME}Shown
    !insertmacro PAGE_SHOWN ${NAME}
FunctionEnd
!macroend
!insertmacro PAGE_FUNCTION welcome
!insertmacro PAGE_FUNCTION licence
!insertmacro PAGE_FUNCTION folder
!insertmacro PAGE_FUNCTION components
!insertmacro PAGE_FUNCTION progress
!insertmacro PAGE_FUNCTION finish

!define MUI_WELCOMEPAGE_TEXT "This installs the ${PRODUCT} ${VERSION}, which upgrades the firmware of a Vantora flash generator over USB.$\r$\n$\r$\nIf the program is running, setup asks you before it closes it. Click Next to continue."
!define MUI_PAGE_CUSTOMFUNCTION_SHOW welcomeShown
!insertmacro MUI_PAGE_WELCOME
; The program's spelling, not the installer system's.
!define MUI_PAGE_HEADER_TEXT "Licence Agreement"
!define MUI_PAGE_HEADER_SUBTEXT "Please review the licence terms before installing the ${PRODUCT}."
!define MUI_LICENSEPAGE_TEXT_BOTTOM "If you accept the terms of the licence, click I Agree to continue. You must accept them to install the ${PRODUCT}."
!define MUI_PAGE_CUSTOMFUNCTION_SHOW licenceShown
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW folderShown
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_SHOW componentsShown
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_SHOW progressShown
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!define MUI_PAGE_CUSTOMFUNCTION_SHOW finishShown
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

Function StartProgram
    ; Through Explorer, so that the program runs as the user, not with setup's rights.
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${PROGRAM}"'
FunctionEnd

Section "-Close running copies"
    Call CloseRunningProgram
SectionEnd

Section "Program" SectionProgram
    SectionIn RO
    SetShellVarContext all
    !include "${FILES}"
    SetOutPath "$INSTDIR"
    File "/oname=uninstall.exe" "${UNINSTALLER}"

    CreateDirectory "${MENU_FOLDER}"
    CreateShortcut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
    CreateShortcut "${MENU_FOLDER}\${PRODUCT} (log window).lnk" "$INSTDIR\${PROGRAM}" "-l"
SectionEnd

!ifdef DRIVER_INF
Section "USB driver for the unit's upgrade mode" SectionDriver
    SetOutPath "$INSTDIR\driver"
    File "${DRIVER_DIR}\${DRIVER_INF}"
    File "${DRIVER_DIR}\${DRIVER_CAT}"
    SetOutPath "$INSTDIR"
    DetailPrint "Installing the USB driver for the unit's upgrade mode"
    nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\driver\${DRIVER_INF}" /install'
    Pop $0
    ; 3010: installed, Windows wants a restart; 259: added, no unit connected to bind.
    ${If} $0 == ${RESTART_NEEDED}
        DetailPrint "The USB driver is installed; Windows must be restarted before it is used"
        SetRebootFlag true
        ; Silent, the exit code is the report: IT's tools know 3010 as "restart".
        SetErrorLevel ${RESTART_NEEDED}
    ${ElseIf} $0 != 0
    ${AndIf} $0 != 259
        DetailPrint "pnputil ended with $0"
        ; Silent, the exit code is the report: 3, installed without the driver.
        SetErrorLevel 3
        MessageBox MB_OK|MB_ICONEXCLAMATION "The USB driver for the unit's upgrade mode could not be installed (pnputil ended with $0).$\r$\n$\r$\nThe program is installed, but without the driver it finds no unit. Run this setup again, or install the WinUSB driver with Zadig as the program's help describes." /SD IDOK
    ${EndIf}
SectionEnd
!endif

Section "Desktop shortcut" SectionDesktop
    SetShellVarContext all
    CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
SectionEnd

; Last, so that the size counts everything installed.
Section "-Registration"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vantora"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInit
    SetRegView 64
!ifdef DRIVER_INF
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/NODRIVER" $1
    ${IfNot} ${Errors}
        !insertmacro UnselectSection ${SectionDriver}
    ${EndIf}
!endif
    ${If} ${Silent}
        ${GetParameters} $0
        ClearErrors
        ${GetOptions} $0 "/DESKTOP" $1
        ${If} ${Errors}
            !insertmacro UnselectSection ${SectionDesktop}
        ${EndIf}
    ${EndIf}
FunctionEnd
