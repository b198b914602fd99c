; The Windows setup program: installs the launcher for the current user,
; without administrator rights, into %LOCALAPPDATA%\Programs\Talvor Launcher,
; with a Start-menu shortcut and an entry under "Installed apps". Its
; uninstaller removes exactly that, and the web view's cache; the player's
; data folder (%APPDATA%\com.kestrelworks.talvor-launcher: game, invite key)
; is never touched.
;
; make-setup.sh builds it; it defines VERSION, OUTFILE, ICON, FILES (an
; include with the TalvorFiles macros for the files to install) and, when
; signing, SIGN (a command that signs the file it is given in place).

Unicode true
; Debian's Wine runs 64-bit programs only, and so does every Windows the
; launcher runs on.
Target amd64-unicode
SetCompressor /SOLID /FINAL lzma
; The files keep their dates, which make-setup.sh sets to the commit's.
SetDateSave on
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Talvor Launcher"
!define PUBLISHER "Kestrel Works"
!define APP_ID "com.kestrelworks.talvor-launcher"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define PROGRAM "talvor-launcher.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The client id of the Microsoft Edge WebView2 runtime, under which its
; updater records the installed version ("pv") per machine and per user.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
; Where the player's data stays, in the uninstaller's words.
!define DATA_NOTE "Your game and invite key stay in %APPDATA%\${APP_ID}. Delete that folder to remove them (or run $\"talvor-launcher uninstall-game --forget-key$\" in a console before uninstalling)."

!ifdef SIGN
  !finalize '"${SIGN}" "%1"'
  !uninstfinalize '"${SIGN}" "%1"'
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "${FILES}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the installed version is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PUBLISHER}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be removed from the folder below. ${DATA_NOTE}"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${PRODUCT} has been removed.$\r$\n$\r$\n${DATA_NOTE}"
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

; Sets $R0 to 1 when FILE in the installation folder is open as a running
; program or a library of one: Windows refuses such a file for writing.
!macro TalvorInUse FILE
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    ClearErrors
    FileOpen $0 "$INSTDIR\${FILE}" a
    ${If} ${Errors}
      StrCpy $R0 1
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

; Waits until no program of the installation runs: the player is asked to
; close it and try again, or gives up. A silent run gives up at once, so a
; running launcher is never overwritten or removed under it.
!macro TalvorEnsureNotRunning UN
Function ${UN}EnsureNotRunning
  ${Do}
    StrCpy $R0 0
    !insertmacro TalvorProgramsInUse
    ${If} $R0 = 0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Close its window, and any talvor-launcher command in a console, then choose Retry." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "${PRODUCT} is running: close it, then run this again."
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro TalvorEnsureNotRunning ""
!insertmacro TalvorEnsureNotRunning "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; The launcher cannot show its page without the WebView2 runtime, which the
; setup neither ships nor fetches: it says so and offers Microsoft's page. A
; silent run does not ask.
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "The Microsoft Edge WebView2 Runtime was not found."
    MessageBox MB_YESNO|MB_ICONINFORMATION \
      "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which was not found on this computer.$\r$\n$\r$\nOpen Microsoft's download page for it now?" \
      /SD IDNO IDNO done
    ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found."
  ${EndIf}
  done:
FunctionEnd

Section
  Call EnsureNotRunning
  SetOutPath "$INSTDIR"
  !insertmacro TalvorInstallFiles
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  Call CheckWebView2
SectionEnd

Section "Uninstall"
  Call un.EnsureNotRunning
  !insertmacro TalvorDeleteFiles
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: whatever else lies there is not ours.
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The web view's own cache. Never the data folder in %APPDATA%.
  ${If} $LOCALAPPDATA != ""
    RMDir /r "$LOCALAPPDATA\${APP_ID}"
  ${EndIf}
  DetailPrint "${DATA_NOTE}"
SectionEnd
