; nimbra-painel-setup.exe: installs nimbra-painel.exe and PAINEL.INI into Program Files, sets up
; and starts the service through the program's own /INSTALL /SILENT, adds the operator window to
; the Start menu and an uninstaller to "Apps and features". /S installs and uninstalls silently.
;   makensis -DVERSION=1.0 -DEXE=nimbra-painel.exe -DINI=PAINEL.INI -DOUTFILE=setup.exe this.nsi

Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Nimbra Painel"
!define SERVICE "Nimbra_Painel_Service"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NimbraPainel"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "the nimbra-painel developers"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "PortugueseBR"

; Stops the service and removes it through the program's /UNINSTALL, where it is installed.
!macro RemoveService un
Function ${un}RemoveService
  IfFileExists "$INSTDIR\nimbra-painel.exe" 0 done
  nsExec::ExecToLog '"$SYSDIR\net.exe" stop ${SERVICE}'
  Pop $0
  ExecWait '"$INSTDIR\nimbra-painel.exe" /UNINSTALL /SILENT' $0
  DetailPrint "Service ${SERVICE} stopped and removed (exit code $0)"
  done:
FunctionEnd
!macroend
!insertmacro RemoveService ""
!insertmacro RemoveService "un."

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Install"
  ; Installed again over itself: the old service goes first, so that /INSTALL finds its name free.
  ReadRegStr $0 HKLM "System\CurrentControlSet\Services\${SERVICE}" "ImagePath"
  ${If} $0 != ""
    Call RemoveService
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=nimbra-painel.exe" "${EXE}"
  ; The operator's settings survive a new installation.
  SetOverwrite off
  File "/oname=PAINEL.INI" "${INI}"
  SetOverwrite on
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ExecWait '"$INSTDIR\nimbra-painel.exe" /INSTALL /SILENT' $0
  ${If} $0 != 0
    DetailPrint "The service could not be installed (exit code $0)"
    SetErrorLevel 2
    Abort "The service ${SERVICE} could not be installed."
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\net.exe" start ${SERVICE}'
  Pop $0
  DetailPrint "Service ${SERVICE} installed; started: exit code $0"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\nimbra-painel.exe" "GUI" \
      "$INSTDIR\nimbra-painel.exe" 0 SW_SHOWNORMAL "" "Servidor de Chamadas - Painel"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "nimbra-painel developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\nimbra-painel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Call un.RemoveService
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\nimbra-painel.exe"
  Delete "$INSTDIR\PAINEL.INI"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
