; The Windows installer: per user, without administrator rights, into
; %LOCALAPPDATA%\Programs\poverka, with a Start-menu entry and an uninstaller
; that removes exactly what was installed. Silent with /S.
;   makensis -DSTAGE=<folder of the files> -DFILES=<uninstall list .nsh>
;            -DOUTFILE=<setup .exe> poverka.nsi
; tools/windows.sh stages the files and writes the list.
; A 64-bit installer: the program is 64-bit, and Wine without its 32-bit
; part runs it too.
Target amd64-unicode
!ifndef STAGE
  !error "STAGE: the folder of the files to install"
!endif
!ifndef FILES
  !error "FILES: the uninstaller's list of those files"
!endif
!ifndef OUTFILE
  !error "OUTFILE: the installer to write"
!endif
!define VERSION "1.0.0"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\poverka"

Name "poverka ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\poverka"
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\poverka.lnk" "$INSTDIR\poverka.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "poverka"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\poverka.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only the installed files and the folders they made: a folder the user chose
; that held files of its own keeps them.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\poverka.lnk"
  !include "${FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
