#!/usr/bin/env python3
"""Checks the libpelvane-win32.so that ships: its dynamic symbols are exactly the Windows
functions that our windows.h and setupapi.h declare and the I/O manager's registration
(RegisterDriver and DevicePath of pelvane/io_manager.h), so no test hook and nothing of the C++
runtime. With --load it also loads the library and makes one call through it."""
import argparse
import ctypes
import re
import subprocess
import sys

REGISTRATION = {"pelvane::winapi::RegisterDriver", "pelvane::winapi::DevicePath"}


def declared_functions(include_dir):
    names = set()
    for header in ("windows.h", "setupapi.h"):
        with open(f"{include_dir}/{header}", encoding="utf-8") as text:
            names |= set(re.findall(r"\bWINAPI\s+(\w+)\s*\(", text.read()))
    return names


def defined_symbols(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                             capture_output=True, text=True).stdout
    # "address type name(arguments)": the name without its arguments.
    return {line.split(" ", 2)[2].split("(")[0] for line in listing.splitlines()}


def serves_a_call(library):
    win32 = ctypes.CDLL(library)
    win32.CreateEventA.restype = ctypes.c_void_p
    win32.CreateEventA.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
    win32.CloseHandle.argtypes = [ctypes.c_void_p]
    event = win32.CreateEventA(None, 0, 0, None)
    return event is not None and win32.CloseHandle(event) == 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("include_dir")
    parser.add_argument("--load", action="store_true")
    args = parser.parse_args()

    declared = declared_functions(args.include_dir)
    if len(declared) < 20:
        print(f"only {sorted(declared)} found declared in {args.include_dir}", file=sys.stderr)
        return 1
    expected = declared | REGISTRATION
    defined = defined_symbols(args.library)
    if defined != expected:
        print(f"exported but not expected: {sorted(defined - expected)}", file=sys.stderr)
        print(f"expected but not exported: {sorted(expected - defined)}", file=sys.stderr)
        return 1
    if args.load and not serves_a_call(args.library):
        print("the library does not create and close an event", file=sys.stderr)
        return 1
    print(f"{args.library}: {len(defined)} dynamic symbols, as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
