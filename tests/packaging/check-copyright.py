#!/usr/bin/env python3
"""Checks that debian/copyright carries LICENSE as it stands: the same copyright line and the
same licence text (in the file's own form: lines indented by one space, "." for an empty one),
so the package never ships another licence than the project's."""
import re
import sys


def main():
    licence_path, copyright_path = sys.argv[1:3]
    licence = open(licence_path, encoding="utf-8").read()
    match = re.fullmatch(r"MIT License\n\nCopyright \(c\) ([^\n]+)\n\n(.*?)\n*", licence, re.S)
    if not match:
        print(f"{licence_path} is not the MIT licence with one copyright line")
        return 1
    holder, text = match.groups()
    copyright_text = open(copyright_path, encoding="utf-8").read()
    if f"\nCopyright: {holder}\n" not in copyright_text:
        print(f"{copyright_path} does not say 'Copyright: {holder}'")
        return 1
    wanted = "\n".join(" " + line if line else " ." for line in text.split("\n"))
    stanza = copyright_text.split("\n\nLicense: Expat\n", 1)
    if len(stanza) != 2 or stanza[1].rstrip("\n") != wanted:
        print(f"the licence text of {copyright_path} is not the one in {licence_path}")
        return 1
    print(f"{copyright_path} carries {licence_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
