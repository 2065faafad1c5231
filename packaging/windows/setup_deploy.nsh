; What a technician deploying many tills needs from the setup: the setup's language taken from
; the system's, the settings of a new agent.env given on the command line, Start-menu entries
; that lead to the status page, the log and the settings, and the log's real place in its
; messages. Included by installer.nsi after the MUI_LANGUAGE lines.
;
;   setup.exe /S /PORT=17999 /TOKEN=s3cret /ORIGINS=pos.example.com,localhost /STUB=1
;
; /PORT=, /TOKEN=, /ORIGINS= and /STUB= (1: the data folder's "stub" folder, or a folder path)
; are written into agent.env only when the setup creates it; a kept agent.env is never changed.
; A value may be quoted ("/STUB=D:\Tickets caja" or /STUB="D:\Tickets caja").

!include "FileFunc.nsh"

Var qvxPort
Var qvxToken
Var qvxOrigins
Var qvxStub
Var qvxLogFile
Var qvxBadName
Var qvxBadValue
Var qvxBadRule

!include "setup_strings.nsh"

!define QVX_TEXT_CHARS "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:,+/=@~"
!define QVX_PATH_CHARS "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:\/() "
!define QVX_LINKS "$SMPROGRAMS\${PRODUCT}"

; Spanish for every Spanish-speaking system (es-ES, es-MX, es-AR...), English for the rest:
; NSIS's own choice would fall back to English for the variants its language file does not name.
!macro QvxPickLanguage
  Push $0
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0x3FF
  ${If} $0 = 0x0A
    StrCpy $LANGUAGE ${LANG_SPANISH}
  ${Else}
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${EndIf}
  Pop $0
!macroend

; Trims blanks, tabs and line ends at both ends of the text on top of the stack.
!macro QvxTrimFunction UN
Function ${UN}qvxTrim
  Exch $R0
  Push $R1
  ${Do}
    StrCpy $R1 $R0 1
    ${If} $R1 == " "
    ${OrIf} $R1 == "$\t"
      StrCpy $R0 $R0 "" 1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  ${Do}
    StrCpy $R1 $R0 1 -1
    ${If} $R1 == " "
    ${OrIf} $R1 == "$\t"
    ${OrIf} $R1 == "$\r"
    ${OrIf} $R1 == "$\n"
      StrCpy $R0 $R0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro QvxTrimFunction ""

; The value of the option named on top of the stack ("/PORT="), letter case ignored, from the
; setup's command line; "" when it is not there.
Function qvxOption
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  ${GetParameters} $R1
  StrCpy $R1 " $R1"
  StrLen $R4 $R0
  StrCpy $R2 0
  StrCpy $R6 ""
  ${Do}
    StrCpy $R3 $R1 1 $R2
    ${If} $R3 == ""
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
    ${If} $R3 == " "
    ${OrIf} $R3 == '"'
      StrCpy $R5 $R1 $R4 $R2
      ${If} $R5 == $R0
        ; The value ends at a blank, or at the closing quote when it or the option is quoted.
        StrCpy $R5 " "
        ${If} $R3 == '"'
          StrCpy $R5 '"'
        ${EndIf}
        IntOp $R2 $R2 + $R4
        StrCpy $R3 $R1 1 $R2
        ${If} $R3 == '"'
        ${AndIf} $R5 == " "
          StrCpy $R5 '"'
          IntOp $R2 $R2 + 1
        ${EndIf}
        ${Do}
          StrCpy $R3 $R1 1 $R2
          ${If} $R3 == ""
          ${OrIf} $R3 == $R5
            ${Break}
          ${EndIf}
          StrCpy $R6 "$R6$R3"
          IntOp $R2 $R2 + 1
        ${Loop}
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  StrCpy $R0 $R6
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Pushes 1 when every character of the text (below the top) is one of the allowed (on top).
Function qvxOnlyChars
  Exch $R0
  Exch
  Exch $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R2 0
  ${Do}
    StrCpy $R3 $R1 1 $R2
    ${If} $R3 == ""
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    StrCpy $R4 0
    ${Do}
      StrCpy $R5 $R0 1 $R4
      ${If} $R5 == ""
      ${OrIf} $R5 S== $R3
        ${Break}
      ${EndIf}
      IntOp $R4 $R4 + 1
    ${Loop}
    ${If} $R5 == ""
      StrCpy $R0 0
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

!macro QvxRefuse NAME VALUE RULE
  StrCpy $qvxBadName "${NAME}"
  StrCpy $qvxBadValue "${VALUE}"
  StrCpy $qvxBadRule "${RULE}"
  MessageBox MB_ICONSTOP "$(QvxBadParameter)" /SD IDOK
  SetErrorLevel 2
  Quit
!macroend

; Called from .onInit: the language, and the command line's settings, checked before anything
; is installed. Only characters that need no quoting in agent.env pass; a value that could
; carry a line break, a quote or a "#" would change what the agent reads.
Function qvxSetupInit
  !insertmacro QvxPickLanguage
  Push $0
  Push $1
  Push "/PORT="
  Call qvxOption
  Pop $qvxPort
  ${If} $qvxPort != ""
    Push $qvxPort
    Push "0123456789"
    Call qvxOnlyChars
    Pop $0
    StrLen $1 $qvxPort
    ${If} $0 != 1
    ${OrIf} $1 > 5
    ${OrIf} $qvxPort < 1
    ${OrIf} $qvxPort > 65535
      !insertmacro QvxRefuse "/PORT=" $qvxPort "$(QvxRulePort)"
    ${EndIf}
    IntOp $qvxPort $qvxPort + 0
  ${EndIf}
  Push "/TOKEN="
  Call qvxOption
  Pop $qvxToken
  Push $qvxToken
  Push "${QVX_TEXT_CHARS}"
  Call qvxOnlyChars
  Pop $0
  ${If} $0 != 1
    !insertmacro QvxRefuse "/TOKEN=" "" "$(QvxRuleText)"
  ${EndIf}
  Push "/ORIGINS="
  Call qvxOption
  Pop $qvxOrigins
  Push $qvxOrigins
  Push "${QVX_TEXT_CHARS}"
  Call qvxOnlyChars
  Pop $0
  ${If} $0 != 1
    !insertmacro QvxRefuse "/ORIGINS=" $qvxOrigins "$(QvxRuleText)"
  ${EndIf}
  Push "/STUB="
  Call qvxOption
  Pop $qvxStub
  Push $qvxStub
  Call qvxTrim
  Pop $qvxStub
  Push $qvxStub
  Push "${QVX_PATH_CHARS}"
  Call qvxOnlyChars
  Pop $0
  ${If} $0 != 1
    !insertmacro QvxRefuse "/STUB=" $qvxStub "$(QvxRulePath)"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Appends the command line's settings to the agent.env that the setup has just created; a
; later line wins over the commented defaults and the data folder's lines above it.
Function qvxAppendSetupParameters
  ${If} "$qvxPort$qvxToken$qvxOrigins$qvxStub" == ""
    Return
  ${EndIf}
  Push $0
  FileOpen $0 "$INSTDIR\agent.env" a
  FileSeek $0 0 END
  FileWrite $0 "$\r$\n# Given to the setup on its command line.$\r$\n"
  ${If} $qvxPort != ""
    FileWrite $0 "QVX_PORT=$qvxPort$\r$\n"
  ${EndIf}
  ${If} $qvxToken != ""
    FileWrite $0 "QVX_TOKEN=$qvxToken$\r$\n"
  ${EndIf}
  ${If} $qvxOrigins != ""
    FileWrite $0 "QVX_ALLOWED_ORIGINS=$qvxOrigins$\r$\n"
  ${EndIf}
  ${If} $qvxStub == "1"
    FileWrite $0 "QVX_PRINTER_STUB_DIR=${DATA_DIR}\stub$\r$\n"
  ${ElseIf} $qvxStub != ""
    FileWrite $0 "QVX_PRINTER_STUB_DIR=$qvxStub$\r$\n"
  ${EndIf}
  FileClose $0
  Pop $0
FunctionEnd

; Called when agent.env was kept: the command line's settings are not applied, and said so.
Function qvxSetupParametersKept
  ${If} "$qvxPort$qvxToken$qvxOrigins$qvxStub" != ""
    DetailPrint "$(QvxKeptSettings)"
  ${EndIf}
FunctionEnd

; The value of the setting named on top of the stack in $INSTDIR\agent.env, read as the agent
; reads it (trimmed, the later line winning); "" when it is not set.
Function qvxReadSetting
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R3 ""
  ClearErrors
  FileOpen $R1 "$INSTDIR\agent.env" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $R1 $R2
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      Push $R2
      Call qvxTrim
      Pop $R2
      StrCpy $R5 $R2 1
      ${If} $R5 == "#"
        ${Continue}
      ${EndIf}
      StrCpy $R4 0
      ${Do}
        StrCpy $R5 $R2 1 $R4
        ${If} $R5 == ""
        ${OrIf} $R5 == "="
          ${Break}
        ${EndIf}
        IntOp $R4 $R4 + 1
      ${Loop}
      ${If} $R5 == "="
        StrCpy $R5 $R2 $R4
        Push $R5
        Call qvxTrim
        Pop $R5
        ${If} $R5 S== $R0
          IntOp $R4 $R4 + 1
          StrCpy $R3 $R2 "" $R4
          Push $R3
          Call qvxTrim
          Pop $R3
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $R1
  ${EndIf}
  StrCpy $R0 $R3
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; $qvxLogFile: where the service logs, as the agent resolves it: QVX_LOG_FILE, relative to the
; installation folder unless absolute, or agent.log there when it is not set (an agent.env
; kept from an older installation).
Function qvxFindLogFile
  Push $0
  Push $1
  Push "QVX_LOG_FILE"
  Call qvxReadSetting
  Pop $qvxLogFile
  StrCpy $0 $qvxLogFile 1 1
  StrCpy $1 $qvxLogFile 1 2
  ${If} $qvxLogFile == ""
    StrCpy $qvxLogFile "$INSTDIR\agent.log"
  ${ElseIf} $0 == ":"
  ${AndIf} $1 == "\"
    ; C:\...
  ${ElseIf} $0 == ":"
  ${AndIf} $1 == "/"
    ; C:/...
  ${Else}
    StrCpy $0 $qvxLogFile 2
    ${If} $0 != "\\"
    ${AndIf} $0 != "//"
      StrCpy $qvxLogFile "$INSTDIR\$qvxLogFile"
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; The Start-menu folder, made afresh so that an upgrade in another language leaves no second
; set: the status page on the configured port, the log's folder and agent.env in Notepad.
Function qvxCreateShortcuts
  Push $0
  Push $1
  Push $2
  Call qvxFindLogFile
  Push "QVX_PORT"
  Call qvxReadSetting
  Pop $0
  Push $0
  Push "0123456789"
  Call qvxOnlyChars
  Pop $1
  StrLen $2 $0
  ; The agent's own fallback for a port that does not read.
  ${If} $1 != 1
  ${OrIf} $2 > 5
  ${OrIf} $0 == ""
  ${OrIf} $0 < 1
  ${OrIf} $0 > 65535
    StrCpy $0 17891
  ${EndIf}
  IntOp $0 $0 + 0
  RMDir /r "${QVX_LINKS}"
  CreateDirectory "${QVX_LINKS}"
  WriteINIStr "${QVX_LINKS}\$(QvxLinkStatus).url" "InternetShortcut" "URL" "http://127.0.0.1:$0/ui"
  ${GetParent} $qvxLogFile $1
  CreateShortcut "${QVX_LINKS}\$(QvxLinkLogs).lnk" "$1"
  CreateShortcut "${QVX_LINKS}\$(QvxLinkSettings).lnk" "$WINDIR\notepad.exe" '"$INSTDIR\agent.env"'
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function un.qvxSetupInit
  !insertmacro QvxPickLanguage
FunctionEnd

!macro QvxRemoveShortcuts
  RMDir /r "${QVX_LINKS}"
!macroend
