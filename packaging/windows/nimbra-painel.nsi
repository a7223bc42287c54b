; nimbra-painel-setup.exe: installs nimbra-painel.exe, PAINEL.INI, the setup guide and the README
; into Program Files, sets up and starts the service through the program's own /INSTALL /SILENT,
; adds the operator window to the Start menu and an uninstaller to "Apps and features". /S
; installs and uninstalls silently; a failed installation then shows no dialog and ends with exit
; code 2.
;   makensis -DVERSION=1.0 -DEXE=nimbra-painel.exe -DINI=PAINEL.INI -DGUIDE=guide.md -DREADME=README.md
;            -DOUTFILE=setup.exe this.nsi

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

; Stops the service and removes it through the program's /UNINSTALL, where it is installed. The
; program's output goes to the details; with /SILENT it shows no dialog, even on an error.
!macro RemoveService un
Function ${un}RemoveService
  IfFileExists "$INSTDIR\nimbra-painel.exe" 0 done
  nsExec::ExecToLog '"$SYSDIR\net.exe" stop ${SERVICE}'
  Pop $0
  nsExec::ExecToLog '"$INSTDIR\nimbra-painel.exe" /UNINSTALL /SILENT'
  Pop $0
  DetailPrint "Service ${SERVICE} stopped and removed (exit code $0)"
  done:
FunctionEnd
!macroend
!insertmacro RemoveService ""
!insertmacro RemoveService "un."

; Ends a failed installation: the reason in the details and in a box (none with /S: every box has
; its silent answer), and exit code 2 for whoever ran the setup.
!macro Fail text
  DetailPrint "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel 2
  Abort "${text}"
!macroend

; Sets $0 to 1 when the files $0 and $1 hold the same bytes, to 0 otherwise.
Function un.SameBytes
  ClearErrors
  FileOpen $2 $0 r
  FileOpen $3 $1 r
  StrCpy $0 0
  IfErrors close
  loop:
    FileReadByte $2 $4
    IfErrors 0 +4
      ClearErrors
      FileReadByte $3 $5
      IfErrors same close
    FileReadByte $3 $5
    IfErrors close
    StrCmp $4 $5 loop close
  same:
    StrCpy $0 1
  close:
    FileClose $2
    FileClose $3
FunctionEnd

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

;
; A folder outside Program Files inherits what its parent gives, on C:\ Modify for every
; authenticated account: anyone could replace the program the service manager runs. Such a folder
; gets the rights of Program Files' own: kept from inheriting, full control for Administrators
; and SYSTEM, read and run for Users. SIDs, not names, so that any language of Windows reads them.
Function SetFolderRights
  StrLen $R2 "$PROGRAMFILES64\"
  StrCpy $R3 "$INSTDIR" $R2
  ${If} $R3 == "$PROGRAMFILES64\"
    Return
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX'
  Pop $0
  ${If} $0 != 0
    !insertmacro Fail "The rights of $INSTDIR could not be set (icacls exit code $0)."
  ${EndIf}
  DetailPrint "Rights of $INSTDIR: Administrators and SYSTEM full control, Users read and run"
FunctionEnd

Section "Install"
  ; A service of this name installed from another folder stays as it is: two copies would share
  ; one service. Nothing is touched before the reason is given.
  ReadRegStr $R0 HKLM "System\CurrentControlSet\Services\${SERVICE}" "ImagePath"
  ${If} $R0 != ""
  ${AndIf} $R0 != '"$INSTDIR\nimbra-painel.exe"'
  ${AndIf} $R0 != "$INSTDIR\nimbra-painel.exe"
    !insertmacro Fail "The service ${SERVICE} is already installed from $R0. Uninstall it there (its /UNINSTALL), then run this setup again."
  ${EndIf}
  ; Installed again over itself: the old service stops, so that its executable may be replaced.
  ${If} $R0 != ""
    nsExec::ExecToLog '"$SYSDIR\net.exe" stop ${SERVICE}'
    Pop $0
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; Before any file is written, so that every file takes the folder's rights.
  Call SetFolderRights
  File "/oname=nimbra-painel.exe" "${EXE}"
  ; The guide PAINEL.INI names, and the reference: replaced by each installation's own.
  File "/oname=guide.md" "${GUIDE}"
  File "/oname=README.md" "${README}"
  ; The operator's settings survive a new installation.
  SetOverwrite off
  File "/oname=PAINEL.INI" "${INI}"
  SetOverwrite on
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; ... and goes, through the new executable (the old one may be gone), so that /INSTALL finds
  ; its name free.
  ${If} $R0 != ""
    Call RemoveService
  ${EndIf}

  ; The program's errors come back through nsExec's pipe: with /SILENT it shows no dialog.
  nsExec::ExecToStack '"$INSTDIR\nimbra-painel.exe" /INSTALL /SILENT'
  Pop $0
  Pop $1
  ${If} $0 != 0
    !insertmacro Fail "The service ${SERVICE} could not be installed (exit code $0): $1"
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
  Delete "$INSTDIR\guide.md"
  Delete "$INSTDIR\README.md"
  ; The settings go only as the setup left them: edited, they stay for the next installation.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\PAINEL.INI" "${INI}"
  StrCpy $0 "$INSTDIR\PAINEL.INI"
  StrCpy $1 "$PLUGINSDIR\PAINEL.INI"
  Call un.SameBytes
  ${If} $0 == 1
    Delete "$INSTDIR\PAINEL.INI"
  ${ElseIf} ${FileExists} "$INSTDIR\PAINEL.INI"
    DetailPrint "$INSTDIR\PAINEL.INI holds edited settings: it stays"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; The pages the server serves itself: "Painel" and "Estação" in the Start menu open them in the
; default browser, as internet shortcuts to this machine's port. Only when PAINEL.INI has Paginas=1
; at installation: without it the server answers those addresses with 404. (Turned on later: run
; the setup again, which keeps the settings.)
Section "Pages"
  ReadINIStr $0 "$INSTDIR\PAINEL.INI" "NIMBRA" "Paginas"
  ${If} $0 != "1"
    DetailPrint "Paginas is not 1 in PAINEL.INI: no Start menu entries for the pages"
    Return
  ${EndIf}
  ReadINIStr $1 "$INSTDIR\PAINEL.INI" "NIMBRA" "Porta"
  ${If} $1 == ""
    StrCpy $1 "5414"
  ${EndIf}
  ${If} $1 == "0"
    DetailPrint "Porta=0 picks a port at each start: no Start menu entries for the pages"
    Return
  ${EndIf}
  ; A certificate means TLS on the port: the pages are then at https.
  ReadINIStr $2 "$INSTDIR\PAINEL.INI" "NIMBRA" "Certificado"
  StrCpy $3 "http"
  ${If} $2 != ""
    StrCpy $3 "https"
  ${EndIf}
  WriteINIStr "$SMPROGRAMS\${PRODUCT} - Painel.url" "InternetShortcut" "URL" "$3://localhost:$1/painel"
  WriteINIStr "$SMPROGRAMS\${PRODUCT} - Estação.url" "InternetShortcut" "URL" "$3://localhost:$1/estacao"
  DetailPrint "Start menu: the pages at $3://localhost:$1/painel and /estacao"
SectionEnd

Section "un.Pages"
  Delete "$SMPROGRAMS\${PRODUCT} - Painel.url"
  Delete "$SMPROGRAMS\${PRODUCT} - Estação.url"
SectionEnd
