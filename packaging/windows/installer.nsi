; Installs the Vantora Firmware Upgrade Tool into Program Files for all users: the
; program, optionally the USB driver for the unit's upgrade mode and a desktop
; shortcut, Start-menu entries (one that opens the log window too) and an
; uninstaller registered under Settings, Apps.
;
; makensis -DVERSION=... -DOUTFILE=... -DICON=... [-DWIZARD_BITMAP=...] -DLICENSE=... -DFILES=install.nsh
;          -DUNFILES=uninstall.nsh [-DSIGN=sign-pe.sh] [-DDRIVER_DIR=... -DDRIVER_INF=...
;          -DDRIVER_CAT=...] [-DPAGE_TRACE] [-DCOMPRESSOR=zlib] installer.nsi
;
; SIGN signs the uninstaller before it is packed and the installer once written.
; DRIVER_* give the signed driver package; without them there is no driver component.
; PAGE_TRACE (tests only) appends the name of each page shown to
; $TEMP\vantora-setup-pages.txt.
;
; Silent (/S) for IT: installs the program, the driver (unless /NODRIVER) and no
; desktop shortcut unless /DESKTOP; uninstall.exe /S removes everything. A running copy
; of the program is asked to close (it finishes an upgrade it is writing first);
; if it has not ended after two minutes, setup stops with exit code 2. Exit code 3:
; installed, but the driver could not be installed.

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
!define MUI_UNICON "${ICON}"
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
; The device interface GUID of the driver package (packaging/windows/driver): how
; uninstall finds the package Windows published (oemN.inf).
!define DRIVER_MARKER "{3F6FE662-79A1-4A29-BF7B-5BAD76EE807C}"
; How long a running copy may take to end once asked: an upgrade being written
; (about half a minute) is finished first.
!define CLOSE_WAIT_MS 120000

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
VIAddVersionKey "LegalCopyright" "Vantora"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"

!ifdef SIGN
!uninstfinalize '"${SIGN}" --required "%1"' = 0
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

!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW welcomeShown
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_SHOW licenceShown
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW folderShown
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_SHOW componentsShown
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_SHOW progressShown
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(StartNowText)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!define MUI_PAGE_CUSTOMFUNCTION_SHOW finishShown
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; English first: the language of a user whose display language setup does not
; speak. For the others NSIS picks the user's display language by itself.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "Italian"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "SimpChinese"

; Setup's own texts in the program's languages, with the program's words for the
; flash generator, the unit's upgrade mode and the USB driver.
LangString WelcomeText ${LANG_ENGLISH} "This installs the ${PRODUCT} ${VERSION}, which upgrades the firmware of a Vantora flash generator over USB.$\r$\n$\r$\nIf the program is running, setup asks you before it closes it. Click Next to continue."
LangString WelcomeText ${LANG_GERMAN} "Hiermit wird das ${PRODUCT} ${VERSION} installiert, das die Firmware eines Vantora-Blitzgenerators über USB aktualisiert.$\r$\n$\r$\nLäuft das Programm, fragt das Setup Sie, bevor es das Programm schließt. Klicken Sie auf Weiter, um fortzufahren."
LangString WelcomeText ${LANG_FRENCH} "Ceci installe ${PRODUCT} ${VERSION}, qui met à jour le firmware d'un générateur de flash Vantora par USB.$\r$\n$\r$\nSi le programme est ouvert, l'installation vous demande votre accord avant de le fermer. Cliquez sur Suivant pour continuer."
LangString WelcomeText ${LANG_SPANISH} "Se instalará ${PRODUCT} ${VERSION}, que actualiza el firmware de un generador de flash Vantora por USB.$\r$\n$\r$\nSi el programa está abierto, la instalación le preguntará antes de cerrarlo. Haga clic en Siguiente para continuar."
LangString WelcomeText ${LANG_ITALIAN} "Verrà installato ${PRODUCT} ${VERSION}, che aggiorna il firmware di un generatore flash Vantora tramite USB.$\r$\n$\r$\nSe il programma è aperto, l'installazione chiede conferma prima di chiuderlo. Fare clic su Avanti per continuare."
LangString WelcomeText ${LANG_JAPANESE} "${PRODUCT} ${VERSION} をインストールします。USB で Vantora ストロボジェネレーターのファームウェアをアップデートするプログラムです。$\r$\n$\r$\nプログラムが起動している場合は、閉じる前に確認します。続けるには [次へ] をクリックしてください。"
LangString WelcomeText ${LANG_SIMPCHINESE} "将安装 ${PRODUCT} ${VERSION}，它通过 USB 升级 Vantora 闪光灯电源箱的固件。$\r$\n$\r$\n如果程序正在运行，安装程序会在关闭它之前询问您。单击“下一步”继续。"

LangString StartNowText ${LANG_ENGLISH} "Start now"
LangString StartNowText ${LANG_GERMAN} "Jetzt starten"
LangString StartNowText ${LANG_FRENCH} "Lancer maintenant"
LangString StartNowText ${LANG_SPANISH} "Iniciar ahora"
LangString StartNowText ${LANG_ITALIAN} "Avvia ora"
LangString StartNowText ${LANG_JAPANESE} "今すぐ起動"
LangString StartNowText ${LANG_SIMPCHINESE} "立即启动"

LangString ProgramComponent ${LANG_ENGLISH} "Program"
LangString ProgramComponent ${LANG_GERMAN} "Programm"
LangString ProgramComponent ${LANG_FRENCH} "Programme"
LangString ProgramComponent ${LANG_SPANISH} "Programa"
LangString ProgramComponent ${LANG_ITALIAN} "Programma"
LangString ProgramComponent ${LANG_JAPANESE} "プログラム"
LangString ProgramComponent ${LANG_SIMPCHINESE} "程序"

LangString DriverComponent ${LANG_ENGLISH} "USB driver for the unit's upgrade mode"
LangString DriverComponent ${LANG_GERMAN} "USB-Treiber für den Update-Modus des Geräts"
LangString DriverComponent ${LANG_FRENCH} "Pilote USB pour le mode de mise à jour de l'appareil"
LangString DriverComponent ${LANG_SPANISH} "Controlador USB para el modo de actualización de la unidad"
LangString DriverComponent ${LANG_ITALIAN} "Driver USB per la modalità di aggiornamento dell'unità"
LangString DriverComponent ${LANG_JAPANESE} "本体のアップデートモード用 USB ドライバー"
LangString DriverComponent ${LANG_SIMPCHINESE} "设备升级模式的 USB 驱动程序"

LangString DesktopComponent ${LANG_ENGLISH} "Desktop shortcut"
LangString DesktopComponent ${LANG_GERMAN} "Verknüpfung auf dem Desktop"
LangString DesktopComponent ${LANG_FRENCH} "Raccourci sur le bureau"
LangString DesktopComponent ${LANG_SPANISH} "Acceso directo en el escritorio"
LangString DesktopComponent ${LANG_ITALIAN} "Collegamento sul desktop"
LangString DesktopComponent ${LANG_JAPANESE} "デスクトップのショートカット"
LangString DesktopComponent ${LANG_SIMPCHINESE} "桌面快捷方式"

; The Start-menu entry that opens the log window too: "${PRODUCT} (...)".
LangString LogWindowEntry ${LANG_ENGLISH} "log window"
LangString LogWindowEntry ${LANG_GERMAN} "Protokollfenster"
LangString LogWindowEntry ${LANG_FRENCH} "fenêtre du journal"
LangString LogWindowEntry ${LANG_SPANISH} "ventana del registro"
LangString LogWindowEntry ${LANG_ITALIAN} "finestra del registro"
LangString LogWindowEntry ${LANG_JAPANESE} "ログウィンドウ"
LangString LogWindowEntry ${LANG_SIMPCHINESE} "日志窗口"

; Finds running copies of the program by their main window, asks (unless silent)
; to close them, closes each as a user would (the program finishes a write first)
; and waits for its process to end. Then checks that the installed program file
; can be written, which also catches a copy without a window here (another user's).
; Quits with exit code 2 when a copy does not end or the user declines.
!macro CLOSE_RUNNING_COPIES UN
Function ${UN}CloseRunningCopies
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    StrCpy $4 0
    ${Do}
        FindWindow $0 "" "${PRODUCT}"
        ${If} $0 = 0
            ${Break}
        ${EndIf}
        ${IfNot} ${Silent}
        ${AndIf} $4 = 0
            MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "The ${PRODUCT} is running.$\r$\n$\r$\nClick OK to close it and go on: if it is writing firmware to a unit, it finishes that first. Click Cancel to stop here and close it yourself." IDOK +3
            SetErrorLevel 2
            Quit
        ${EndIf}
        StrCpy $4 1
        DetailPrint "Closing the running ${PRODUCT}"
        System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
        ; SYNCHRONIZE: enough to wait for the process to end.
        System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
        System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0) i'
        StrCpy $3 258
        ${If} $2 P<> 0
            System::Call 'kernel32::WaitForSingleObject(p r2, i ${CLOSE_WAIT_MS}) i .r3'
            System::Call 'kernel32::CloseHandle(p r2)'
        ${EndIf}
        ${If} $3 <> 0
            MessageBox MB_OK|MB_ICONSTOP "The ${PRODUCT} did not end within two minutes of being asked to close. Nothing was changed. Wait until it has finished writing to the unit, close it, and run this again." /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${Loop}
    ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
        StrCpy $3 0
        ${Do}
            ClearErrors
            FileOpen $0 "$INSTDIR\${PROGRAM}" a
            ${IfNot} ${Errors}
                FileClose $0
                ${Break}
            ${EndIf}
            ${If} ${Silent}
                IntOp $3 $3 + 1
                ${If} $3 > 120
                    SetErrorLevel 2
                    Quit
                ${EndIf}
                Sleep 1000
            ${Else}
                MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "The ${PRODUCT} in $INSTDIR is still in use, perhaps by another user of this computer. Close it there, then click Retry." IDRETRY +3
                SetErrorLevel 2
                Quit
            ${EndIf}
        ${Loop}
    ${EndIf}
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_COPIES ""
!insertmacro CLOSE_RUNNING_COPIES "un."

!ifdef DRIVER_INF
; Removes the driver packages of ours that Windows published (oemN.inf in
; $WINDIR\INF, recognised by the device interface GUID), with the device's binding.
Function un.RemoveDriver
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
                Call un.HasDriverMarker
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
Function un.HasDriverMarker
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

Function StartProgram
    ; Through Explorer, so that the program runs as the user, not with setup's rights.
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${PROGRAM}"'
FunctionEnd

Section "-Close running copies"
    Call CloseRunningCopies
SectionEnd

Section "$(ProgramComponent)" SectionProgram
    SectionIn RO
    SetShellVarContext all
    !include "${FILES}"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateDirectory "${MENU_FOLDER}"
    CreateShortcut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}"
    CreateShortcut "${MENU_FOLDER}\${PRODUCT} ($(LogWindowEntry)).lnk" "$INSTDIR\${PROGRAM}" "-l"
SectionEnd

!ifdef DRIVER_INF
Section "$(DriverComponent)" SectionDriver
    SetOutPath "$INSTDIR\driver"
    File "${DRIVER_DIR}\${DRIVER_INF}"
    File "${DRIVER_DIR}\${DRIVER_CAT}"
    SetOutPath "$INSTDIR"
    DetailPrint "Installing the USB driver for the unit's upgrade mode"
    nsExec::ExecToLog '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\driver\${DRIVER_INF}" /install'
    Pop $0
    ; 3010: installed, Windows wants a restart; 259: added, no unit connected to bind.
    ${If} $0 == 3010
        SetRebootFlag true
    ${ElseIf} $0 != 0
    ${AndIf} $0 != 259
        DetailPrint "pnputil ended with $0"
        ; Silent, the exit code is the report: 3, installed without the driver.
        SetErrorLevel 3
        MessageBox MB_OK|MB_ICONEXCLAMATION "The USB driver for the unit's upgrade mode could not be installed (pnputil ended with $0).$\r$\n$\r$\nThe program is installed, but without the driver it finds no unit. Run this setup again, or install the WinUSB driver with Zadig as the program's help describes." /SD IDOK
    ${EndIf}
SectionEnd
!endif

Section "$(DesktopComponent)" SectionDesktop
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

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    Call un.CloseRunningCopies
!ifdef DRIVER_INF
    Call un.RemoveDriver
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
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
