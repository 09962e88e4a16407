; The Windows installer: per machine, the program and both cores side by side
; in one folder (where the program looks for them), a Start-menu entry and an
; uninstaller. Built by CMake (target "installer") with:
;   makensis -DVERSION=… -DPROGRAM=… -DHELPER=… -DXRAY=… -DSINGBOX=… -DGEOIP=… -DGEOSITE=… -DOUTFILE=… nimbolane.nsi
; SINGBOX is sing-box 1.12.0 or later: the program writes its configuration in
; that release's format, and refuses a tunnel connect with an older core.
; Silent with /S; /restart (an update the program started) starts the
; installed program afterwards. Exit code 0 when everything was put in place,
; non-zero when the program or a core could not be ended or a file could not
; be replaced.
Unicode true
!include "FileFunc.nsh"
; Windows x64 only; a 32-bit installer would not start where there is no 32-bit side.
Target amd64-unicode
SetCompressor /SOLID lzma

!define PRODUCT "Nimbolane"
!define IDENTIFIER "com.nimbolane.client"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define INTERNET_SETTINGS "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
; The scheduled task that starts the program at log-on.
!define LOGON_TASK "Nimbolane"
; The WebView2 runtime's registration, machine-wide in the 32-bit registry view:
; its "pv" is the installed version (Microsoft's documented detection).
!define WEBVIEW2_CLIENT "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; The same registration of a per-user runtime (what an unelevated runtime
; install makes), under the user's own key: never used by the program, which
; runs as administrator, only named when it is all there is.
!define WEBVIEW2_USER_CLIENT "Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails nevershow
ShowUninstDetails nevershow
; A file that cannot be replaced is never skipped.
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Var FailText
; The installation ends with the reason ($FailText) and a non-zero exit code.
Function Fail
  SetErrorLevel 2
  DetailPrint "$FailText"
  IfSilent +2
    MessageBox MB_ICONSTOP|MB_OK "$FailText"
  Abort "$FailText"
FunctionEnd

; One file of the installation, or a loud end when it cannot be written
; (a process still holding it).
!macro PLACE NAME SOURCE
  ClearErrors
  File "/oname=${NAME}" "${SOURCE}"
  IfErrors 0 +3
    StrCpy $FailText "Could not replace $INSTDIR\${NAME}: close the program that uses it and run the installer again."
    Call Fail
!macroend

; The web view runtime the program needs: said here and, at every start
; without it, by the program itself.
Function CheckWebView2
  SetRegView 32
  ReadRegStr $1 HKLM "${WEBVIEW2_CLIENT}" "pv"
  SetRegView 64
  StrCmp $1 "" missing
  StrCmp $1 "0.0.0.0" missing
  Return
  missing:
    SetRegView 32
    ReadRegStr $1 HKCU "${WEBVIEW2_USER_CLIENT}" "pv"
    SetRegView 64
    StrCmp $1 "" none
    StrCmp $1 "0.0.0.0" none
    DetailPrint "The Microsoft Edge WebView2 Runtime is installed for this user only."
    MessageBox MB_ICONEXCLAMATION|MB_OK "${PRODUCT} needs the Microsoft Edge WebView2 Runtime installed for all users of this computer; it is installed for this user only, and ${PRODUCT}, which runs as administrator, does not use that one.$\r$\n$\r$\nRun the Evergreen runtime's installer as administrator, from https://developer.microsoft.com/microsoft-edge/webview2/, before starting ${PRODUCT}." /SD IDOK
    Return
  none:
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed."
    MessageBox MB_ICONEXCLAMATION|MB_OK "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall the Evergreen runtime from https://developer.microsoft.com/microsoft-edge/webview2/ before starting ${PRODUCT}." /SD IDOK
FunctionEnd

Section "Program"
  Call CheckWebView2
  InitPluginsDir
  File "/oname=$PLUGINSDIR\nimbolane-helper.exe" "${HELPER}"
  ; An update or a reinstall replaces the files of a running program and of
  ; its cores: all of them end first, and the system proxy, which pointed at
  ; a core, is switched off the way the program does it.
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" end-programs "$INSTDIR"'
  Pop $0
  StrCmp $0 "0" +3
    StrCpy $FailText "Could not end ${PRODUCT} or one of its cores running from $INSTDIR."
    Call Fail
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" proxy-off'
  Pop $0
  ; The program's private folder, made here by an administrator before any
  ; user can make one of that name in the machine's program data.
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" program-data "$APPDATA"'
  Pop $0
  StrCmp $0 "0" +3
    StrCpy $FailText "Could not make $APPDATA\${PRODUCT}, the folder only administrators may change, for ${PRODUCT}'s state."
    Call Fail
  SetOutPath "$INSTDIR"
  SetOverwrite on
  !insertmacro PLACE nimbolane.exe "${PROGRAM}"
  !insertmacro PLACE xray.exe "${XRAY}"
  !insertmacro PLACE sing-box.exe "${SINGBOX}"
  ; The cores' routing data, in the resource folder's binaries/ where the
  ; program copies it from before each start.
  SetOutPath "$INSTDIR\binaries"
  !insertmacro PLACE geoip.dat "${GEOIP}"
  !insertmacro PLACE geosite.dat "${GEOSITE}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\nimbolane.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\nimbolane.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The update the program started: the installed program comes back.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/restart" $R1
  IfErrors +2 0
    Exec '"$INSTDIR\nimbolane.exe"'
SectionEnd

Section "Uninstall"
  InitPluginsDir
  File "/oname=$PLUGINSDIR\nimbolane-helper.exe" "${HELPER}"
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" end-programs "$INSTDIR"'
  Pop $0

  ; Start at log-on: the scheduled task, and the Run value of earlier versions.
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${LOGON_TASK}" /F'
  Pop $0
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"

  ; The kill switch, decided from the firewall itself (whoever engaged it):
  ; its block lifted where one of its rules is there, then the rules removed.
  ; The uninstalling user's state file of it goes too.
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" lift-kill-switch'
  Pop $0
  SetShellVarContext current
  Delete "$APPDATA\${IDENTIFIER}\killswitch-state.json"
  SetShellVarContext all

  ; The program's own state, one folder per user below the machine's program
  ; data (the kill switch was lifted above from the firewall's own state).
  RMDir /r "$APPDATA\Nimbolane"

  ; The system proxy: our leftover undone the way the program does it (the
  ; user's own options back, the saved copy gone, WinINet told); a proxy of
  ; the user's own stays.
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" proxy-off'
  Pop $0

  ; The uninstalling user's own: the web view's profile (the page's stored
  ; account and servers) and the cores' logs. Links in them are removed as
  ; themselves, never followed: this runs elevated in the user's folders.
  SetShellVarContext current
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" remove-user-folder "$LOCALAPPDATA\${IDENTIFIER}"'
  Pop $0
  nsExec::ExecToLog '"$PLUGINSDIR\nimbolane-helper.exe" remove-user-folder "$TEMP\${PRODUCT}\logs"'
  Pop $0
  RMDir "$TEMP\${PRODUCT}"
  SetShellVarContext all

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\nimbolane.exe"
  Delete "$INSTDIR\xray.exe"
  Delete "$INSTDIR\sing-box.exe"
  Delete "$INSTDIR\binaries\geoip.dat"
  Delete "$INSTDIR\binaries\geosite.dat"
  RMDir "$INSTDIR\binaries"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
