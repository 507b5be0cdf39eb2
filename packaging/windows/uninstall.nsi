; uninstall.exe, in the program's folder: removes what setup installed and ends with
; the result, also when silent, so that "uninstall.exe /S" and the registered
; commands tell the caller how it went.
;
; makensis -DVERSION=... -DOUTFILE=... -DICON=... -DUNFILES=uninstall.nsh
;          [-DSIGN=sign-pe.sh] [-DDRIVER_INF=... -DDRIVER_CAT=...] uninstall.nsi
;
; It is a program of its own rather than the uninstaller setup could write itself:
; that one copies itself into the temporary folder, starts the copy and ends at once
; with exit code 0, whatever the copy then does. This one does the same, but waits:
; started in the program's folder, it copies itself into its own temporary folder,
; runs the copy (/ORIGINAL=<its process id> /INNER=<folder>) and ends with the
; copy's exit code. The copy does the work; it can empty the program's folder
; because it does not run from there. Only uninstall.exe itself, in use by the
; waiting original (which keeps its own file open), and the then empty folder are
; left to a third copy (/CLEANUP=<process id>), which the copy starts as it ends and
; which removes them once the original has ended, a moment later; its own file in
; the temporary folder goes with the next restart, as that of the uninstaller setup
; could write would.
;
; Exit codes: 0 removed; 1 cancelled; 2 stopped because the program did not end or
; the user chose to close it themselves (nothing removed).

Target amd64-unicode
SetCompressor zlib
ManifestDPIAware true
ManifestSupportedOS all
ManifestLongPathAware true
BrandingText " "
RequestExecutionLevel admin

!define PRODUCT "Vantora Firmware Upgrade Tool"
!define PROGRAM "vantora-upgrade.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VantoraFirmwareUpgradeTool"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
; The device interface GUID of the driver package (packaging/windows/driver): how
; the package Windows published (oemN.inf) is recognised.
!define DRIVER_MARKER "{3F6FE662-79A1-4A29-BF7B-5BAD76EE807C}"

!define MUI_ICON "${ICON}"
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"
!include "${__FILEDIR__}\runningprogram.nsh"

Name "${PRODUCT}"
Caption "${PRODUCT} Uninstall"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Vantora"
VIAddVersionKey "LegalCopyright" "Copyright 2026 Vantora"
VIAddVersionKey "FileDescription" "${PRODUCT} Uninstall"

!ifdef SIGN
!finalize '"${SIGN}" --required "%1"' = 0
!endif

Var Inner
Var Original

Page custom ConfirmPage
!define MUI_PAGE_HEADER_TEXT "Uninstalling"
!define MUI_PAGE_HEADER_SUBTEXT "Please wait while the ${PRODUCT} is being removed."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Uninstall Complete"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "The ${PRODUCT} was removed from this computer."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Uninstall Stopped"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "The ${PRODUCT} was not removed."
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function ConfirmPage
    !insertmacro MUI_HEADER_TEXT "Uninstall the ${PRODUCT}" "Remove the ${PRODUCT} from this computer."
    nsDialogs::Create 1018
    Pop $0
!ifdef DRIVER_INF
    !define REMOVED_TOO "its Start-menu entries, its desktop shortcut and the USB driver setup installed"
!else
    !define REMOVED_TOO "its Start-menu entries and its desktop shortcut"
!endif
    ${NSD_CreateLabel} 0 0 100% 36u "The ${PRODUCT} is removed from the folder below, with ${REMOVED_TOO}. If the program is running, you are asked before it is closed.$\r$\n$\r$\nClick Uninstall to start."
    Pop $0
    ${NSD_CreateText} 0 44u 100% 12u "$INSTDIR"
    Pop $0
    SendMessage $0 ${EM_SETREADONLY} 1 0
    GetDlgItem $0 $HWNDPARENT 1
    SendMessage $0 ${WM_SETTEXT} 0 "STR:&Uninstall"
    nsDialogs::Show
FunctionEnd

!ifdef DRIVER_INF
; Removes the driver packages of ours that Windows published (oemN.inf in
; $WINDIR\INF, recognised by the device interface GUID), with the device's binding.
Function RemoveDriver
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    FindFirst $0 $1 "$WINDIR\INF\oem*.inf"
    ${DoWhile} $1 != ""
        StrCpy $4 0
        ClearErrors
        FileOpen $2 "$WINDIR\INF\$1" r
        ${IfNot} ${Errors}
            ${Do}
                ClearErrors
                FileRead $2 $3
                ${If} ${Errors}
                    ${Break}
                ${EndIf}
                Push $3
                Call HasDriverMarker
                Pop $4
                ${If} $4 = 1
                    ${Break}
                ${EndIf}
            ${Loop}
            FileClose $2
        ${EndIf}
        ${If} $4 = 1
            DetailPrint "Removing the USB driver for the unit's upgrade mode ($1)"
            nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /delete-driver $1 /uninstall'
            Pop $3
            ${If} $3 != 0
                MessageBox MB_OK|MB_ICONEXCLAMATION "The USB driver for the unit's upgrade mode ($1) could not be removed (pnputil ended with $3). The program is removed all the same; the driver can be removed under Device Manager." /SD IDOK
            ${EndIf}
        ${EndIf}
        FindNext $0 $1
    ${Loop}
    FindClose $0
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; Pushes 1 when the line on the stack holds DRIVER_MARKER, else 0.
Function HasDriverMarker
    Exch $0
    Push $1
    Push $2
    Push $3
    Push $R9
    StrLen $2 "${DRIVER_MARKER}"
    StrLen $3 $0
    IntOp $3 $3 - $2
    StrCpy $1 0
    ${Do}
        ${If} $1 > $3
            StrCpy $0 0
            ${Break}
        ${EndIf}
        StrCpy $R9 $0 $2 $1
        ${If} $R9 == "${DRIVER_MARKER}"
            StrCpy $0 1
            ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
    ${Loop}
    Pop $R9
    Pop $3
    Pop $2
    Pop $1
    Exch $0
FunctionEnd
!endif

Function .onInit
    SetRegView 64
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/INNER=" $Inner
    ${IfNot} ${Errors}
    ${AndIf} $Inner != ""
        StrCpy $INSTDIR $Inner
        ClearErrors
        ${GetOptions} $0 "/CLEANUP=" $1
        ${IfNot} ${Errors}
            Call RemoveWhatTheOriginalHeld
            Quit
        ${EndIf}
        ${GetOptions} $0 "/ORIGINAL=" $Original
        Return
    ${EndIf}
    ; The original: the copy does the work, this one waits for its result.
    InitPluginsDir
    ClearErrors
    CopyFiles /SILENT "$EXEPATH" "$PLUGINSDIR\uninstall.exe"
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "The uninstall could not start: $PLUGINSDIR cannot be written. Nothing was changed." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
    StrCpy $1 ""
    ${If} ${Silent}
        StrCpy $1 "/S "
    ${EndIf}
    System::Call 'kernel32::GetCurrentProcessId() i .r3'
    ; /INNER= last, unquoted: the folder's blanks are part of its value.
    ClearErrors
    ExecWait '"$PLUGINSDIR\uninstall.exe" $1/ORIGINAL=$3 /INNER=$EXEDIR' $2
    ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "The uninstall could not start. Nothing was changed." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
    SetErrorLevel $2
    Quit
FunctionEnd

; The third copy: once the original (process id $1) has ended, its file and the
; program's folder, if nothing else is left in it.
Function RemoveWhatTheOriginalHeld
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE_ACCESS}, i 0, i r1) p .r2'
    ${If} $2 P<> 0
        System::Call 'kernel32::WaitForSingleObject(p r2, i 60000) i'
        System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
    Delete /REBOOTOK "$INSTDIR\uninstall.exe"
    RMDir /REBOOTOK "$INSTDIR"
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
FunctionEnd

Section "-Remove"
    SetShellVarContext all
    Call CloseRunningProgram
!ifdef DRIVER_INF
    Call RemoveDriver
    Delete "$INSTDIR\driver\${DRIVER_INF}"
    Delete "$INSTDIR\driver\${DRIVER_CAT}"
    RMDir "$INSTDIR\driver"
!endif
    Delete "$DESKTOP\${PRODUCT}.lnk"
    Delete "${MENU_FOLDER}\${PRODUCT}.lnk"
    ; Named in the language setup had when it made it, which may not be this one.
    Delete "${MENU_FOLDER}\${PRODUCT} (*).lnk"
    RMDir "${MENU_FOLDER}"
    !include "${UNFILES}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; uninstall.exe is the waiting original's: removed, with the folder, once it ends.
    ${If} $Original != ""
        InitPluginsDir
        CopyFiles /SILENT "$EXEPATH" "$PLUGINSDIR\cleanup.exe"
        Exec '"$PLUGINSDIR\cleanup.exe" /S /CLEANUP=$Original /INNER=$INSTDIR'
    ${Else}
        Delete /REBOOTOK "$INSTDIR\uninstall.exe"
        RMDir /REBOOTOK "$INSTDIR"
    ${EndIf}
SectionEnd
