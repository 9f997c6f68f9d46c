#!/usr/bin/env python3
"""Reads a Windows executable with an independent PE reader (Debian's python3-pefile) and
checks what the launcher promises of it: 64-bit, the subsystem, its resources and that it
needs no DLL but Windows' own.

check_pe.py FILE gui|console [--resources VERSION]
"""
import re
import sys

import pefile

# DLLs every Windows has; anything else (a C++ runtime, Qt, OpenSSL) would have to ship
# beside the executable, and the self-update replaces one file only.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d3d9.dll",
    "dnsapi.dll", "dwmapi.dll", "dwrite.dll", "gdi32.dll", "imm32.dll", "iphlpapi.dll",
    "kernel32.dll", "msvcrt.dll", "mpr.dll", "netapi32.dll", "ole32.dll", "oleaut32.dll",
    "setupapi.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "uxtheme.dll",
    "version.dll", "winmm.dll", "ws2_32.dll", "wtsapi32.dll", "secur32.dll", "ntdll.dll",
}


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def resources(pe, type_id):
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id == type_id:
            for name in entry.directory.entries:
                for language in name.directory.entries:
                    yield pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)


def main():
    path, subsystem = sys.argv[1], sys.argv[2]
    version = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--resources" else None
    pe = pefile.PE(path)

    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        fail("not an x86-64 executable")
    wanted = {"gui": "IMAGE_SUBSYSTEM_WINDOWS_GUI", "console": "IMAGE_SUBSYSTEM_WINDOWS_CUI"}
    if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE[wanted[subsystem]]:
        fail("subsystem is %d, not %s" % (pe.OPTIONAL_HEADER.Subsystem, wanted[subsystem]))

    imported = sorted(entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT)
    foreign = [dll for dll in imported
               if dll not in SYSTEM_DLLS and not dll.startswith(("api-ms-win-", "ext-ms-"))]
    if foreign:
        fail("needs DLLs Windows does not have: " + ", ".join(foreign))

    if version:
        if not list(resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])):
            fail("no icon")
        fixed = pe.VS_FIXEDFILEINFO[0]
        numbers = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        for what, text in (("file", numbers(fixed.FileVersionMS, fixed.FileVersionLS)),
                           ("product", numbers(fixed.ProductVersionMS, fixed.ProductVersionLS))):
            if text != version:
                fail("%s version is %s, not %s" % (what, text, version))
        manifests = [data.decode("utf-8", "replace")
                     for data in resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])]
        if len(manifests) != 1:
            fail("%d application manifests, not one" % len(manifests))
        if not re.search(r'level="asInvoker"', manifests[0]):
            fail("the manifest does not run the launcher asInvoker")
        if not re.search(r'name="Microsoft\.Windows\.Common-Controls"[^>]*version="6\.',
                         manifests[0], re.S) and not re.search(
                             r'version="6\.[^"]*"[^>]*name="Microsoft\.Windows\.Common-Controls"',
                             manifests[0], re.S):
            fail("the manifest does not ask for Common Controls 6")

    print("ok: %s imports %s" % (path, ", ".join(imported)))


main()
