; The Ringward connector's installer for Windows: a per-user install (no administrator rights) into
; the user's local programs folder, a Startup shortcut that starts the windowless connector at every
; log-on, a Start-menu entry that opens the settings page, an entry among the user's installed
; programs, and an uninstaller. Texts in English and French, chosen from the system language.
;
; Built by installer/windows/CMakeLists.txt, which defines VERSION (the project's version),
; CONNECTOR (the built connector.exe) and OUTFILE (the installer to write).
;
; A running connector is asked to stop before its program is replaced or removed: every connector
; has a hidden top-level window of the class "RingwardStopNotifications" and ends cleanly on
; WM_CLOSE. The user's settings and log (%AppData%\orbelo-connector) belong to the user: neither the
; installer nor the uninstaller ever touches them.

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
; How long to wait for running connectors to end, in rounds of a quarter of a second.
!define STOP_ROUNDS 80

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Ringward"
; An upgrade goes where the program already is.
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

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_TEXT "$(FinishText)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "$(KeptSettings)"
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
LangString Stopping ${LANG_ENGLISH} "Stopping the running Ringward connector..."
LangString Stopping ${LANG_FRENCH} "Arrêt du connecteur Ringward en cours d'exécution..."
LangString StillRunning ${LANG_ENGLISH} "The Ringward connector is still running and could not be stopped. Close it, then try again."
LangString StillRunning ${LANG_FRENCH} "Le connecteur Ringward fonctionne toujours et n'a pas pu être arrêté. Fermez-le, puis réessayez."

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

Section "Ringward"
  SetShellVarContext current
  Call StopConnector
  ${If} $0 = 0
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

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\connector.exe"
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $1 $2 $3
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $1

  Exec '"$INSTDIR\connector.exe"'
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.StopConnector
  ; The program goes first: while it cannot be removed, everything else stays as it was.
  Delete "$INSTDIR\connector.exe"
  ${If} $0 = 0
  ${OrIf} ${FileExists} "$INSTDIR\connector.exe"
    MessageBox MB_ICONSTOP|MB_OK "$(StillRunning)" /SD IDOK
    Abort "$(StillRunning)"
  ${EndIf}

  Delete "$SMSTARTUP\Ringward.lnk"
  Delete "$SMPROGRAMS\Ringward.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: the folder may hold what the user put there.
  RMDir "$INSTDIR"
  DetailPrint "$(KeptSettings)"
SectionEnd
