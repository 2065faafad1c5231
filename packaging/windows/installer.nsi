; The Windows installer: makensis -DVERSION=<v> -DAGENT_EXE=<path> -DAGENT_ENV=<path>
;   -DOUTFILE=<path> installer.nsi (scripts/build-installer.sh passes them).
; Installs the agent into Program Files, registers it as an automatically started service
; that is restarted when it fails, and leaves the settings, the queue and the logs alone on
; upgrade and, unless asked, on uninstall. /S installs or uninstalls silently.

!ifndef VERSION | AGENT_EXE | AGENT_ENV | OUTFILE
  !error "VERSION, AGENT_EXE, AGENT_ENV and OUTFILE must be defined"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!define PRODUCT "Quorvex Printing Service"
!define SERVICE "QuorvexPrintingService"
!define EXE "quorvex_printing_service.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SERVICE}"
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\${SERVICE}"
; The queue, the stub files and the logs live here, not in Program Files, which standard users
; cannot write to: the service and a console instance started by a cashier share this folder.
; $APPDATA is %ProgramData% once SetShellVarContext is "all".
!define DATA_DIR "$APPDATA\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Quorvex"
VIAddVersionKey "LegalCopyright" "Copyright 2026 Quorvex"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Spanish"
!include "setup_deploy.nsh"

; sc.exe, its exit status on the stack's top and its output below it.
!macro Sc ARGS
  nsExec::ExecToStack '"$SYSDIR\sc.exe" ${ARGS}'
!macroend

; icacls.exe; a failure is noted in the details and does not stop the installation.
!macro Icacls ARGS
  nsExec::ExecToStack '"$SYSDIR\icacls.exe" ${ARGS}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "icacls: $1"
  ${EndIf}
!macroend

; Stops the service if it exists and waits, at most 60 seconds, until it has stopped. The
; agent finishes the print in progress first (at most 15 seconds).
!macro StopServiceAndWait UN
Function ${UN}stopServiceAndWait
  Push $0
  Push $1
  Push $2
  !insertmacro Sc 'stop ${SERVICE}'
  Pop $0
  Pop $1
  StrCpy $2 0
  ${Do}
    !insertmacro Sc 'query ${SERVICE}'
    Pop $0
    Pop $1
    ; 1060: no such service.
    ${If} $0 != 0
      ${Break}
    ${EndIf}
    Push $1
    Push "STOPPED"
    Call ${UN}contains
    Pop $0
    ${If} $0 == 1
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 > 120
      DetailPrint "${SERVICE} did not stop within 60 seconds"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
  ; The process ends just after it reports stopped; give it a moment to let go of the .exe.
  Sleep 1000
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Pushes 1 when the text below the top of the stack contains the text on top, else 0.
Function ${UN}contains
  Exch $R0 ; needle
  Exch
  Exch $R1 ; haystack
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrLen $R2 $R0
  StrLen $R3 $R1
  StrCpy $R4 0
  ${Do}
    ${If} $R4 > $R3
      StrCpy $R0 0
      ${Break}
    ${EndIf}
    StrCpy $R5 $R1 $R2 $R4
    ${If} $R5 == $R0
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro StopServiceAndWait ""
!insertmacro StopServiceAndWait "un."

Function .onInit
  SetRegView 64
  SetShellVarContext all
  Call qvxSetupInit
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  Call un.qvxSetupInit
FunctionEnd

Section "!${PRODUCT}" SecMain
  SectionIn RO
  ; An upgrade: the running agent lets go of its .exe and saves its queue first.
  Call stopServiceAndWait

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${EXE}" "${AGENT_EXE}"
  CreateDirectory "${DATA_DIR}"
  ; A technician's settings survive every upgrade. A new file names the data folder by its
  ; absolute path: relative paths would point into Program Files.
  ${IfNot} ${FileExists} "$INSTDIR\agent.env"
    File "/oname=agent.env" "${AGENT_ENV}"
    FileOpen $2 "$INSTDIR\agent.env" a
    FileSeek $2 0 END
    FileWrite $2 "$\r$\n# Where this installation keeps its data (absolute paths, shared by the service and a$\r$\n"
    FileWrite $2 "# console instance). Remove the $\"#$\" in front of QVX_PRINTER_STUB_DIR for stub mode.$\r$\n"
    FileWrite $2 "QVX_QUEUE_FILE=${DATA_DIR}\print_queue.json$\r$\n"
    FileWrite $2 "QVX_LOG_FILE=${DATA_DIR}\agent.log$\r$\n"
    FileWrite $2 "#QVX_PRINTER_STUB_DIR=${DATA_DIR}\stub$\r$\n"
    FileClose $2
    Call qvxAppendSetupParameters
  ${Else}
    Call qvxSetupParametersKept
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The quotes inside binPath keep the blanks of "Program Files" from splitting the command.
  !insertmacro Sc 'query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 == 0
    ; An upgrade: the registration already names this folder (InstallDirRegKey); only a
    ; changed start type is put back. Failing that is no reason to stop the upgrade.
    !insertmacro Sc 'config ${SERVICE} binPath= "\"$INSTDIR\${EXE}\"" start= auto'
    Pop $0
    Pop $1
    ${If} $0 != 0
      DetailPrint "sc config: $1"
    ${EndIf}
  ${Else}
    !insertmacro Sc 'create ${SERVICE} binPath= "\"$INSTDIR\${EXE}\"" start= auto DisplayName= "${PRODUCT}" depend= Spooler obj= "NT SERVICE\${SERVICE}"'
    Pop $0
    Pop $1
    ${If} $0 != 0
      DetailPrint "sc create: $1"
      MessageBox MB_ICONSTOP "$(QvxNotRegistered)" /SD IDOK
      Abort
    ${EndIf}
  ${EndIf}
  !insertmacro Sc 'description ${SERVICE} "Local print agent for ESC/POS receipt printers (HTTP on 127.0.0.1:17891 by default)."'
  Pop $0
  Pop $1
  ; The service's own virtual account, not LocalSystem: what a fault in the agent could do is
  ; what that account may do. A new service has it from its creation; this brings an older
  ; installation's service in line. (Its start after the Spooler is set below.)
  !insertmacro Sc 'config ${SERVICE} obj= "NT SERVICE\${SERVICE}"'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "sc config obj: $1"
  ${EndIf}
  ; Restarted 5 s after a failure, then after 30 s, then after a minute; the count resets
  ; after a day. The flag makes the actions run also when the service reports itself stopped
  ; with an error, which is how the agent ends on a port it cannot bind or a queue it cannot
  ; read; without it they run only when the process dies.
  !insertmacro Sc 'failure ${SERVICE} reset= 86400 actions= restart/5000/restart/30000/restart/60000'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "sc failure: $1"
  ${EndIf}
  !insertmacro Sc 'failureflag ${SERVICE} 1'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "sc failureflag: $1"
  ${EndIf}
  ; At shutdown the service takes the preshutdown notice and finishes the print in progress,
  ; at most 15 seconds; the system's default allowance may be shorter, so it gets 20 (sc has
  ; no option for it).
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r2'
  ${If} $2 P<> 0
    System::Call 'advapi32::OpenServiceW(p r2, w "${SERVICE}", i 2) p.r3'
    ${If} $3 P<> 0
      ; It starts after the Spooler, so that tickets queued before a restart do not use up
      ; attempts while the Spooler comes up: the dependencies are exactly the Spooler, for a
      ; new service and an older installation's alike. The list is of NUL-ended names ended
      ; by another NUL; the structure's memory comes zeroed, so the room after "Spooler"
      ; holds both. Everything else stays (SERVICE_NO_CHANGE, NULL).
      System::Call '*(&w9 "Spooler") p.r4'
      System::Call 'advapi32::ChangeServiceConfigW(p r3, i 0xFFFFFFFF, i 0xFFFFFFFF, i 0xFFFFFFFF, p 0, p 0, p 0, p r4, p 0, p 0, p 0) i.r5 ?e'
      Pop $6
      ${If} $5 == 0
        DetailPrint "dependency on the Spooler: error $6"
      ${EndIf}
      System::Free $4
      System::Call '*(i 20000) p.r4'
      System::Call 'advapi32::ChangeServiceConfig2W(p r3, i 7, p r4) i.r5 ?e'
      Pop $6
      ${If} $5 == 0
        DetailPrint "preshutdown time-out: error $6"
      ${EndIf}
      System::Free $4
      System::Call 'advapi32::CloseServiceHandle(p r3)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r2)'
  ${EndIf}

  ; Access rights, once the account exists. The data folder: full control for SYSTEM and
  ; Administrators, change for the service, nothing for anyone else, inherited by what the
  ; service creates; a user who could write there could plant links that make the service
  ; overwrite other files, or read every ticket. agent.env holds the token: readable by the
  ; service, nobody else but SYSTEM and Administrators. The install folder gets the rights of
  ; Program Files wherever it is, so that nobody but Administrators can replace the .exe or
  ; drop a DLL beside it.
  !insertmacro Icacls '"${DATA_DIR}" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "NT SERVICE\${SERVICE}:(OI)(CI)M"'
  ; /grant:r replaces the grants of the accounts it names and keeps every other explicit one:
  ; the Users' Modify that earlier versions of this setup granted on the data folder has to go
  ; by name.
  !insertmacro Icacls '"${DATA_DIR}" /remove:g *S-1-5-32-545'
  !insertmacro Icacls '"$INSTDIR" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX *S-1-15-2-1:(OI)(CI)RX'
  !insertmacro Icacls '"$INSTDIR\agent.env" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F "NT SERVICE\${SERVICE}:R"'
  ; An agent.env kept from an older installation may still keep the queue and the log in the
  ; installation folder: then the service must write there.
  ${If} ${FileExists} "$INSTDIR\print_queue.json"
  ${OrIf} ${FileExists} "$INSTDIR\agent.log"
    !insertmacro Icacls '"$INSTDIR" /grant "NT SERVICE\${SERVICE}:(OI)(CI)M"'
  ${EndIf}

  ; The service's source in the Application log, so that its entries read as written; the
  ; virtual account could not register it on first use.
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll"
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quorvex"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Call qvxCreateShortcuts
  !insertmacro Sc 'start ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "sc start: $1"
    MessageBox MB_ICONEXCLAMATION "$(QvxNotStarted)" /SD IDOK
  ${EndIf}
SectionEnd

Section "un.${PRODUCT}" UnSecMain
  SectionIn RO
  Call un.stopServiceAndWait
  !insertmacro Sc 'delete ${SERVICE}'
  Pop $0
  Pop $1
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  !insertmacro QvxRemoveShortcuts
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
SectionEnd

; Unticked by default, and so skipped by a silent uninstall.
Section /o "un.$(QvxUnDataName)" UnSecData
  Delete "$INSTDIR\agent.env"
  Delete "$INSTDIR\print_queue.json"
  Delete "$INSTDIR\print_queue.json.tmp"
  Delete "$INSTDIR\print_queue.json.corrupt"
  Delete "$INSTDIR\print_queue.json.lock"
  Delete "$INSTDIR\agent.log"
  Delete "$INSTDIR\agent.log.1"
  Delete "${DATA_DIR}\print_queue.json"
  Delete "${DATA_DIR}\print_queue.json.tmp"
  Delete "${DATA_DIR}\print_queue.json.corrupt"
  Delete "${DATA_DIR}\print_queue.json.lock"
  Delete "${DATA_DIR}\agent.log"
  Delete "${DATA_DIR}\agent.log.1"
  RMDir /r "${DATA_DIR}\stub"
  RMDir "${DATA_DIR}"
SectionEnd

Section "-un.folder"
  ; Only when nothing is left in it: kept data keeps the folder.
  RMDir "$INSTDIR"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecMain} "$(QvxUnMainDesc)"
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecData} "$(QvxUnDataDesc)"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
