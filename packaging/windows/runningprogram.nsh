; Finding the running program and asking it to close, for setup and uninstall.
;
; The program holds the mutex below for as long as it runs and follows the event
; below (software/base/closerequest.*): setup opens the mutex to learn that the
; program runs, sets the event to ask it to close, and waits on the mutex until the
; program has ended. Nothing here goes by window titles: the program's own message
; boxes have the main window's title, and so has an Explorer window on a folder
; named like the program, and neither may be closed or taken for the program.
;
; Needs PRODUCT and PROGRAM defined, LogicLib.nsh included.

!define RUNNING_MUTEX "Local\VantoraFirmwareUpgradeTool.Running"
!define CLOSE_EVENT "Local\VantoraFirmwareUpgradeTool.Close"
; How long a running copy may take to end once asked: an upgrade being written
; (about half a minute) is finished first. The tests' setup waits less.
!ifndef CLOSE_WAIT_MS
!define CLOSE_WAIT_MS 120000
!endif
; SYNCHRONIZE, and SYNCHRONIZE | EVENT_MODIFY_STATE.
!define SYNCHRONIZE_ACCESS 0x00100000
!define EVENT_SET_ACCESS 0x00100002
!define WAIT_ABANDONED_RESULT 0x80

; Asks the running program (unless silent, the user first) to close, as a user's
; close does (a write under way is finished first), and waits until it has ended.
; Then checks that the installed program file can be written, which also catches a
; copy this session cannot see (another user's, or an old version of the program).
; Quits with exit code 2 when a copy does not end or the user declines.
Function CloseRunningProgram
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $2 0
    StrCpy $1 0
    ${Do}
        System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE_ACCESS}, i 0, w "${RUNNING_MUTEX}") p .r0'
        ${If} $0 P= 0
            ${Break}
        ${EndIf}
        ${IfNot} ${Silent}
        ${AndIf} $2 = 0
            ${If} ${Cmd} `MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "The ${PRODUCT} is running.$\r$\n$\r$\nClick OK to close it and go on: if it is writing firmware to a unit, it finishes that first. Click Cancel to stop here and close it yourself." IDCANCEL`
                System::Call 'kernel32::CloseHandle(p r0)'
                SetErrorLevel 2
                Quit
            ${EndIf}
        ${EndIf}
        ${If} $1 P= 0
            System::Call 'kernel32::OpenEventW(i ${EVENT_SET_ACCESS}, i 0, w "${CLOSE_EVENT}") p .r1'
        ${EndIf}
        StrCpy $2 1
        DetailPrint "Closing the running ${PRODUCT}"
        ${If} $1 P<> 0
            System::Call 'kernel32::SetEvent(p r1)'
        ${EndIf}
        ; Free once the program has ended (abandoned) or let it go at its very end.
        System::Call 'kernel32::WaitForSingleObject(p r0, i ${CLOSE_WAIT_MS}) i .r3'
        ${If} $3 = 0
        ${OrIf} $3 = ${WAIT_ABANDONED_RESULT}
            System::Call 'kernel32::ReleaseMutex(p r0)'
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
        ${If} $3 <> 0
        ${AndIf} $3 <> ${WAIT_ABANDONED_RESULT}
            ${If} $1 P<> 0
                System::Call 'kernel32::ResetEvent(p r1)'
                System::Call 'kernel32::CloseHandle(p r1)'
            ${EndIf}
            MessageBox MB_OK|MB_ICONSTOP "The ${PRODUCT} did not end within two minutes of being asked to close. Nothing was changed. Wait until it has finished writing to the unit, close it, and run this again." /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${Loop}
    ; Set until every copy that follows it has ended: a copy that had not yet seen it
    ; would otherwise go on running.
    ${If} $1 P<> 0
        System::Call 'kernel32::ResetEvent(p r1)'
        System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\${PROGRAM}"
        ; The file stays in use for a moment after the program has let its mutex go.
        StrCpy $3 0
        ${Do}
            ClearErrors
            FileOpen $0 "$INSTDIR\${PROGRAM}" a
            ${IfNot} ${Errors}
                FileClose $0
                ${Break}
            ${EndIf}
            IntOp $3 $3 + 1
            ${If} $3 > 20
            ${AndIfNot} ${Silent}
                ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "The ${PRODUCT} in $INSTDIR is still in use, perhaps by another user of this computer. Close it there, then click Retry." IDCANCEL`
                    SetErrorLevel 2
                    Quit
                ${EndIf}
            ${ElseIf} $3 > 240
                SetErrorLevel 2
                Quit
            ${Else}
                Sleep 500
            ${EndIf}
        ${Loop}
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd
