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

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!ifndef VERSION
    !error "VERSION is not defined"
!endif

!define PRODUCT "Quillmoor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Release paths may take 200 of Windows' 260 characters below the folder (launcher-publish
; holds them to it).
!define MAX_FOLDER_LENGTH 60

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The trailing backslash keeps the folder page's Browse from appending the name itself:
; VerifyFolder alone decides when it is appended.
InstallDir "$LOCALAPPDATA\${PRODUCT}\"
; A reinstall goes where the last install went; /D= still overrides both.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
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

DirText "Quillmoor and the game it downloads will be installed in this folder. To choose \
another one, click Browse. A folder that already holds other files gets a Quillmoor folder \
of its own inside it." "Install folder"
Page directory "" DirectoryShow DirectoryLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Sets $R9 to 1 when the folder $R0 lies in or is the folder $R1.
Function IsWithin
    StrCpy $R9 0
    StrLen $R2 $R1
    ${If} $R2 > 0
        StrCpy $R3 $R0 $R2
        StrCpy $R4 $R0 1 $R2
        ${If} $R3 == $R1 ; StrCmp ignores case, as Windows' paths do
        ${AndIf} $R4 == ""
            StrCpy $R9 1
        ${ElseIf} $R3 == $R1
        ${AndIf} $R4 == "\"
            StrCpy $R9 1
        ${EndIf}
    ${EndIf}
FunctionEnd

; Settles $INSTDIR: a folder that holds anything but a Quillmoor install gets one of its own
; inside it, so the uninstaller, which removes its whole folder, never takes anything else.
; Sets $R8 to the reason the folder is refused, or to "" when it is fine.
Function VerifyFolder
    GetFullPathName $R0 $INSTDIR
    ${If} $R0 == ""
        StrCpy $R0 $INSTDIR
    ${EndIf}
    ; A drive root keeps its backslash, every other folder loses it.
    StrCpy $R1 $R0 "" -1
    StrLen $R2 $R0
    ${If} $R1 == "\"
    ${AndIf} $R2 > 3
        StrCpy $R0 $R0 -1
    ${EndIf}

    StrCpy $R5 0 ; 1 when the folder holds something
    ${If} ${FileExists} "$R0\*.*"
        FindFirst $R6 $R7 "$R0\*.*"
        ${DoWhile} $R7 != ""
            ${If} $R7 != "."
            ${AndIf} $R7 != ".."
                StrCpy $R5 1
                ${Break}
            ${EndIf}
            FindNext $R6 $R7
        ${Loop}
        FindClose $R6
    ${ElseIf} ${FileExists} "$R0"
        StrCpy $R5 1 ; a file of that name
    ${EndIf}
    ${If} $R5 == 1
    ${AndIfNot} ${FileExists} "$R0\Launcher2.exe"
        StrCpy $R1 $R0 "" -1
        ${If} $R1 == "\"
            StrCpy $R0 "$R0${PRODUCT}"
        ${Else}
            StrCpy $R0 "$R0\${PRODUCT}"
        ${EndIf}
    ${ElseIf} $R5 == 1
    ${AndIfNot} ${FileExists} "$R0\Uninstall.exe"
        StrCpy $R0 "$R0\${PRODUCT}"
    ${EndIf}
    StrCpy $INSTDIR $R0

    StrCpy $R8 ""
    StrCpy $R1 $PROGRAMFILES
    Call IsWithin
    StrCpy $R5 $R9
    StrCpy $R1 $PROGRAMFILES64
    Call IsWithin
    IntOp $R5 $R5 | $R9
    StrCpy $R1 $PROGRAMFILES32
    Call IsWithin
    IntOp $R5 $R5 | $R9
    ; A 64-bit installer's $PROGRAMFILES32 can be the 64-bit folder: the environment names both.
    ReadEnvStr $R1 "ProgramFiles(x86)"
    Call IsWithin
    IntOp $R5 $R5 | $R9
    ReadEnvStr $R1 "ProgramW6432"
    Call IsWithin
    IntOp $R5 $R5 | $R9
    ${If} $R5 == 1
        StrCpy $R8 "Quillmoor cannot be installed in $INSTDIR: Program Files is not writable \
without administrator rights, and the launcher updates the game in its own folder. Please \
choose another folder."
        Return
    ${EndIf}
    StrCpy $R1 $WINDIR
    Call IsWithin
    ${If} $R9 == 1
        StrCpy $R8 "Quillmoor cannot be installed in $INSTDIR: it is inside the Windows \
folder. Please choose another folder."
        Return
    ${EndIf}
    StrLen $R2 $INSTDIR
    ${If} $R2 > ${MAX_FOLDER_LENGTH}
        StrCpy $R8 "Quillmoor cannot be installed in $INSTDIR: the path is $R2 characters \
long, and the game's files need it to be at most ${MAX_FOLDER_LENGTH}. Please choose a \
shorter folder."
        Return
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\*.*"
        FindFirst $R6 $R7 "$INSTDIR\*.*"
        StrCpy $R5 0
        ${DoWhile} $R7 != ""
            ${If} $R7 != "."
            ${AndIf} $R7 != ".."
                StrCpy $R5 1
                ${Break}
            ${EndIf}
            FindNext $R6 $R7
        ${Loop}
        FindClose $R6
        ${If} $R5 == 1
        ${AndIfNot} ${FileExists} "$INSTDIR\Uninstall.exe"
            StrCpy $R8 "Quillmoor cannot be installed in $INSTDIR: the folder already holds \
other files, which uninstalling would remove. Please choose another folder."
            Return
        ${EndIf}
    ${ElseIf} ${FileExists} "$INSTDIR"
        StrCpy $R8 "Quillmoor cannot be installed in $INSTDIR: a file of that name is in the \
way. Please choose another folder."
    ${EndIf}
FunctionEnd

; A silent /D= never shows the folder page, so the same checks run here.
Function .onInit
    StrCpy $R1 $INSTDIR "" -1
    StrLen $R2 $INSTDIR
    ${If} $R1 == "\"
    ${AndIf} $R2 > 3
        StrCpy $INSTDIR $INSTDIR -1
    ${EndIf}
    ${If} ${Silent}
        Call VerifyFolder
        ${If} $R8 != ""
            MessageBox MB_OK|MB_ICONSTOP "$R8" /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

; The page shows the default with the backslash it was given above.
Function DirectoryShow
    FindWindow $0 "#32770" "" $HWNDPARENT
    GetDlgItem $0 $0 1019
    SendMessage $0 ${WM_SETTEXT} 0 "STR:$INSTDIR"
FunctionEnd

Function DirectoryLeave
    StrCpy $0 $INSTDIR
    Call VerifyFolder
    ${If} $R8 != ""
        MessageBox MB_OK|MB_ICONSTOP "$R8"
        StrCpy $INSTDIR $0 ; the player's own text stays to be corrected
        Abort
    ${EndIf}
FunctionEnd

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
    ; KiB; the launcher keeps it true after each update.
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Everything in the uninstaller's own folder goes: the launcher and what it downloaded there.
; The installer only ever picked an empty folder or a Quillmoor one, so nothing else is in it.
Section "Uninstall"
    SetShellVarContext current
    ; An older copy's uninstaller leaves the entry and shortcut of the install that replaced it.
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 == $INSTDIR
    ${OrIf} $0 == ""
        Delete "$SMPROGRAMS\${PRODUCT}.lnk"
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
    ; Never a drive's root, whatever the folder became since.
    StrLen $1 $INSTDIR
    ${If} $1 > 3
        RMDir /r "$INSTDIR"
    ${EndIf}
SectionEnd
