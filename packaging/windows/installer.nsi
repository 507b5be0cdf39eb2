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

!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW welcomeShown
!insertmacro MUI_PAGE_WELCOME
; The program's spelling, not the installer system's, in each language.
!define MUI_PAGE_HEADER_TEXT "$(LicenceHeader)"
!define MUI_PAGE_HEADER_SUBTEXT "$(LicenceSubtext)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "$(LicenceBottom)"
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

LangString LicenceHeader ${LANG_ENGLISH} "Licence Agreement"
LangString LicenceHeader ${LANG_GERMAN} "Lizenzabkommen"
LangString LicenceHeader ${LANG_FRENCH} "Contrat de licence"
LangString LicenceHeader ${LANG_SPANISH} "Acuerdo de licencia"
LangString LicenceHeader ${LANG_ITALIAN} "Contratto di licenza"
LangString LicenceHeader ${LANG_JAPANESE} "ライセンス契約"
LangString LicenceHeader ${LANG_SIMPCHINESE} "许可协议"

LangString LicenceSubtext ${LANG_ENGLISH} "Please review the licence terms before installing the ${PRODUCT}."
LangString LicenceSubtext ${LANG_GERMAN} "Bitte lesen Sie die Lizenzbedingungen, bevor Sie das ${PRODUCT} installieren."
LangString LicenceSubtext ${LANG_FRENCH} "Veuillez lire les termes de la licence avant d'installer ${PRODUCT}."
LangString LicenceSubtext ${LANG_SPANISH} "Lea los términos de la licencia antes de instalar ${PRODUCT}."
LangString LicenceSubtext ${LANG_ITALIAN} "Leggere i termini della licenza prima di installare ${PRODUCT}."
LangString LicenceSubtext ${LANG_JAPANESE} "${PRODUCT} をインストールする前に、ライセンス条項をお読みください。"
LangString LicenceSubtext ${LANG_SIMPCHINESE} "安装 ${PRODUCT} 之前，请阅读许可条款。"

LangString LicenceBottom ${LANG_ENGLISH} "If you accept the terms of the licence, click I Agree to continue. You must accept them to install the ${PRODUCT}."
LangString LicenceBottom ${LANG_GERMAN} "Wenn Sie die Lizenzbedingungen annehmen, klicken Sie auf Annehmen, um fortzufahren. Sie müssen sie annehmen, um das ${PRODUCT} zu installieren."
LangString LicenceBottom ${LANG_FRENCH} "Si vous acceptez les termes de la licence, cliquez sur J'accepte pour continuer. Vous devez les accepter pour installer ${PRODUCT}."
LangString LicenceBottom ${LANG_SPANISH} "Si acepta los términos de la licencia, haga clic en Acepto para continuar. Debe aceptarlos para instalar ${PRODUCT}."
LangString LicenceBottom ${LANG_ITALIAN} "Se si accettano i termini della licenza, fare clic su Accetto per continuare. È necessario accettarli per installare ${PRODUCT}."
LangString LicenceBottom ${LANG_JAPANESE} "ライセンス条項に同意する場合は [同意する] をクリックして続けてください。${PRODUCT} をインストールするには同意が必要です。"
LangString LicenceBottom ${LANG_SIMPCHINESE} "如果您接受许可条款，请单击“我接受”继续。必须接受这些条款才能安装 ${PRODUCT}。"

; The Start-menu entry that opens the log window too: "${PRODUCT} (...)".
LangString LogWindowEntry ${LANG_ENGLISH} "log window"
LangString LogWindowEntry ${LANG_GERMAN} "Protokollfenster"
LangString LogWindowEntry ${LANG_FRENCH} "fenêtre du journal"
LangString LogWindowEntry ${LANG_SPANISH} "ventana del registro"
LangString LogWindowEntry ${LANG_ITALIAN} "finestra del registro"
LangString LogWindowEntry ${LANG_JAPANESE} "ログウィンドウ"
LangString LogWindowEntry ${LANG_SIMPCHINESE} "日志窗口"

Function StartProgram
    ; Through Explorer, so that the program runs as the user, not with setup's rights.
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\${PROGRAM}"'
FunctionEnd

Section "-Close running copies"
    Call CloseRunningProgram
SectionEnd

Section "$(ProgramComponent)" SectionProgram
    SectionIn RO
    SetShellVarContext all
    !include "${FILES}"
    SetOutPath "$INSTDIR"
    File "/oname=uninstall.exe" "${UNINSTALLER}"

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
