; A running Velmora holds velmora.exe and WebView2Loader.dll in $INSTDIR:
; Windows refuses to overwrite or delete them until it ends. The installer
; and the uninstaller both make sure they are free before touching anything,
; and each gets its own copy of these functions (NSIS keeps the uninstaller's
; functions apart, under "un.").
;
; FreeProgramFiles: waits up to $RunningWait tenths of a second for the files
; to be free (the updater's own instance is ending by itself), then asks the
; programs that hold them to close through the Restart Manager (the request
; Windows makes at log-off; Velmora ends then as it does at log-off, stopping
; the backend it started) and waits five more seconds. An interactive run
; then asks the user to close it (Retry or Cancel); /P and /S never ask.
; Leaves in $0 the path of a file still in use, or "" when all are free.

!include LogicLib.nsh

Var RunningWait ; tenths of a second to wait before asking the program to close

!macro VELMORA_CHECK_IN_USE path
  ${If} $0 == ""
  ${AndIf} ${FileExists} "${path}"
    ClearErrors
    FileOpen $1 "${path}" a
    ${If} ${Errors}
      StrCpy $0 "${path}"
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
!macroend

!macro VELMORA_RUNNING_PROGRAM un
  ; $0: the first of the program's files that cannot be opened for writing.
  Function ${un}FindFileInUse
    Push $1
    StrCpy $0 ""
    !insertmacro VELMORA_CHECK_IN_USE "$INSTDIR\velmora.exe"
    !insertmacro VELMORA_CHECK_IN_USE "$INSTDIR\WebView2Loader.dll"
    Pop $1
  FunctionEnd

  ; Up to $RunningWait tenths of a second; $0 as FindFileInUse leaves it.
  Function ${un}WaitForFilesToBeFree
    Push $2
    StrCpy $2 0
    ${Do}
      Call ${un}FindFileInUse
      ${If} $0 == ""
      ${OrIf} $2 >= $RunningWait
        ${Break}
      ${EndIf}
      Sleep 100
      IntOp $2 $2 + 1
    ${Loop}
    Pop $2
  FunctionEnd

  ; Nothing happens where the Restart Manager is missing or refuses.
  Function ${un}AskProgramsToClose
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    System::Call 'rstrtmgr::RmStartSession(*i 0 r1, i 0, w .r2) i .r3'
    ${If} $3 = 0
      System::Call '*(&w${NSIS_MAX_STRLEN} "$INSTDIR\velmora.exe") p .r4'
      System::Call '*(&w${NSIS_MAX_STRLEN} "$INSTDIR\WebView2Loader.dll") p .r5'
      System::Call '*(p r4, p r5) p .r6'
      System::Call 'rstrtmgr::RmRegisterResources(i r1, i 2, p r6, i 0, p 0, i 0, p 0) i .r3'
      ${If} $3 = 0
        ; No force: the program is asked, as at log-off, and may finish.
        System::Call 'rstrtmgr::RmShutdown(i r1, i 0, p 0) i .r3'
      ${EndIf}
      DetailPrint "Asked the running ${PRODUCT} to close (Restart Manager: $3)."
      System::Free $6
      System::Free $5
      System::Free $4
      System::Call 'rstrtmgr::RmEndSession(i r1)'
    ${EndIf}
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
  FunctionEnd

  Function ${un}FreeProgramFiles
    Call ${un}WaitForFilesToBeFree
    ${If} $0 != ""
      Call ${un}AskProgramsToClose
      StrCpy $RunningWait 50
      Call ${un}WaitForFilesToBeFree
    ${EndIf}
    ${DoWhile} $0 != ""
      ${If} ${Silent}
      ${OrIf} $CommandPassive == 1
        ${Break}
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running and keeps $0 in use. Close ${PRODUCT}, then choose Retry." IDRETRY +2
      ${Break}
      StrCpy $RunningWait 20
      Call ${un}WaitForFilesToBeFree
    ${Loop}
  FunctionEnd
!macroend

!insertmacro VELMORA_RUNNING_PROGRAM ""
!insertmacro VELMORA_RUNNING_PROGRAM "un."
