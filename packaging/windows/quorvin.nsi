; The Windows installer of the agent: quorvin.exe under Program Files, the unattended setup
; (enrolment and the service) with the settings given as installer options, an uninstaller and
; its Add/Remove Programs entry. Built on Linux by makensis (the CMake target quorvin_setup):
;
;   makensis -DVERSION=0.2.1 -DQUORVIN_EXE=/path/quorvin.exe -DOUTFILE=/path/setup.exe quorvin.nsi
;
; Installer options (silent with /S):
;   /API_URL=URL  /INSTALL_KEY_FILE=PATH  /COMPANY_NAME=TEXT  /COMPANY_ADDRESS=TEXT
;   /CONTACT_NAME=TEXT  /CONTACT_EMAIL=TEXT  /CONTACT_PHONE=TEXT  /PROXY_URL=URL
;   /RESET_IDENTITY (for an image: the identity removed, the service registered for the next
;   boot and not started; `install --reset-identity`)
;   (/D=FOLDER, last, as usual)
; Uninstaller options: /S, /PURGE (also delete the data folder).
; Exit status: 0 installed, enrolled and the service registered; 1 the setup step failed (its
; output is in setup.log beside quorvin.exe); 2 cancelled, or an option that cannot be passed on.
;
; An upgrade (the service orlimo-quorvin is registered) never leaves the machine without its
; agent: the new quorvin.exe is unpacked beside the old one, the service stopped, the old file
; renamed aside and the new one renamed in (the old one goes back when that fails), and then,
; without setup options, the service is started again with its stored enrolment and `install`
; is not run. With setup options it enrols again through `install`, which replaces the service
; only once the new enrolment is stored; when it fails, the old enrolment is untouched and the
; installer starts the service again and exits with status 1.

!ifndef VERSION
  !error "define VERSION, QUORVIN_EXE and OUTFILE (-DNAME=VALUE)"
!endif
!ifndef QUORVIN_EXE
  !error "define VERSION, QUORVIN_EXE and OUTFILE (-DNAME=VALUE)"
!endif
!ifndef OUTFILE
  !error "define VERSION, QUORVIN_EXE and OUTFILE (-DNAME=VALUE)"
!endif

Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Orlimo Quorvin Agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\orlimo-quorvin"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Orlimo\Quorvin"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "Orlimo"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Orlimo"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The arguments of `quorvin.exe install`, built from the options in .onInit.
Var SetupArguments
; Whether any setup option was given: the setup then runs without its wizard.
Var Unattended
; Whether a setup option (the key file, the API URL, a company or contact detail) was given:
; an upgrade then enrols again.
Var Reenrol
; Whether /RESET_IDENTITY was given: the setup removes the identity and starts nothing.
Var ResetIdentity
; Whether the service orlimo-quorvin is registered: this run is an upgrade.
Var ServiceExists
Var Purge

; Appends " --OPTION "value"" to $SetupArguments for the installer option /NAME=, when given.
; A value holding a double quote or ending in a backslash cannot be passed through the Windows
; command line's quoting as it is: the installer stops with status 2 instead of passing
; something else.
!macro SetupOption NAME OPTION
  ${GetOptions} $R0 " /${NAME}=" $R1
  ${IfNot} ${Errors}
    Push $R1
    Call CheckArgument
    StrCpy $SetupArguments '$SetupArguments --${OPTION} "$R1"'
    StrCpy $Unattended 1
    StrCpy $Reenrol 1
  ${EndIf}
!macroend

Function CheckArgument
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
      ${ExitDo}
    ${EndIf}
    ${If} $2 == '"'
      SetErrorLevel 2
      Abort "An installer option holds a double quote: not supported."
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $2 $0 1 -1
  ${If} $2 == "\"
    SetErrorLevel 2
    Abort "An installer option ends in a backslash: not supported."
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function .onInit
  SetRegView 64
  StrCpy $SetupArguments "install --non-interactive"
  StrCpy $Unattended 0
  StrCpy $Reenrol 0
  StrCpy $ResetIdentity 0
  ; Options are separated by spaces, not by every slash: " /NAME=" finds one at the start of an
  ; argument, and its value ends at the next space outside double quotes (a URL's slashes stay).
  ${GetParameters} $R0
  StrCpy $R0 " $R0"
  !insertmacro SetupOption API_URL api-url
  ; A relative key file is taken from the installer's own folder, where a deployment tool puts
  ; the files it ships beside the installer.
  ${GetOptions} $R0 " /INSTALL_KEY_FILE=" $R1
  ${IfNot} ${Errors}
    StrCpy $R2 $R1 2
    StrCpy $R3 $R1 1 1
    ${If} $R3 != ":"
    ${AndIf} $R2 != "\\"
      StrCpy $R1 "$EXEDIR\$R1"
    ${EndIf}
    Push $R1
    Call CheckArgument
    StrCpy $SetupArguments '$SetupArguments --install-key-file "$R1"'
    StrCpy $Unattended 1
    StrCpy $Reenrol 1
  ${EndIf}
  !insertmacro SetupOption COMPANY_NAME company-name
  !insertmacro SetupOption COMPANY_ADDRESS company-address
  !insertmacro SetupOption CONTACT_NAME contact-name
  !insertmacro SetupOption CONTACT_EMAIL contact-email
  !insertmacro SetupOption CONTACT_PHONE contact-phone
  ; The proxy for enrolment and the MQTT session (credentials allowed; they reach
  ; config.json through `install`, never this installer's log).
  !insertmacro SetupOption PROXY_URL proxy-url
  ; An image builder's switch: `install` runs (with the service stopped first, as in every
  ; upgrade), removes the device id, certificate, key and fingerprint, keeps every other
  ; setting and registers the service for the next boot without starting it.
  ${GetOptions} $R0 " /RESET_IDENTITY" $R1
  ${IfNot} ${Errors}
    StrCpy $SetupArguments '$SetupArguments --reset-identity'
    StrCpy $Unattended 1
    StrCpy $Reenrol 1
    StrCpy $ResetIdentity 1
  ${EndIf}
  ; Silent without options: an upgrade, which keeps the stored settings and enrolment.
  ${If} ${Silent}
    StrCpy $Unattended 1
  ${EndIf}
FunctionEnd

; Deletes FILE, waiting up to 30 s while a stopping service still holds it open. Sets the error
; flag when the file is still there.
!macro DeleteWhenFree FILE
  Push $9
  StrCpy $9 0
  ${Do}
    ClearErrors
    Delete "${FILE}"
    ${IfNot} ${FileExists} "${FILE}"
      ${ExitDo}
    ${EndIf}
    IntOp $9 $9 + 1
    ${If} $9 >= 60
      SetErrors
      ${ExitDo}
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $9
!macroend

; Stops and deletes the installed agent's service (the CLI's uninstall, status 0 also when no
; service was there) and deletes its executable; aborts with status 1 and MESSAGE when the file
; stays in use.
!macro StopAndRemoveAgent MESSAGE
  nsExec::ExecToLog '"$INSTDIR\quorvin.exe" uninstall'
  Pop $0
  !insertmacro DeleteWhenFree "$INSTDIR\quorvin.exe"
  ${If} ${Errors}
    SetErrorLevel 1
    Abort "${MESSAGE}"
  ${EndIf}
!macroend

; setup.log beside quorvin.exe: what the installer did and the setup step's output, never the
; install key. Open for the whole section.
Var LogFile

; A line in the details and in setup.log.
!macro Note TEXT
  DetailPrint "${TEXT}"
  FileWrite $LogFile "${TEXT}$\r$\n"
!macroend

; Ends the installer with status 1 and MESSAGE, which setup.log also gets.
!macro Fail MESSAGE
  FileWrite $LogFile "${MESSAGE}$\r$\n"
  FileClose $LogFile
  SetErrorLevel 1
  Abort "${MESSAGE}"
!macroend

; Starts the service orlimo-quorvin again; sc's exit status in $0 (0 or 1056, already running,
; are success).
!macro StartService
  DetailPrint "Starting the service orlimo-quorvin"
  nsExec::ExecToLog '"$SYSDIR\sc.exe" start orlimo-quorvin'
  Pop $0
  ${If} $0 == 1056
    StrCpy $0 0
  ${EndIf}
!macroend

; Waits up to 60 s until the service orlimo-quorvin is stopped or no longer registered: `sc stop`
; only asks, and the agent may finish a network sweep first. Sets the error flag on a timeout.
Function WaitServiceStopped
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  ClearErrors
  StrCpy $4 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query orlimo-quorvin'
    Pop $0
    Pop $1
    ${If} $0 != 0
      ${ExitDo}
    ${EndIf}
    ; The state line reads "STATE : 1  STOPPED".
    StrLen $2 $1
    StrCpy $3 0
    StrCpy $5 ""
    ${DoWhile} $3 < $2
      StrCpy $5 $1 7 $3
      ${If} $5 == "STOPPED"
        ${ExitDo}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    ${If} $5 == "STOPPED"
      ${ExitDo}
    ${EndIf}
    IntOp $4 $4 + 1
    ${If} $4 >= 120
      SetErrors
      ${ExitDo}
    ${EndIf}
    Sleep 500
  ${Loop}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "Quorvin"
  SetRegView 64
  SetOutPath "$INSTDIR"
  FileOpen $LogFile "$INSTDIR\setup.log" w
  ; A registered service makes this run an upgrade, whichever build it runs (this installer's
  ; earlier run, or one the agent updated itself to).
  StrCpy $ServiceExists 0
  ReadRegStr $0 HKLM "SYSTEM\CurrentControlSet\Services\orlimo-quorvin" "ImagePath"
  ${If} $0 != ""
    StrCpy $ServiceExists 1
  ${EndIf}

  ; The new executable is unpacked beside the old one before anything is stopped; leftovers of
  ; an interrupted run go first.
  Delete "$INSTDIR\quorvin.exe.new"
  Delete "$INSTDIR\quorvin.exe.old"
  ClearErrors
  File "/oname=quorvin.exe.new" "${QUORVIN_EXE}"
  ${If} ${Errors}
    Delete "$INSTDIR\quorvin.exe.new"
    !insertmacro Fail "Could not write $INSTDIR\quorvin.exe.new: the installed agent is left as it was."
  ${EndIf}
  ${If} $ServiceExists == 1
    !insertmacro Note "Stopping the service orlimo-quorvin"
    nsExec::ExecToLog '"$SYSDIR\sc.exe" stop orlimo-quorvin'
    Pop $0
    Call WaitServiceStopped
    ${If} ${Errors}
      Delete "$INSTDIR\quorvin.exe.new"
      !insertmacro StartService
      !insertmacro Fail "The service orlimo-quorvin did not stop within 60 s: the installed agent is left as it was."
    ${EndIf}
  ${EndIf}
  ; The old executable is renamed aside (Windows allows that even while it runs) and the new one
  ; renamed into its place; when that fails the old one goes back and runs again.
  ${If} ${FileExists} "$INSTDIR\quorvin.exe"
    ClearErrors
    Rename "$INSTDIR\quorvin.exe" "$INSTDIR\quorvin.exe.old"
    ${If} ${Errors}
      Delete "$INSTDIR\quorvin.exe.new"
      ${If} $ServiceExists == 1
        !insertmacro StartService
      ${EndIf}
      !insertmacro Fail "quorvin.exe could not be renamed: the installed agent is left as it was."
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\quorvin.exe.new" "$INSTDIR\quorvin.exe"
  ${If} ${Errors}
    Rename "$INSTDIR\quorvin.exe.old" "$INSTDIR\quorvin.exe"
    Delete "$INSTDIR\quorvin.exe.new"
    ${If} $ServiceExists == 1
      !insertmacro StartService
    ${EndIf}
    !insertmacro Fail "The new quorvin.exe could not be put in place: the installed agent is left as it was."
  ${EndIf}
  ; The previous executable goes once its process has exited.
  ${If} ${FileExists} "$INSTDIR\quorvin.exe.old"
    !insertmacro DeleteWhenFree "$INSTDIR\quorvin.exe.old"
    ${If} ${Errors}
      !insertmacro Note "The previous quorvin.exe is still in use: left as quorvin.exe.old"
    ${EndIf}
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Add/Remove Programs. Neither the install key nor any other setting goes to the registry.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orlimo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvin.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $ServiceExists == 1
  ${AndIf} $Reenrol == 0
    ; An upgrade without setup options: the stored enrolment and the service's registration stay
    ; as they are, and `install` is not run.
    !insertmacro StartService
    ${If} $0 != 0
      !insertmacro Fail "The service orlimo-quorvin did not start again (sc status $0)."
    ${EndIf}
    !insertmacro Note "quorvin.exe upgraded; the service orlimo-quorvin started again with the stored enrolment"
  ${ElseIf} $Unattended == 1
    ; Enrolment and the service (with its recovery actions) are the agent's own install, which
    ; enrols first and replaces a registered service only once the new enrolment is stored. Its
    ; output goes to the details and to setup.log, and it never prints the install key.
    !insertmacro Note "Enrolling and installing the service"
    nsExec::ExecToStack '"$INSTDIR\quorvin.exe" $SetupArguments'
    Pop $0
    Pop $1
    DetailPrint $1
    FileWrite $LogFile "$1"
    ${If} $0 != 0
      ${If} $ResetIdentity == 1
        ; The identity may be gone already: a service started now would enrol this machine.
        !insertmacro Fail "Setup failed (status $0): the service orlimo-quorvin was not started; see $INSTDIR\setup.log"
      ${EndIf}
      ${If} $ServiceExists == 1
        ; The enrolment on disk is still the previous one: the previous service runs on with it.
        StrCpy $2 $0
        !insertmacro StartService
        !insertmacro Fail "Setup failed (status $2): the previous enrolment is kept and the service orlimo-quorvin was started again (sc status $0)."
      ${EndIf}
      !insertmacro Fail "Setup failed (status $0): see $INSTDIR\setup.log"
    ${EndIf}
    ${If} $ResetIdentity == 1
      !insertmacro Note "Identity removed; the service orlimo-quorvin starts at the next boot and enrols then as a new device"
    ${EndIf}
  ${Else}
    ; No options, with the installer's pages: the agent's wizard in a console window.
    ExecWait '"$INSTDIR\quorvin.exe" install' $0
    ${If} $0 != 0
      !insertmacro Fail "Setup failed (status $0)"
    ${EndIf}
  ${EndIf}
  FileClose $LogFile
SectionEnd

Function un.onInit
  SetRegView 64
  StrCpy $Purge 0
  ${GetParameters} $R0
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    StrCpy $Purge 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  !insertmacro StopAndRemoveAgent "quorvin.exe is still in use."
  ; What the agent's updates leave beside the executable (the previous version it keeps, a
  ; rolled-back version set aside), what an interrupted upgrade left, and the setup's output.
  Delete "$INSTDIR\quorvin.exe.bak"
  Delete "$INSTDIR\quorvin.exe.rejected"
  Delete "$INSTDIR\quorvin.exe.new"
  Delete "$INSTDIR\quorvin.exe.old"
  Delete "$INSTDIR\setup.log"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  RMDir "$INSTDIR\.."
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ${If} $Purge == 1
    ; The agent's data folder: settings, device identifier, certificates, logs.
    ReadEnvStr $1 PROGRAMDATA
    ${If} $1 == ""
      SetShellVarContext all
      StrCpy $1 $APPDATA
    ${EndIf}
    DetailPrint "Deleting $1\Orlimo\Quorvin"
    RMDir /r "$1\Orlimo\Quorvin"
    RMDir "$1\Orlimo"
  ${EndIf}
SectionEnd
