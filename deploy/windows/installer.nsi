; The Quillmoor installer: Launcher2.exe alone, per user, without elevation. The game itself
; arrives with the launcher's first update, into the same folder, so the folder must stay
; writable by the player: never under Program Files. makensis runs in this folder: relative
; paths below start here.
;
; makensis -DLAUNCHER_EXE=<Launcher2.exe> -DOUTFILE=<QuillmoorSetup-VERSION.exe>
;          -DVERSION=<VERSION> installer.nsi
;
; VERSION is project()'s in CMakeLists.txt: the build passes PROJECT_VERSION, scripts/windows
; reads it from the CMake cache.

; A 64-bit installer for a 64-bit launcher.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION
    !error "VERSION is not defined"
!endif

!define PRODUCT "Quillmoor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\${PRODUCT}"
Icon "../../resources/launcher.ico"
UninstallIcon "../../resources/launcher.ico"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}.0"
VIAddVersionKey "ProductVersion" "${VERSION}.0"
VIAddVersionKey "LegalCopyright" "Quillmoor"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Launcher"
    SetShellVarContext current
    SetOutPath "$INSTDIR"
    File "/oname=Launcher2.exe" "${LAUNCHER_EXE}"
    WriteUninstaller "$INSTDIR\Uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Launcher2.exe"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Launcher2.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Everything in the folder goes: the launcher and what it downloaded there. The folder is
; always the one above, never one the player picked, so nothing else can be in its way.
Section "Uninstall"
    SetShellVarContext current
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    RMDir /r "$LOCALAPPDATA\${PRODUCT}"
SectionEnd
