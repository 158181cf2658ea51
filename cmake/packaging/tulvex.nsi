; The Windows installer of Tulvex (makensis, from `make windows-installer`): a per-user
; install into %LOCALAPPDATA%\Programs\Tulvex that needs no administrator rights, a Start-menu
; shortcut, and an entry in "Apps & features" whose uninstaller removes the program and keeps
; the user's data (%USERPROFILE%\.tulvex) unless asked to remove it too.
;
; Defines given by the build: VERSION, BINDIR (tulvex.exe and tulvex-desktop.exe), READERDIR
; (tulvex-audio-reader.exe), UIDIR (the page files),
; ICON (the program's icon), OUTFILE.

; A 64-bit installer for the 64-bit programs (it also runs where only 64-bit Windows is).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tulvex"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Tulvex ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\Tulvex"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Tulvex"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Tulvex installer"
VIAddVersionKey "LegalCopyright" "Tulvex"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Tulvex" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  ; A running copy holds its files: the desktop program is asked to quit first.
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM tulvex-desktop.exe'
  Pop $0
  File "${BINDIR}\tulvex.exe"
  File "${BINDIR}\tulvex-desktop.exe"
  File "${READERDIR}\tulvex-audio-reader.exe"
  SetOutPath "$INSTDIR\ui"
  File "${UIDIR}\*.html"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall Tulvex.exe"

  CreateShortcut "$SMPROGRAMS\Tulvex.lnk" "$INSTDIR\tulvex-desktop.exe" "" \
    "$INSTDIR\tulvex-desktop.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tulvex"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tulvex"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tulvex-desktop.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall Tulvex.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall Tulvex.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The size shown in "Apps & features", in KiB.
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "un.Tulvex" UnSecProgram
  SectionIn RO
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM tulvex-desktop.exe'
  Pop $0
  Sleep 1000
  Delete "$INSTDIR\tulvex.exe"
  Delete "$INSTDIR\tulvex-desktop.exe"
  Delete "$INSTDIR\tulvex-audio-reader.exe"
  RMDir /r "$INSTDIR\ui"
  Delete "$INSTDIR\Uninstall Tulvex.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tulvex.lnk"
  ; Starting at login points at the program just removed.
  DeleteRegValue HKCU "${RUN_KEY}" "Tulvex"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Not chosen unless the user ticks it: settings, learned transitions and logs stay for a
; later install.
Section /o "un.Also remove my settings and learned data (.tulvex in my user folder)" UnSecData
  RMDir /r "$PROFILE\.tulvex"
SectionEnd
