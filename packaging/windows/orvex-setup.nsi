; The ORVEX setup for Windows x64: installs or upgrades orvex.exe and its two services,
; silently with "/S" (what the update service runs). Made by tools/windows/make_setup.sh:
;   makensis -DVERSION=… -DFILEVERSION=a.b.c.d -DPROGRAM=orvex.exe -DCONF=orvex.conf
;            -DOUTFILE=orvex-setup.exe orvex-setup.nsi
;
; Layout (who may write what decides what the update service can be made to run):
;   Program Files\ORVEX        orvex.exe, the uninstaller, the update work folder — admins only
;   ProgramData\ORVEX          orvex.conf, update.log, setup.log — admins only; the web
;                              server's account (LocalService) may read
;   ProgramData\ORVEX\Daten    orvex.db, orvex.log, backups, updates — LocalService may change
; ($APPDATA is ProgramData once the shell folders are those of all users.)
; Every step's result is checked: a silent run ends with exit code 0 only when ORVEX runs again.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | FILEVERSION | PROGRAM | CONF | OUTFILE
  !error "VERSION, FILEVERSION, PROGRAM, CONF und OUTFILE müssen gesetzt sein"
!endif

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include MUI2.nsh

!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ORVEX"

Name "ORVEX ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\ORVEX"
BrandingText "ORVEX ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${FILEVERSION}"
VIFileVersion "${FILEVERSION}"
VIAddVersionKey /LANG=1031 "ProductName" "ORVEX"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "FileDescription" "ORVEX Setup"
VIAddVersionKey /LANG=1031 "CompanyName" "ORVEX"
VIAddVersionKey /LANG=1031 "LegalCopyright" "ORVEX"
VIAddVersionKey /LANG=1031 "OriginalFilename" "orvex-setup.exe"

Var Data      ; ProgramData\ORVEX: configuration and the update service's log
Var Conf      ; orvex.conf in it
Var SetupLog  ; handle of setup.log there, empty while it is not open
Var Upgrade   ; 1 when ORVEX was installed before
Var Stopped   ; 1 once this setup has stopped ORVEX
Var PurgeData ; uninstaller: 1 deletes the data folder too
Var PurgeBox
Var Url       ; where a browser on this computer reaches ORVEX (ReadUrl)

!define MUI_ABORTWARNING
!define MUI_ICON "${NSISDIR}\Contrib\Graphics\Icons\modern-install.ico"
!define MUI_UNICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!define MUI_WELCOMEPAGE_TITLE "ORVEX ${VERSION} einrichten"
!define MUI_WELCOMEPAGE_TEXT "Dieses Programm installiert ORVEX, die Fahrzeugbestandsverwaltung, als Windows-Dienst.$\r$\n$\r$\nProgramm: $PROGRAMFILES64\ORVEX$\r$\nDaten und Einstellungen: $APPDATA\ORVEX$\r$\n$\r$\nEine vorhandene Installation wird aktualisiert; Daten und Einstellungen bleiben erhalten."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "ORVEX läuft"
; The text names two files: the tall text area keeps it whole above the browser checkbox.
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "ORVEX ist als Dienst eingerichtet und gestartet.$\r$\n$\r$\nPasswort des Benutzers »admin«:$\r$\n$APPDATA\ORVEX\Daten\initial-admin-password.txt$\r$\n(nur für Administratoren lesbar; nach der ersten Anmeldung ändern und die Datei löschen)$\r$\nEinstellungen: $APPDATA\ORVEX\orvex.conf"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "ORVEX im Browser öffnen ($Url)"
!define MUI_FINISHPAGE_RUN_FUNCTION OpenWeb
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.PurgePage un.PurgePageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "German"

; One line to the details window and to setup.log (a silent run has no window).
!macro Log text
  DetailPrint "${text}"
  ${If} $SetupLog != ""
    FileWriteUTF16LE $SetupLog "${text}$\r$\n"
  ${EndIf}
!macroend
!define Log "!insertmacro Log"

; Logs the reason, sets the exit code and ends the installation. An upgrade that has stopped
; ORVEX tries once to start it again (the old program, unless the new one is already in its
; place), so the shop is not left without its server; the exit code stays that of the failure.
!macro Fail text
  ${Log} "FEHLER: ${text}"
  ${If} $Stopped == 1
    StrCpy $Stopped 0
    ${Log} "ORVEX wird wieder gestartet"
    ${Run} '"$INSTDIR\orvex.exe" service start'
  ${EndIf}
  ${If} $SetupLog != ""
    FileClose $SetupLog
    StrCpy $SetupLog ""
  ${EndIf}
  SetErrorLevel 2
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP|MB_OK "${text}"
  ${EndIf}
  Quit
!macroend
!define Fail "!insertmacro Fail"

; Runs a command line, logs it and its output; its exit code lands in $0, the output in $1.
!macro Run cmd
  StrCpy $9 `${cmd}`
  ${Log} "> $9"
  nsExec::ExecToStack `${cmd}`
  Pop $0
  Pop $1
  !ifdef __UNINSTALL__
    Call un.FromUtf8
  !else
    Call FromUtf8
  !endif
  ${If} $1 != ""
    ${Log} "$1"
  ${EndIf}
!macroend
!define Run "!insertmacro Run"

; Runs an orvex.exe command that must succeed.
!macro Must cmd what
  ${Run} `${cmd}`
  ${If} $0 != 0
    ${Fail} "${what} (Exit-Code $0): $1"
  ${EndIf}
!macroend
!define Must "!insertmacro Must"

; nsExec reads a program's output in the ANSI code page, but orvex.exe writes UTF-8: $1 goes
; back to its bytes and is read again as UTF-8, so umlauts reach setup.log and the messages.
!macro FromUtf8 prefix
Function ${prefix}FromUtf8
  System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r1, i -1, p 0, i 0, p 0, p 0) i .r6'
  ${If} $6 > 0
    System::Alloc $6
    Pop $7
    System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r1, i -1, p r7, i r6, p 0, p 0) i .r6'
    System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r7, i -1, w .r8, i ${NSIS_MAX_STRLEN}) i .r6'
    ${If} $6 > 0
      StrCpy $1 $8
    ${EndIf}
    System::Free $7
  ${EndIf}
FunctionEnd
!macroend
!insertmacro FromUtf8 ""
!insertmacro FromUtf8 "un."

Function .onInit
  SetShellVarContext all
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "ORVEX braucht ein 64-Bit-Windows." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetRegView 64
  StrCpy $INSTDIR "$PROGRAMFILES64\ORVEX"
  Call CheckAdmin
FunctionEnd

; Without administrator rights (a system without UAC does not ask for them) nothing of the
; installation would work.
!macro CheckAdmin prefix
Function ${prefix}CheckAdmin
  UserInfo::GetAccountType
  Pop $2
  ${If} $2 != "admin"
    MessageBox MB_ICONSTOP|MB_OK "ORVEX kann nur ein Administrator einrichten oder entfernen." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CheckAdmin ""
!insertmacro CheckAdmin "un."

Function OpenWeb
  ExecShell "open" "$Url"
FunctionEnd

; $R0 without blanks, tabs and line ends at either end (uses $R1).
Function Trim
  ${Do}
    StrCpy $R1 $R0 1
    ${If} $R1 == " "
    ${OrIf} $R1 == "$\t"
    ${OrIf} $R1 == "$\r"
    ${OrIf} $R1 == "$\n"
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
FunctionEnd

; $Url from the first ORVEX_ADDR line of orvex.conf ("[host]:port", read as the server reads
; it: blanks around key and value and quotes around the value dropped), so the Start-menu entry
; and the finish page follow a port the shop has changed, also after every update. A server on
; every interface (no host, 0.0.0.0, [::]) is reached as localhost; without a port of 1 to
; 65535 (":0" takes any free one) the default address stands. Uses $4 to $7 and $R0 to $R3.
Function ReadUrl
  StrCpy $Url "http://localhost:8080/"
  ClearErrors
  FileOpen $4 "$Conf" r
  ${If} ${Errors}
    Return
  ${EndIf}
  StrCpy $5 ""  ; the value, once found
  ${Do}
    ClearErrors
    FileRead $4 $R0
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    Call Trim
    StrCpy $R1 $R0 1
    ${If} $R1 == "#"
    ${OrIf} $R0 == ""
      ${Continue}
    ${EndIf}
    ; the key: everything before the first "="
    StrLen $6 $R0
    StrCpy $7 0
    ${Do}
      ${If} $7 >= $6
        ${Break}
      ${EndIf}
      StrCpy $R1 $R0 1 $7
      ${If} $R1 == "="
        ${Break}
      ${EndIf}
      IntOp $7 $7 + 1
    ${Loop}
    ${If} $7 >= $6
      ${Continue}
    ${EndIf}
    StrCpy $R2 $R0 "" $7
    StrCpy $R2 $R2 "" 1
    StrCpy $R0 $R0 $7
    Call Trim
    ${If} $R0 == "ORVEX_ADDR"
      StrCpy $R0 $R2
      Call Trim
      StrCpy $R1 $R0 1
      StrCpy $R2 $R0 1 -1
      StrLen $6 $R0
      ${If} $6 >= 2
      ${AndIf} $R1 == '"'
      ${AndIf} $R2 == '"'
        StrCpy $R0 $R0 -1 1
      ${EndIf}
      StrCpy $5 $R0
      ${Break}
    ${EndIf}
  ${Loop}
  FileClose $4
  ; host and port: before and after the last ":"
  StrLen $6 $5
  StrCpy $7 $6
  ${Do}
    ${If} $7 <= 0
      Return
    ${EndIf}
    IntOp $7 $7 - 1
    StrCpy $R1 $5 1 $7
    ${If} $R1 == ":"
      ${Break}
    ${EndIf}
  ${Loop}
  StrCpy $R2 $5 $7          ; host
  IntOp $7 $7 + 1
  StrCpy $R3 $5 "" $7       ; port
  ; IntOp would read a leading 0 as octal: the port is decimal, as the server reads it
  ${Do}
    StrCpy $R1 $R3 1
    StrLen $6 $R3
    ${If} $R1 != "0"
    ${OrIf} $6 <= 1
      ${Break}
    ${EndIf}
    StrCpy $R3 $R3 "" 1
  ${Loop}
  StrLen $6 $R3
  ${If} $6 < 1
  ${OrIf} $6 > 5
    Return
  ${EndIf}
  StrCpy $7 0
  ${Do}
    ${If} $7 >= $6
      ${Break}
    ${EndIf}
    StrCpy $R1 $R3 1 $7
    ${If} $R1 S< "0"
    ${OrIf} $R1 S> "9"
      Return
    ${EndIf}
    IntOp $7 $7 + 1
  ${Loop}
  IntOp $R3 $R3 + 0
  ${If} $R3 < 1
  ${OrIf} $R3 > 65535
    Return
  ${EndIf}
  ${If} $R2 == ""
  ${OrIf} $R2 == "0.0.0.0"
  ${OrIf} $R2 == "[::]"
    StrCpy $R2 "localhost"
  ${EndIf}
  StrCpy $Url "http://$R2:$R3/"
FunctionEnd

; Gives the folder $0 the owner and access rules of the SDDL text $1 (protected: nothing is
; inherited from ProgramData, where every user may create folders, and whoever made the
; folder first keeps no rights in it). SetNamedSecurityInfoW hands the rules on to what is
; inside already. Ends the setup on failure.
Function ApplyRules
  StrCpy $5 $0
  ${Log} "Zugriffsrechte $5: $1"
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, *p .r2, p 0) i .r3'
  ${If} $3 == 0
    System::Call 'kernel32::GetLastError() i .r3'
    ${Fail} "Zugriffsregeln für $5 ungültig (Fehler $3)"
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorOwner(p r2, *p .r6, *i .r7) i .r3'
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r7, *p .r8, *i .r9) i .r3'
  ; SE_FILE_OBJECT; OWNER | DACL | PROTECTED_DACL
  System::Call 'advapi32::SetNamedSecurityInfoW(w r5, i 1, i 0x80000005, p r6, p 0, p r8, p 0) i .r3'
  System::Call 'kernel32::LocalFree(p r2)'
  ${If} $3 != 0
    ${Fail} "Zugriffsrechte von $5 nicht gesetzt (Fehler $3)"
  ${EndIf}
FunctionEnd

; By well-known SIDs, as names differ by language: SY = SYSTEM, BA = Administrators, LS =
; LocalService (the web server's account). The service folder: only SYSTEM and administrators
; change it; the web server reads its configuration there. The data folder: the web server
; also writes, creates and deletes.
!define RULES_SERVICE "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OI;FRFX;;;LS)"
!define RULES_DATA "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)"

; Whatever is inside already (say a file someone put there before the first installation)
; loses its own rules and owner and takes the folder's.
Function SecureFolders
  StrCpy $0 "$Data"
  StrCpy $1 "${RULES_SERVICE}"
  Call ApplyRules
  ${Must} '"$SYSDIR\icacls.exe" "$Data\*" /reset /T /C /Q' "Zugriffsrechte in $Data nicht zurückgesetzt"
  ${Must} '"$SYSDIR\icacls.exe" "$Data" /setowner *S-1-5-32-544 /T /C /Q' "Besitzer in $Data nicht gesetzt"
  StrCpy $0 "$Data\Daten"
  StrCpy $1 "${RULES_DATA}"
  Call ApplyRules
FunctionEnd

Section "ORVEX" SecMain
  SectionIn RO
  StrCpy $Data "$APPDATA\ORVEX"
  StrCpy $Conf "$Data\orvex.conf"
  StrCpy $SetupLog ""

  ClearErrors
  CreateDirectory "$Data\Daten"
  ${If} ${Errors}
    ${Fail} "Ordner $Data\Daten nicht anlegbar"
  ${EndIf}
  ClearErrors
  FileOpen $SetupLog "$Data\setup.log" a
  ${If} ${Errors}
    StrCpy $SetupLog ""
  ${Else}
    FileSeek $SetupLog 0 END $2
    ${If} $2 == 0
      FileWriteWord $SetupLog 0xFEFF  ; UTF-16LE, as Notepad reads it
    ${EndIf}
  ${EndIf}
  ${GetTime} "" "L" $2 $3 $4 $5 $6 $7 $8
  ${Log} "ORVEX-Setup ${VERSION} am $4-$3-$2 $6:$7:$8"

  StrCpy $Upgrade 0
  StrCpy $Stopped 0
  ClearErrors
  ReadRegStr $2 HKLM "${SERVICE_KEY}\ORVEX" "ImagePath"
  ${IfNot} ${Errors}
    StrCpy $Upgrade 1
  ${EndIf}

  ; An upgrade stops the running server with the program that is installed.
  ${If} $Upgrade == 1
  ${AndIf} ${FileExists} "$INSTDIR\orvex.exe"
    ${Log} "Vorhandene Installation: ORVEX wird gestoppt"
    ${Must} '"$INSTDIR\orvex.exe" service stop' "ORVEX nicht gestoppt"
    StrCpy $Stopped 1
  ${EndIf}

  ${IfNot} ${FileExists} "$Conf"
    ${Log} "Neue Einstellungen: $Conf"
    SetOutPath "$Data"
    File "/oname=orvex.conf" "${CONF}"
  ${Else}
    ${Log} "Einstellungen bleiben: $Conf"
  ${EndIf}
  Call ReadUrl
  ${Log} "Adresse im Browser: $Url"
  Call SecureFolders

  ; The new program goes in beside the old one first; a running copy of the old one (the
  ; update service that started this setup may not have ended yet) can be renamed, not
  ; replaced. The old one stays until the new one is in its place.
  ClearErrors
  CreateDirectory "$INSTDIR"
  SetOutPath "$INSTDIR"
  File "/oname=orvex.exe.neu" "${PROGRAM}"
  ${If} ${Errors}
    ${Fail} "$INSTDIR\orvex.exe.neu nicht geschrieben"
  ${EndIf}
  Delete "$INSTDIR\orvex.exe.alt"
  ${If} ${FileExists} "$INSTDIR\orvex.exe"
    ClearErrors
    Rename "$INSTDIR\orvex.exe" "$INSTDIR\orvex.exe.alt"
    ${If} ${Errors}
      ${Fail} "$INSTDIR\orvex.exe nicht ersetzbar"
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\orvex.exe.neu" "$INSTDIR\orvex.exe"
  ${If} ${Errors}
    Rename "$INSTDIR\orvex.exe.alt" "$INSTDIR\orvex.exe"
    ${Fail} "$INSTDIR\orvex.exe nicht geschrieben"
  ${EndIf}
  Delete "$INSTDIR\orvex.exe.alt"
  ${Log} "Programm: $INSTDIR\orvex.exe (${VERSION})"
  ; The update service refuses a program folder that belongs to anyone but the administrators
  ; (an administrator's own account owns what it creates when Windows runs without UAC).
  ${Must} '"$SYSDIR\icacls.exe" "$INSTDIR" /setowner *S-1-5-32-544 /T /C /Q' "Besitzer in $INSTDIR nicht gesetzt"

  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    ${Fail} "$INSTDIR\uninstall.exe nicht geschrieben"
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "ORVEX"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "ORVEX"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvex.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "$Url"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ClearErrors
  CreateDirectory "$SMPROGRAMS\ORVEX"
  WriteINIStr "$SMPROGRAMS\ORVEX\ORVEX öffnen.url" "InternetShortcut" "URL" "$Url"
  CreateShortCut "$SMPROGRAMS\ORVEX\ORVEX deinstallieren.lnk" "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    ${Fail} "Startmenü-Einträge in $SMPROGRAMS\ORVEX nicht angelegt"
  ${EndIf}
  ${Log} "Startmenü: $SMPROGRAMS\ORVEX"

  ; A first "service install" creates both services; on an upgrade it brings them up to date.
  ${Must} '"$INSTDIR\orvex.exe" -config "$Conf" service install' "Dienste nicht eingerichtet"
  ${Must} '"$INSTDIR\orvex.exe" -config "$Conf" service start' "ORVEX nicht gestartet"
  StrCpy $Stopped 0
  ${Log} "Passwort des ersten Admins (beim ersten Start angelegt): $Data\Daten\initial-admin-password.txt"
  ${Log} "Fertig: ORVEX ${VERSION} läuft"
  FileClose $SetupLog
  StrCpy $SetupLog ""
SectionEnd

; The uninstaller: stops and removes both services and the program; the data folder (with
; the database and its backups) stays unless asked for: the box on its page, or "/DATENLOESCHEN".
Function un.onInit
  SetShellVarContext all
  SetRegView 64
  Call un.CheckAdmin
  StrCpy $PurgeData 0
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} $2 "/DATENLOESCHEN" $3
  ${IfNot} ${Errors}
    StrCpy $PurgeData 1
  ${EndIf}
FunctionEnd

Function un.PurgePage
  !insertmacro MUI_HEADER_TEXT "Daten" "Sollen die Daten bleiben?"
  nsDialogs::Create 1018
  Pop $2
  ${NSD_CreateLabel} 0 0 100% 36u "Die Datenbank, die Datensicherungen und die Einstellungen in $APPDATA\ORVEX bleiben erhalten, damit eine neue Installation sie weiter nutzt."
  Pop $2
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Auch alle Daten löschen (Datenbank, Datensicherungen, Einstellungen)"
  Pop $PurgeBox
  ${If} $PurgeData == 1
    ${NSD_Check} $PurgeBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.PurgePageLeave
  ${NSD_GetState} $PurgeBox $2
  ${If} $2 == ${BST_CHECKED}
    StrCpy $PurgeData 1
  ${Else}
    StrCpy $PurgeData 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  StrCpy $SetupLog ""
  ${If} ${FileExists} "$INSTDIR\orvex.exe"
    ${Must} '"$INSTDIR\orvex.exe" service uninstall' "Dienste nicht entfernt"
  ${EndIf}
  Delete "$SMPROGRAMS\ORVEX\ORVEX öffnen.url"
  Delete "$SMPROGRAMS\ORVEX\ORVEX deinstallieren.lnk"
  RMDir "$SMPROGRAMS\ORVEX"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  RMDir /r "$INSTDIR\update"
  Delete "$INSTDIR\orvex.exe.neu"
  Delete "$INSTDIR\orvex.exe.alt"
  ${If} ${FileExists} "$INSTDIR\orvex.exe"
    ClearErrors
    Delete "$INSTDIR\orvex.exe"
    ${If} ${Errors}
      ${Fail} "$INSTDIR\orvex.exe nicht gelöscht"
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} $PurgeData == 1
    ${Log} "Daten werden gelöscht: $APPDATA\ORVEX"
    RMDir /r "$APPDATA\ORVEX"
  ${Else}
    ${Log} "Daten bleiben: $APPDATA\ORVEX"
  ${EndIf}
SectionEnd
