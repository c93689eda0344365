#!/usr/bin/env python3
"""Checks that source folders use only the folders below them.

Usage: check_layers.py SRC_DIR FOLDER...

FOLDER... is the folder order, lowest first (the top-level CMakeLists.txt passes it).
A folder may include ("<folder>/..."), link (tegu_<lib>) and QML-import (Tegu.<Module>)
only itself and the folders before it; folders before "markdown" never link QtQuick.
Every violation is printed as "<path>:<line>: <what>"; the exit status is 1 if any.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
IMPORT_RE = re.compile(r"^\s*import\s+(Tegu(?:\.\w+)*)")
TARGET_RE = re.compile(r"\btegu_([a-z0-9_]+)")
QUICK_RE = re.compile(r"\bQt6?::(?:Quick\w*|WebEngineQuick)\b")
DECLARED_RE = re.compile(r"\btegu_library\(\s*([A-Za-z0-9_]+)")
# The folder from which on QtQuick may be linked.
FIRST_QUICK_FOLDER = "markdown"


def library_name(folder):
    return folder.replace("/", "_")


def module_uri(folder):
    parts = ["Tegu"]
    for part in folder.split("/"):
        parts.append("".join(word.capitalize() for word in part.split("_")))
    return ".".join(parts)


class Layers:
    def __init__(self, folders):
        self.rank = {folder: i for i, folder in enumerate(folders)}
        self.by_library = {library_name(f): f for f in folders}
        self.by_uri = {module_uri(f): f for f in folders}
        # Longest first, so "views/chat" wins over a shorter prefix.
        self.prefixes = sorted(folders, key=len, reverse=True)

    def folder_of(self, relative_path):
        for folder in self.prefixes:
            if relative_path.startswith(folder + "/"):
                return folder
        return None

    def above(self, user, used):
        """True when `used` may not be used by `user`."""
        return used != user and self.rank[used] > self.rank[user]

    def quick_forbidden(self, folder):
        first = self.rank.get(FIRST_QUICK_FOLDER)
        return first is not None and self.rank[folder] < first


def strip_cmake_comment(line):
    return line.split("#", 1)[0]


def check_file(layers, src_dir, relative, folder, problems):
    path = os.path.join(src_dir, relative)
    shown = os.path.join(os.path.basename(os.path.normpath(src_dir)), relative)
    name = os.path.basename(relative)
    is_cmake = name == "CMakeLists.txt" or name.endswith(".cmake")
    is_qml = name.endswith(".qml") or name == "qmldir"
    if not (is_cmake or is_qml or name.endswith(SOURCE_SUFFIXES)):
        return
    with open(path, encoding="utf-8", errors="replace") as handle:
        lines = handle.readlines()

    def report(number, text):
        problems.append(f"{shown}:{number}: {text}")

    for number, line in enumerate(lines, 1):
        if is_cmake:
            code = strip_cmake_comment(line)
            declared = DECLARED_RE.search(code)
            if declared and declared.group(1) != library_name(folder):
                report(number, f"declares tegu_{declared.group(1)}; the library of {folder} is "
                               f"tegu_{library_name(folder)}")
            for match in TARGET_RE.finditer(code):
                library = match.group(1)
                for suffix in ("plugin_init", "plugin"):
                    if library not in layers.by_library and library.endswith(suffix):
                        library = library[: -len(suffix)]
                used = layers.by_library.get(library)
                if used and layers.above(folder, used):
                    report(number, f"links {match.group(0)} ({used} is above {folder})")
            if layers.quick_forbidden(folder):
                for match in QUICK_RE.finditer(code):
                    report(number, f"links {match.group(0)} ({folder} is below {FIRST_QUICK_FOLDER})")
        elif is_qml:
            match = IMPORT_RE.match(line)
            if match:
                uri = match.group(1)
                used = layers.by_uri.get(uri)
                if used is None:
                    report(number, f"imports {uri}, which no folder provides")
                elif layers.above(folder, used):
                    report(number, f"imports {uri} ({used} is above {folder})")
        else:
            match = INCLUDE_RE.match(line)
            if match:
                used = layers.folder_of(match.group(1))
                if used and layers.above(folder, used):
                    report(number, f'includes "{match.group(1)}" ({used} is above {folder})')


def check_tree(src_dir, folders):
    layers = Layers(folders)
    problems = []
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        for name in sorted(files):
            relative = os.path.relpath(os.path.join(root, name), src_dir).replace(os.sep, "/")
            folder = layers.folder_of(relative)
            if folder is None:
                shown = os.path.join(os.path.basename(os.path.normpath(src_dir)), relative)
                problems.append(f"{shown}: its folder is not in the folder order")
                continue
            check_file(layers, src_dir, relative, folder, problems)
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src_dir, folders = argv[1], argv[2:]
    problems = check_tree(src_dir, folders)
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} use(s) of a higher folder; the order is: {' <- '.join(folders)}")
        return 1
    print(f"layers hold for {len(folders)} folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
