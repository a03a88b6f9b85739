; The Ringward connector's installer for Windows. By default (or with /CURRENTUSER) it installs for
; the current user, without administrator rights, into the user's local programs folder; with
; /ALLUSERS (an administrator only) it installs for every user of the machine into
; %ProgramFiles%\Ringward. Either way: a Startup shortcut that starts the windowless connector at
; every log-on (the common Startup folder for all users, where each user's log-on starts that user's
; own connector), a Start-menu entry that opens the settings page, an entry among the installed
; programs (under HKCU or HKLM), and an uninstaller. /CONFIG=<file> copies an administrator's
; default configuration to %ProgramData%\Ringward\config.json, which every user without a
; configuration of their own starts from. Texts in English and French, chosen from the system
; language.
;
; For all users it also registers the machine's router, "connector.exe -router", as the service
; RingwardRouter ("Ringward router"): started at boot under the system account, restarted when it
; fails, and started at the end of the install. On a machine that several users work on at once,
; it takes every softphone's report on the shared address and hands it to the connector of the user
; who made it. /NOROUTER leaves the service out (and removes one that an earlier install made). An
; upgrade stops the service before it replaces the program and starts it again afterwards; the
; uninstaller stops and removes it before anything else. For all users, an upgrade does not stop the
; users' connectors: the program that they run is renamed aside, and each one, as it registers with
; the restarted router, starts the new program, which takes its registration over.
;
; Built by installer/windows/CMakeLists.txt, which defines VERSION (the project's version),
; CONNECTOR (the built connector.exe) and OUTFILE (the installer to write).
;
; A running connector is asked to stop before its program is replaced or removed: every connector
; has a hidden top-level window of the class "RingwardStopNotifications" and ends cleanly on
; WM_CLOSE. The per-machine uninstaller also ends the connectors that it cannot reach that way (those
; of other users' sessions). The users' settings and logs (%AppData%\orbelo-connector) belong to the
; users, and the default configuration to the administrator: neither the installer nor the
; uninstaller ever removes them.
;
; A refused run ends with a message (a dialog box when not silent, and the installer's standard
; error when it has one) and an exit status: 740 (elevation required) when installing or removing
; for all users without administrator rights, 1638 (another installation of the product exists) when
; the other kind of installation is there, 2 for a command line that cannot be followed, 1603 (fatal
; error during installation) when the router's service cannot be set up; the program is installed
; then, and the message says which step failed and why.

!ifndef VERSION | CONNECTOR | OUTFILE
  !error "define VERSION, CONNECTOR and OUTFILE (makensis -DVERSION=... -DCONNECTOR=... -DOUTFILE=...)"
!endif

Unicode true
; connector.exe is a 64-bit program; a 64-bit installer also runs where no 32-bit layer exists.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Ringward"
!define PUBLISHER "Ringward"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ringward"
!define STOP_CLASS "RingwardStopNotifications"
!define ROUTER_SERVICE "RingwardRouter"
!define ROUTER_DISPLAY "Ringward router"
; Exit statuses of refused runs (Windows' own codes for those cases).
!define EXIT_BAD_COMMAND 2
!define EXIT_NEEDS_ADMIN 740
!define EXIT_OTHER_INSTALL 1638
!define EXIT_INSTALL_FAILED 1603
; How long to wait for running connectors to end, in rounds of a quarter of a second.
!define STOP_ROUNDS 80

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Ringward"
; An upgrade goes where the program already is (for all users: see .onInit).
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

; 1 when installing or removing for all users.
Var AllUsers
; The administrator's default configuration to copy, from /CONFIG.
Var DefaultConfig
; 1 when /NOROUTER asks for no router service.
Var NoRouter
Var DoneText
Var KeptText

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_TEXT "$DoneText"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "$KeptText"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used when the system's is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "French"

LangString MenuShortcutText ${LANG_ENGLISH} "Open the Ringward settings page"
LangString MenuShortcutText ${LANG_FRENCH} "Ouvrir la page de réglages de Ringward"
LangString StartupShortcutText ${LANG_ENGLISH} "Ringward connector, started at log-on"
LangString StartupShortcutText ${LANG_FRENCH} "Connecteur Ringward, lancé à l'ouverture de session"
LangString FinishText ${LANG_ENGLISH} "The Ringward connector now runs in the background and starts at every log-on.$\r$\n$\r$\nTo set up its actions, choose $\"Ringward$\" in the Start menu: it opens the settings page."
LangString FinishText ${LANG_FRENCH} "Le connecteur Ringward fonctionne désormais en arrière-plan et démarre à chaque ouverture de session.$\r$\n$\r$\nPour régler ses actions, choisissez « Ringward » dans le menu Démarrer : la page de réglages s'ouvre."
LangString KeptSettings ${LANG_ENGLISH} "The Ringward connector will be stopped and removed. Your settings and log in $APPDATA\orbelo-connector are kept."
LangString KeptSettings ${LANG_FRENCH} "Le connecteur Ringward va être arrêté et supprimé. Vos réglages et le journal, dans $APPDATA\orbelo-connector, sont conservés."
LangString FinishTextAll ${LANG_ENGLISH} "Ringward is installed for all users. The connector starts at each user's next log-on.$\r$\n$\r$\nTo set up its actions, choose $\"Ringward$\" in the Start menu: it opens the settings page."
LangString FinishTextAll ${LANG_FRENCH} "Ringward est installé pour tous les utilisateurs. Le connecteur démarre à la prochaine ouverture de session de chacun.$\r$\n$\r$\nPour régler ses actions, choisissez « Ringward » dans le menu Démarrer : la page de réglages s'ouvre."
LangString KeptSettingsAll ${LANG_ENGLISH} "The Ringward connector will be stopped and removed for all users. Every user's settings and log (in their %AppData%\orbelo-connector) and the default configuration in $APPDATA\Ringward are kept."
LangString KeptSettingsAll ${LANG_FRENCH} "Le connecteur Ringward va être arrêté et supprimé pour tous les utilisateurs. Les réglages et le journal de chacun (dans son %AppData%\orbelo-connector) et la configuration par défaut, dans $APPDATA\Ringward, sont conservés."
LangString NeedsAdmin ${LANG_ENGLISH} "Installing or removing Ringward for all users needs administrator rights. Run it as an administrator (from an elevated command prompt or a deployment tool), or install without /ALLUSERS for yourself alone."
LangString NeedsAdmin ${LANG_FRENCH} "Installer ou supprimer Ringward pour tous les utilisateurs demande les droits d'administrateur. Lancez-le en tant qu'administrateur (invite de commandes élevée ou outil de déploiement), ou installez-le sans /ALLUSERS pour vous seul."
LangString PerUserThere ${LANG_ENGLISH} "Ringward is already installed for the current user only, in $R1. Remove that installation first (Settings > Apps, or $\"$R1\uninstall.exe$\"), then install for all users."
LangString PerUserThere ${LANG_FRENCH} "Ringward est déjà installé pour l'utilisateur actuel seulement, dans $R1. Supprimez d'abord cette installation (Paramètres > Applications, ou $\"$R1\uninstall.exe$\"), puis installez-le pour tous les utilisateurs."
LangString PerMachineThere ${LANG_ENGLISH} "Ringward is already installed for all users of this computer, in $R1. Use that installation, or have an administrator remove it first (Settings > Apps, or $\"$R1\uninstall.exe$\" run as an administrator)."
LangString PerMachineThere ${LANG_FRENCH} "Ringward est déjà installé pour tous les utilisateurs de cet ordinateur, dans $R1. Utilisez cette installation, ou faites-la d'abord supprimer par un administrateur (Paramètres > Applications, ou $\"$R1\uninstall.exe$\" lancé en tant qu'administrateur)."
LangString BothModes ${LANG_ENGLISH} "/ALLUSERS and /CURRENTUSER cannot be given together: choose one."
LangString BothModes ${LANG_FRENCH} "/ALLUSERS et /CURRENTUSER ne peuvent pas être donnés ensemble : choisissez-en un."
LangString NoConfigFile ${LANG_ENGLISH} "The default configuration $\"$R1$\" given with /CONFIG is not a file that can be read."
LangString NoConfigFile ${LANG_FRENCH} "La configuration par défaut $\"$R1$\" donnée par /CONFIG n'est pas un fichier lisible."
LangString ConfigNotCopied ${LANG_ENGLISH} "The default configuration could not be copied to $R1."
LangString ConfigNotCopied ${LANG_FRENCH} "La configuration par défaut n'a pas pu être copiée dans $R1."
LangString Stopping ${LANG_ENGLISH} "Stopping the running Ringward connector..."
LangString Stopping ${LANG_FRENCH} "Arrêt du connecteur Ringward en cours d'exécution..."
LangString StillRunning ${LANG_ENGLISH} "The Ringward connector is still running and could not be stopped. Close it, then try again."
LangString StillRunning ${LANG_FRENCH} "Le connecteur Ringward fonctionne toujours et n'a pas pu être arrêté. Fermez-le, puis réessayez."
LangString StoppingRouter ${LANG_ENGLISH} "Stopping the Ringward router service..."
LangString StoppingRouter ${LANG_FRENCH} "Arrêt du service de routage Ringward..."
LangString StartingRouter ${LANG_ENGLISH} "Starting the Ringward router service..."
LangString StartingRouter ${LANG_FRENCH} "Démarrage du service de routage Ringward..."
LangString RemovingRouter ${LANG_ENGLISH} "Removing the Ringward router service..."
LangString RemovingRouter ${LANG_FRENCH} "Suppression du service de routage Ringward..."
LangString RouterDescription ${LANG_ENGLISH} "Hands each softphone's report to the Ringward connector of the user who made it, on a computer that several users work on at once."
LangString RouterDescription ${LANG_FRENCH} "Transmet le signalement de chaque softphone au connecteur Ringward de l'utilisateur qui l'a émis, sur un ordinateur utilisé par plusieurs personnes à la fois."
LangString RouterFailed ${LANG_ENGLISH} "Ringward is installed, but its router service could not be set up: $R1 failed (Windows error $R2). Each user's connector will listen for itself. Run the installer again as an administrator, or with /NOROUTER to do without the service."
LangString RouterFailed ${LANG_FRENCH} "Ringward est installé, mais son service de routage n'a pas pu être mis en place : échec de $R1 (erreur Windows $R2). Le connecteur de chaque utilisateur écoutera lui-même. Relancez l'installation en tant qu'administrateur, ou avec /NOROUTER pour se passer du service."

;  REFUSE code text: tells why the run cannot go on (a dialog box unless silent; the standard
; error too when the installer has one) and ends it with the exit status code.
!macro REFUSE code text
  Push "${text}"
  Push ${code}
  !ifdef __UNINSTALL__
    Call un.Refuse
  !else
    Call Refuse
  !endif
!macroend

!macro REFUSE_FUNCTION prefix
Function ${prefix}Refuse
  Exch $0  ; the exit status
  Exch
  Exch $1  ; the text
  Push $2
  MessageBox MB_ICONSTOP|MB_OK "$1" /SD IDOK
  System::Call 'kernel32::GetStdHandle(i -12) p .r2'
  ${If} $2 P<> 0
  ${AndIf} $2 P<> -1
    FileWrite $2 "$1$\r$\n"
  ${EndIf}
  SetErrorLevel $0
  Quit
FunctionEnd
!macroend
!insertmacro REFUSE_FUNCTION ""
!insertmacro REFUSE_FUNCTION "un."

; IsAdmin: sets $0 to 1 when the process runs with the rights of the Administrators group (not
; merely as a member of it whose rights are held back), to 0 otherwise.
!macro IS_ADMIN prefix
Function ${prefix}IsAdmin
  Push $1
  Push $2
  StrCpy $0 0
  ; SECURITY_NT_AUTHORITY, then the group BUILTIN\Administrators (32, 544).
  System::Call '*(&i1 0, &i1 0, &i1 0, &i1 0, &i1 0, &i1 5) p .r1'
  System::Call 'advapi32::AllocateAndInitializeSid(p r1, i 2, i 32, i 544, i 0, i 0, i 0, i 0, i 0, i 0, *p .r2) i .r0'
  System::Free $1
  ${If} $0 <> 0
    System::Call 'advapi32::CheckTokenMembership(p 0, p r2, *i .r1) i .r0'
    ${If} $0 <> 0
      StrCpy $0 $1
    ${EndIf}
    System::Call 'advapi32::FreeSid(p r2)'
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro IS_ADMIN ""
!insertmacro IS_ADMIN "un."

; StopConnector: asks every running connector to stop and waits, a bounded time, until none is left
; and $INSTDIR\connector.exe may be replaced. Sets $0 to 1 when that came, to 0 otherwise.
!macro STOP_CONNECTOR prefix
Function ${prefix}StopConnector
  Push $1
  Push $2
  Push $3
  StrCpy $0 0
  StrCpy $3 0
  ${Do}
    ; Every round asks again, for connectors whose window came after the last round.
    StrCpy $2 0
    FindWindow $1 "${STOP_CLASS}"
    ${DoWhile} $1 <> 0
      ${If} $3 = 0
        DetailPrint "$(Stopping)"
      ${EndIf}
      SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=2000
      StrCpy $2 1
      FindWindow $1 "${STOP_CLASS}" "" "" $1
    ${Loop}
    ${If} $2 = 0
      ; No window is left; a program still ending keeps its file locked a little longer.
      ${IfNot} ${FileExists} "$INSTDIR\connector.exe"
        StrCpy $0 1
        ${Break}
      ${EndIf}
      ClearErrors
      FileOpen $1 "$INSTDIR\connector.exe" a
      ${IfNot} ${Errors}
        FileClose $1
        StrCpy $0 1
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 >= ${STOP_ROUNDS}
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro STOP_CONNECTOR ""
!insertmacro STOP_CONNECTOR "un."

; SetRunningProgramAside: $INSTDIR\connector.exe, when programs still run it, is renamed
; connector.exe.<n>.old (the running programs keep it; the next install, the uninstaller or the next
; restart of Windows removes it), so that the new one can take its place. Earlier ones that nothing
; runs any more are removed first. Sets $0 to 1 when the place is free, to 0 otherwise.
Function SetRunningProgramAside
  Push $1
  Push $2
  Delete "$INSTDIR\connector.exe.*.old"
  StrCpy $0 1
  ${If} ${FileExists} "$INSTDIR\connector.exe"
    ClearErrors
    FileOpen $1 "$INSTDIR\connector.exe" a
    ${If} ${Errors}
      StrCpy $2 1
      ${While} ${FileExists} "$INSTDIR\connector.exe.$2.old"
        IntOp $2 $2 + 1
      ${EndWhile}
      ClearErrors
      Rename "$INSTDIR\connector.exe" "$INSTDIR\connector.exe.$2.old"
      ${If} ${Errors}
        StrCpy $0 0
      ${Else}
        Delete /REBOOTOK "$INSTDIR\connector.exe.$2.old"
      ${EndIf}
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; StopRouter: stops the router's service when it is there, and waits, a bounded time, until the
; Service Control Manager reports it stopped. Sets $0 to 1 when the service is there, to 0 when it
; is not. (The program's file may stay locked a moment longer: StopConnector waits for that.)
!macro STOP_ROUTER prefix
Function ${prefix}StopRouter
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $0 0
  ; SC_MANAGER_CONNECT
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r1'
  ${If} $1 P<> 0
    ; SERVICE_STOP | SERVICE_QUERY_STATUS
    System::Call 'advapi32::OpenServiceW(p r1, w "${ROUTER_SERVICE}", i 0x24) p .r2'
    ${If} $2 P<> 0
      StrCpy $0 1
      System::Alloc 28  ; SERVICE_STATUS, dwCurrentState second
      Pop $3
      StrCpy $5 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i .r4'
        ${If} $4 = 0
          ${Break}
        ${EndIf}
        System::Call '*$3(i, i .r4)'
        ${If} $4 = 1  ; SERVICE_STOPPED
          ${Break}
        ${EndIf}
        ${If} $5 = 0
          DetailPrint "$(StoppingRouter)"
          System::Call 'advapi32::ControlService(p r2, i 1, p r3)'  ; SERVICE_CONTROL_STOP
        ${EndIf}
        IntOp $5 $5 + 1
        ${If} $5 >= ${STOP_ROUNDS}
          ${Break}
        ${EndIf}
        Sleep 250
      ${Loop}
      System::Free $3
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro STOP_ROUTER ""
!insertmacro STOP_ROUTER "un."

; RemoveRouter: stops the router's service and removes it, when it is there.
!macro REMOVE_ROUTER prefix
Function ${prefix}RemoveRouter
  Call ${prefix}StopRouter
  ${If} $0 = 1
    DetailPrint "$(RemovingRouter)"
    Push $1
    Push $2
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r1'
    ${If} $1 P<> 0
      System::Call 'advapi32::OpenServiceW(p r1, w "${ROUTER_SERVICE}", i 0x10000) p .r2'  ; DELETE
      ${If} $2 P<> 0
        System::Call 'advapi32::DeleteService(p r2)'
        System::Call 'advapi32::CloseServiceHandle(p r2)'
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    Pop $2
    Pop $1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro REMOVE_ROUTER ""
!insertmacro REMOVE_ROUTER "un."

; RestartRouter: starts the router's service again, as it was before an install that gives up.
Function RestartRouter
  Push $1
  Push $2
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r1'
  ${If} $1 P<> 0
    System::Call 'advapi32::OpenServiceW(p r1, w "${ROUTER_SERVICE}", i 0x10) p .r2'  ; SERVICE_START
    ${If} $2 P<> 0
      System::Call 'advapi32::StartServiceW(p r2, i 0, p 0)'
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; RouterFailed: ends the run when step $R1 of setting up the router's service failed with the
; Windows error $R2.
!macro ROUTER_FAILED step
  StrCpy $R1 "${step}"
  Pop $R2
  !insertmacro REFUSE ${EXIT_INSTALL_FAILED} "$(RouterFailed)"
!macroend

; InstallRouter: registers the router's service, or brings an existing registration up to date
; (program, start at boot, system account, name, description, recovery), and starts it. Ends the
; run with EXIT_INSTALL_FAILED when a step fails.
Function InstallRouter
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $5 '"$INSTDIR\connector.exe" -router'
  ; SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 3) p .r1 ?e'
  ${If} $1 P= 0
    !insertmacro ROUTER_FAILED "OpenSCManager"
  ${EndIf}
  Pop $0
  ; SERVICE_ALL_ACCESS; SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL; no
  ; account: LocalSystem.
  System::Call 'advapi32::OpenServiceW(p r1, w "${ROUTER_SERVICE}", i 0xF01FF) p .r2'
  ${If} $2 P<> 0
    System::Call 'advapi32::ChangeServiceConfigW(p r2, i 0x10, i 2, i 1, w r5, p 0, p 0, p 0, \
      w "LocalSystem", p 0, w "${ROUTER_DISPLAY}") i .r3 ?e'
    ${If} $3 = 0
      !insertmacro ROUTER_FAILED "ChangeServiceConfig"
    ${EndIf}
    Pop $0
  ${Else}
    System::Call 'advapi32::CreateServiceW(p r1, w "${ROUTER_SERVICE}", w "${ROUTER_DISPLAY}", \
      i 0xF01FF, i 0x10, i 2, i 1, w r5, p 0, p 0, p 0, p 0, p 0) p .r2 ?e'
    ${If} $2 P= 0
      !insertmacro ROUTER_FAILED "CreateService"
    ${EndIf}
    Pop $0
  ${EndIf}
  ; SERVICE_DESCRIPTIONW: a pointer to the text.
  StrLen $3 "$(RouterDescription)"
  IntOp $3 $3 + 1
  System::StrAlloc $3
  Pop $4
  System::Call 'kernel32::lstrcpyW(p r4, w "$(RouterDescription)")'
  System::Call '*(p r4) p .r0'
  System::Call 'advapi32::ChangeServiceConfig2W(p r2, i 1, p r0) i .r3 ?e'
  System::Free $0
  System::Free $4
  ${If} $3 = 0
    !insertmacro ROUTER_FAILED "ChangeServiceConfig2 (description)"
  ${EndIf}
  Pop $0
  ; Recovery: restart after 5 s, 5 s, then 60 s; the count of failures starts again after a day
  ; without one. SERVICE_FAILURE_ACTIONSW: reset period, reboot message, command, count, actions
  ; (the 0s after the first and the fourth fields keep the 64-bit pointers aligned); three
  ; SC_ACTIONs of SC_ACTION_RESTART and a delay in ms.
  System::Call '*(i 1, i 5000, i 1, i 5000, i 1, i 60000) p .r3'
  System::Call '*(i 86400, i 0, p 0, p 0, i 3, i 0, p r3) p .r4'
  System::Call 'advapi32::ChangeServiceConfig2W(p r2, i 2, p r4) i .r0 ?e'
  System::Free $4
  System::Free $3
  ${If} $0 = 0
    !insertmacro ROUTER_FAILED "ChangeServiceConfig2 (recovery)"
  ${EndIf}
  Pop $0
  DetailPrint "$(StartingRouter)"
  System::Call 'advapi32::StartServiceW(p r2, i 0, p 0) i .r3 ?e'
  Pop $0
  ; ERROR_SERVICE_ALREADY_RUNNING: fine.
  ${If} $3 = 0
  ${AndIf} $0 <> 1056
    Push $0
    !insertmacro ROUTER_FAILED "StartService"
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r2)'
  System::Call 'advapi32::CloseServiceHandle(p r1)'
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; un.EndLeftoverConnectors: ends every process that still runs $INSTDIR\connector.exe, or a program
; that an upgrade renamed aside (connector.exe.<n>.old), such as the connectors of other users'
; sessions, whose windows cannot be reached from here. Waits for each, a bounded time.
Function un.EndLeftoverConnectors
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  StrLen $8 "$INSTDIR\connector.exe."
  ; Other users' processes are open to an administrator through the debug privilege, once it is
  ; enabled (a TOKEN_PRIVILEGES of one entry: the count, the LUID, SE_PRIVILEGE_ENABLED).
  System::Call 'advapi32::OpenProcessToken(p -1, i 0x28, *p .r1) i .r2'
  ${If} $2 <> 0
    System::Call 'advapi32::LookupPrivilegeValueW(p 0, w "SeDebugPrivilege", *l .r3) i .r2'
    ${If} $2 <> 0
      System::Call '*(i 1, l r3, i 2) p .r4'
      System::Call 'advapi32::AdjustTokenPrivileges(p r1, i 0, p r4, i 0, p 0, p 0)'
      System::Free $4
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ; PROCESSENTRY32W: 568 bytes, dwSize first, th32ProcessID at offset 8.
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'
  ${If} $0 P<> -1
    System::Alloc 568
    Pop $1
    System::Call '*$1(i 568)'
    System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
    ${DoWhile} $2 <> 0
      System::Call '*$1(i, i, i .r3)'
      ; PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r3) p .r4'
      ${If} $4 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i .r2'
        StrCpy $6 0
        ${If} $2 <> 0
          StrCpy $7 $5 $8
          ${If} $5 == "$INSTDIR\connector.exe"
            StrCpy $6 1
          ${ElseIf} $7 == "$INSTDIR\connector.exe."
            StrCpy $7 $5 "" -4
            ${If} $7 == ".old"
              StrCpy $6 1
            ${EndIf}
          ${EndIf}
        ${EndIf}
        ${If} $6 = 1
          DetailPrint "$(Stopping)"
          System::Call 'kernel32::TerminateProcess(p r4, i 1)'
          System::Call 'kernel32::WaitForSingleObject(p r4, i 10000)'
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r4)'
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
    ${Loop}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function .onInit
  StrCpy $AllUsers 0
  StrCpy $NoRouter 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  ; Only an install for all users has the router; for the current user the option changes nothing.
  ClearErrors
  ${GetOptions} $R0 "/NOROUTER" $R1
  ${IfNot} ${Errors}
    StrCpy $NoRouter 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R1
  ${IfNot} ${Errors}
  ${AndIf} $AllUsers = 1
    !insertmacro REFUSE ${EXIT_BAD_COMMAND} "$(BothModes)"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CONFIG=" $DefaultConfig
  ${IfNot} ${Errors}
    ; Installing changes the current folder: a relative path is taken from where the run began.
    StrCpy $R1 $DefaultConfig
    ${If} $DefaultConfig != ""
      GetFullPathName $DefaultConfig $DefaultConfig
    ${EndIf}
    ClearErrors
    FileOpen $R2 "$DefaultConfig" r
    ${If} ${Errors}
    ${OrIf} $DefaultConfig == ""
      !insertmacro REFUSE ${EXIT_BAD_COMMAND} "$(NoConfigFile)"
    ${EndIf}
    FileClose $R2
  ${EndIf}

  ${If} $AllUsers = 1
    Call IsAdmin
    ${If} $0 <> 1
      !insertmacro REFUSE ${EXIT_NEEDS_ADMIN} "$(NeedsAdmin)"
    ${EndIf}
    ReadRegStr $R1 HKCU "${UNINST_KEY}" "InstallLocation"
    ${If} $R1 != ""
      !insertmacro REFUSE ${EXIT_OTHER_INSTALL} "$(PerUserThere)"
    ${EndIf}
    SetShellVarContext all
    ReadRegStr $INSTDIR HKLM "${UNINST_KEY}" "InstallLocation"
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$PROGRAMFILES64\Ringward"
    ${EndIf}
    StrCpy $DoneText "$(FinishTextAll)"
  ${Else}
    ReadRegStr $R1 HKLM "${UNINST_KEY}" "InstallLocation"
    ${If} $R1 != ""
      !insertmacro REFUSE ${EXIT_OTHER_INSTALL} "$(PerMachineThere)"
    ${EndIf}
    StrCpy $DoneText "$(FinishText)"
  ${EndIf}
FunctionEnd

; The uninstaller removes the installation that it belongs to: for all users when the machine's
; entry names its folder.
Function un.onInit
  StrCpy $AllUsers 0
  ReadRegStr $R1 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $R1 == $INSTDIR
    StrCpy $AllUsers 1
    Call un.IsAdmin
    ${If} $0 <> 1
      !insertmacro REFUSE ${EXIT_NEEDS_ADMIN} "$(NeedsAdmin)"
    ${EndIf}
    SetShellVarContext all
    StrCpy $KeptText "$(KeptSettingsAll)"
  ${Else}
    StrCpy $KeptText "$(KeptSettings)"
  ${EndIf}
FunctionEnd

Section "Ringward"
  StrCpy $R3 0
  ${If} $AllUsers = 1
    Call StopRouter
    StrCpy $R3 $0
    ; Connectors of every session run the program: it is moved aside for them, and each one starts
    ; the new program as it registers with the restarted router, which hands its registration over.
    Call SetRunningProgramAside
  ${Else}
    Call StopConnector
  ${EndIf}
  ${If} $0 = 0
    ; Nothing was replaced: the router goes on serving as before.
    ${If} $R3 = 1
      Call RestartRouter
    ${EndIf}
    MessageBox MB_ICONSTOP|MB_OK "$(StillRunning)" /SD IDOK
    Abort "$(StillRunning)"
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=connector.exe" "${CONNECTOR}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Both shortcuts start in the program's folder (the current output path).
  CreateShortcut "$SMSTARTUP\Ringward.lnk" "$INSTDIR\connector.exe" "" \
    "$INSTDIR\connector.exe" 0 SW_SHOWNORMAL "" "$(StartupShortcutText)"
  CreateShortcut "$SMPROGRAMS\Ringward.lnk" "$INSTDIR\connector.exe" "-ui" \
    "$INSTDIR\connector.exe" 0 SW_SHOWNORMAL "" "$(MenuShortcutText)"

  ; SHCTX: HKLM for all users, HKCU otherwise.
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\connector.exe"
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $1 $2 $3
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" $1

  ${If} $DefaultConfig != ""
    ; %ProgramData%, which is $APPDATA for all users.
    SetShellVarContext all
    StrCpy $R2 "$APPDATA\Ringward"
    ${If} $AllUsers = 0
      SetShellVarContext current
    ${EndIf}
    StrCpy $R1 "$R2\config.json"
    ClearErrors
    CreateDirectory "$R2"
    CopyFiles /SILENT "$DefaultConfig" "$R1"
    ${If} ${Errors}
    ${OrIfNot} ${FileExists} "$R1"
      !insertmacro REFUSE ${EXIT_BAD_COMMAND} "$(ConfigNotCopied)"
    ${EndIf}
  ${EndIf}

  ; Each user's log-on starts that user's own connector; none runs for the administrator here.
  ; The router starts last, once the default configuration that gives it its address is in place.
  ${If} $AllUsers = 0
    Exec '"$INSTDIR\connector.exe"'
  ${ElseIf} $NoRouter = 1
    Call RemoveRouter
  ${Else}
    Call InstallRouter
  ${EndIf}
SectionEnd

Section "Uninstall"
  ; The router first: a service that is still registered would start the program again.
  ${If} $AllUsers = 1
    Call un.RemoveRouter
  ${EndIf}
  Call un.StopConnector
  ${If} $AllUsers = 1
    Call un.EndLeftoverConnectors
  ${EndIf}
  ; The program goes first: while it cannot be removed, everything else stays as it was.
  Delete "$INSTDIR\connector.exe"
  Delete "$INSTDIR\connector.exe.*.old"
  ${If} $0 = 0
  ${AndIf} $AllUsers = 0
  ${OrIf} ${FileExists} "$INSTDIR\connector.exe"
    MessageBox MB_ICONSTOP|MB_OK "$(StillRunning)" /SD IDOK
    Abort "$(StillRunning)"
  ${EndIf}

  Delete "$SMSTARTUP\Ringward.lnk"
  Delete "$SMPROGRAMS\Ringward.lnk"
  DeleteRegKey SHCTX "${UNINST_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: the folder may hold what the user put there.
  RMDir "$INSTDIR"
  DetailPrint "$KeptText"
SectionEnd
