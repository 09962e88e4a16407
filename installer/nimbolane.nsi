; The Windows installer: per machine, the program and both cores side by side
; in one folder (where the program looks for them), a Start-menu entry and an
; uninstaller. Built by CMake (target "installer") with:
;   makensis -DVERSION=… -DPROGRAM=… -DXRAY=… -DSINGBOX=… -DGEOIP=… -DGEOSITE=… -DOUTFILE=… nimbolane.nsi
Unicode true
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

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails nevershow
ShowUninstDetails nevershow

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

Section "Program"
  ; An update replaces the files of a running program: end it first.
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM nimbolane.exe'
  Pop $0
  SetOutPath "$INSTDIR"
  File "/oname=nimbolane.exe" "${PROGRAM}"
  File "/oname=xray.exe" "${XRAY}"
  File "/oname=sing-box.exe" "${SINGBOX}"
  ; The cores' routing data, in the resource folder's binaries/ where the
  ; program copies it from before each start.
  SetOutPath "$INSTDIR\binaries"
  File "/oname=geoip.dat" "${GEOIP}"
  File "/oname=geosite.dat" "${GEOSITE}"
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
SectionEnd

Section "Uninstall"
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM nimbolane.exe'
  Pop $0
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM xray.exe'
  Pop $0
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM sing-box.exe'
  Pop $0

  ; Start at log-on: the scheduled task, and the Run value of earlier versions.
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${LOGON_TASK}" /F'
  Pop $0
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"

  ; The kill switch: its rules, and, when it was left engaged, the outbound
  ; block it set on the profiles (the state file says so; the policy it held
  ; before is Windows' default).
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=Nimbolane_KillSwitch_App'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=Nimbolane_KillSwitch_Xray'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=Nimbolane_KillSwitch_Singbox'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=Nimbolane_KillSwitch_Loopback'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=Nimbolane_KillSwitch_DHCP'
  Pop $0
  SetShellVarContext current
  IfFileExists "$APPDATA\${IDENTIFIER}\killswitch-state.json" 0 +4
    nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound'
    Pop $0
    Delete "$APPDATA\${IDENTIFIER}\killswitch-state.json"
  SetShellVarContext all

  ; The system proxy off, and WinINet told (settings changed, refresh).
  WriteRegDWORD HKCU "${INTERNET_SETTINGS}" "ProxyEnable" 0
  System::Call 'wininet::InternetSetOptionW(p 0, i 39, p 0, i 0) i .r0'
  System::Call 'wininet::InternetSetOptionW(p 0, i 37, p 0, i 0) i .r0'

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
