; The Windows installer of Velmora, built by scripts/package-windows.sh, which
; defines:
;   VERSION  the program's version, three numbers ("1.0.0")
;   STAGE    a folder with velmora.exe (already marked as installed by this
;            installer), WebView2Loader.dll when the program loads it, and
;            licences\
;   ICON     the program's icon (.ico)
;   OUTFILE  the installer to write
; and, when the build is signed:
;   SIGN     scripts/sign-windows.sh, run on the uninstaller before it is
;            packed and on the installer once written
;
; By default it installs for the current user, into
; %LOCALAPPDATA%\Programs\Velmora with its uninstall entry under HKCU, so the
; program's own updates need no administrator. /ALLUSERS (administrators
; only) installs into Program Files with the entry under HKLM.
;
; Switches (the updater passes the first five):
;   /P         progress only: no questions, the window closes when done
;   /S         nothing shown at all
;   /UPDATE    replace the program where it is installed; shortcuts, the
;              backend's folder and the user's data stay as they are
;   /R         start the program when done
;   /ARGS ...  everything after it goes to the started program unchanged
;   /ALLUSERS  install for every user of the machine
;   /D=folder  NSIS's own: install there instead (the last switch, unquoted)

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Velmora"
!define PUBLISHER "velmora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The Evergreen WebView2 Runtime's client id, under which EdgeUpdate keeps its
; version ("pv").
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

!macro VELMORA_REQUIRE name
  !ifndef ${name}
    !error "scripts/package-windows.sh defines ${name}"
  !endif
!macroend
!insertmacro VELMORA_REQUIRE VERSION
!insertmacro VELMORA_REQUIRE STAGE
!insertmacro VELMORA_REQUIRE ICON
!insertmacro VELMORA_REQUIRE OUTFILE

!ifdef SIGN
  !uninstfinalize 'bash "${SIGN}" "%1"' = 0
  !finalize 'bash "${SIGN}" "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
; A file that cannot be written (a program that started after the in-use
; check below) must fail the installation: skipped, as a silent run would
; skip it by default, it would leave the old file under the new version.
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright 2026 ${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include "command_line.nsh"
!include "running_program.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFinishPage
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

Var DefaultFolder

Function .onInit
  Call ReadCommandLine
  StrCpy $DefaultFolder "$LOCALAPPDATA\Programs\${PRODUCT}"

  ; An update goes where the program is: for the user, else for all users.
  ${If} $CommandUpdate == 1
  ${AndIf} $CommandAllUsers != 1
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 == ""
      ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
      ${IfThen} $0 != "" ${|} StrCpy $CommandAllUsers 1 ${|}
    ${EndIf}
  ${EndIf}

  ${If} $CommandAllUsers == 1
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
      ${If} $CommandUpdate == 1
        Call UpdateForAllUsersAsAdministrator
        Quit
      ${EndIf}
      MessageBox MB_OK|MB_ICONSTOP "Installing ${PRODUCT} for all users needs administrator rights. Start the installer as an administrator, or without /ALLUSERS to install it for yourself." /SD IDOK
      SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
      Quit
    ${EndIf}
    SetShellVarContext all
    ${IfThen} $INSTDIR == $DefaultFolder ${|} StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}" ${|}
  ${EndIf}

  ; Installed before, and no /D= given: the same folder again.
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    ${If} $INSTDIR == $DefaultFolder
    ${OrIf} $INSTDIR == "$PROGRAMFILES64\${PRODUCT}"
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
FunctionEnd

; The updater runs as the user; an installation for all users is replaced by
; an administrator's copy of this installer (Windows asks for the rights),
; and the program is then started here, as the user, not as the administrator.
Function UpdateForAllUsersAsAdministrator
  StrCpy $1 "/UPDATE /ALLUSERS"
  ${IfThen} $CommandPassive == 1 ${|} StrCpy $1 "/P $1" ${|}
  ${IfThen} ${Silent} ${|} StrCpy $1 "/S $1" ${|}
  ClearErrors
  ExecShellWait "runas" "$EXEPATH" $1
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is installed for all users; only an administrator can update it." /SD IDOK
    SetErrorLevel 740
  ${EndIf}
  ${If} $CommandRestart == 1
    ReadRegStr $INSTDIR HKLM "${UNINSTALL_KEY}" "InstallLocation"
    Call StartProgram
  ${EndIf}
FunctionEnd

Function SkipFolderPage
  ${If} $CommandPassive == 1
  ${OrIf} $CommandUpdate == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipFinishPage
  ${If} $CommandPassive == 1
  ${OrIf} $CommandRestart == 1
    Abort
  ${EndIf}
FunctionEnd

; The program with the arguments that came after /ARGS, exactly as written.
Function StartProgram
  SetOutPath $INSTDIR
  ${If} $CommandArgs == ""
    Exec '"$INSTDIR\velmora.exe"'
  ${Else}
    Exec '"$INSTDIR\velmora.exe" $CommandArgs'
  ${EndIf}
FunctionEnd

; The updater ends the program right after starting this installer; its
; files cannot be replaced until it has gone, so it gets ten seconds first.
; Another instance still running is then asked to close; when a file stays in
; use the installation stops before anything is written, with exit code 32
; (ERROR_SHARING_VIOLATION), rather than leave the old program beside a new
; uninstall entry.
Function MakeWayForTheUpdate
  StrCpy $RunningWait 100
  Call FreeProgramFiles
  ${If} $0 != ""
    DetailPrint "$0 is in use: ${PRODUCT} is still running; nothing was changed."
    SetErrorLevel 32
    Abort "${PRODUCT} is still running. Close it and start the installer again."
  ${EndIf}
FunctionEnd

; The program shows the workstation in the Edge web view, whose runtime is
; installed separately. Without it the program cannot start; say so, except
; in a /P or /S run, which must never stop for a question (the program itself
; tells the user when it starts).
Function ReportMissingWebViewRuntime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found."
    Return
  ${EndIf}
  DetailPrint "The Microsoft Edge WebView2 Runtime was not found; ${PRODUCT} needs it to start."
  ${If} $CommandPassive != 1
    MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which was not found on this computer.$\r$\n$\r$\n${PRODUCT} has been installed and starts once the runtime is there. Windows 11 includes it; otherwise install the Evergreen runtime from ${WEBVIEW2_DOWNLOAD} or ask your IT department." /SD IDOK
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SectionProgram
  ${IfThen} $CommandPassive == 1 ${|} SetAutoClose true ${|}
  SetOutPath $INSTDIR
  Call MakeWayForTheUpdate
  File "${STAGE}\velmora.exe"
!if /FileExists "${STAGE}\WebView2Loader.dll"
  File "${STAGE}\WebView2Loader.dll"
!endif
  SetOutPath "$INSTDIR\licences"
  File /r "${STAGE}\licences\*"
  ; Where a deployment puts its backend (server.js and what it needs).
  CreateDirectory "$INSTDIR\standalone"
  SetOutPath $INSTDIR

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmora.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, the program's own files: a backend placed beside it is not ours.
  SectionGetSize ${SectionProgram} $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; An update leaves the shortcuts as the user arranged them.
  ${If} $CommandUpdate != 1
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\velmora.exe"
    CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\velmora.exe"
  ${EndIf}

  Call ReportMissingWebViewRuntime
  ; Last: the version shown is the one whose files are in place.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
SectionEnd

Function .onInstSuccess
  ${IfThen} $CommandRestart == 1 ${|} Call StartProgram ${|}
FunctionEnd

Function un.onInit
  ; The uninstaller lives in the folder it removes; that folder tells which
  ; installation this is.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    SetShellVarContext all
    ; Only an administrator can remove an installation for all users: this
    ; uninstaller again, with Windows asking for the rights.
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
      StrCpy $1 "_?=$INSTDIR"
      ${IfThen} ${Silent} ${|} StrCpy $1 "/S $1" ${|}
      ClearErrors
      ExecShellWait "runas" "$EXEPATH" $1
      ${If} ${Errors}
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is installed for all users; only an administrator can remove it." /SD IDOK
        SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
      ${EndIf}
      Quit
    ${EndIf}
  ${EndIf}

  ; A running program keeps its files: it is asked to close, and when it
  ; stays, nothing is removed.
  StrCpy $RunningWait 0
  Call un.FreeProgramFiles
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running. Close it and uninstall again." /SD IDOK
    SetErrorLevel 32 ; ERROR_SHARING_VIOLATION
    Quit
  ${EndIf}
FunctionEnd

; Removes the program, its shortcuts and its uninstall entry. The user's data
; (%LOCALAPPDATA%\com.velmora.workstation: logs, browsing data) stays, and so
; does a backend a deployment placed in standalone\.
Section "Uninstall"
  Delete "$INSTDIR\velmora.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\licences"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\standalone"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
