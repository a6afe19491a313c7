#!/usr/bin/env python3
"""Checks that the include lines of src/ point down the layers.

    check_layering.py SRC            checks the tree, prints every upward include
    check_layering.py --self-test SRC  checks that the check passes on a copy of
                                      SRC and fails once upward includes are added

Layers, bottom to top: vardel_vless with vardel_vless_platform_interface (one
library; each includes the other); core; models and platform (side by side,
neither includes the other); services; widgets; screens; app; main.cpp.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

# What each folder of src/ may include.
ALLOWED = {
    "vardel_vless": {"vardel_vless", "vardel_vless_platform_interface"},
    "vardel_vless_platform_interface": {"vardel_vless", "vardel_vless_platform_interface"},
    "core": {"vardel_vless", "vardel_vless_platform_interface", "core"},
    "models": {"vardel_vless", "vardel_vless_platform_interface", "core", "models"},
    "platform": {"vardel_vless", "vardel_vless_platform_interface", "core", "platform"},
    "services": {"vardel_vless", "vardel_vless_platform_interface", "core", "models", "platform", "services"},
    "widgets": {"vardel_vless", "vardel_vless_platform_interface", "core", "models", "platform", "services", "widgets"},
    "screens": {"vardel_vless", "vardel_vless_platform_interface", "core", "models", "platform", "services", "widgets", "screens"},
    "app": {"vardel_vless", "vardel_vless_platform_interface", "core", "models", "platform", "services", "widgets", "screens", "app"},
}
TOP = "main.cpp"  # the entry point includes anything
ORDER = ["vardel_vless", "vardel_vless_platform_interface", "core", "models", "platform", "services", "widgets", "screens", "app"]

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inl", ".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)', re.MULTILINE)
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.DOTALL)


def layer_of(relative):
    """The layer of a path relative to src/: its first folder, or the top for main.cpp."""
    parts = relative.split("/")
    if len(parts) == 1:
        return TOP if parts[0] == TOP else None
    return parts[0]


def rule_text(layer):
    allowed = [name for name in ORDER if name in ALLOWED[layer]]
    return "%s includes only %s" % (layer, ", ".join(allowed))


def resolve(src, including, target, quoted):
    """The included file as a path relative to src/, or None when it lies outside."""
    candidates = []
    if quoted:
        # A quoted include is looked up beside the including file first.
        candidates.append(os.path.join(os.path.dirname(os.path.join(src, including)), target))
    candidates.append(os.path.join(src, target))
    root = os.path.realpath(src)
    for candidate in candidates:
        path = os.path.normpath(candidate)
        if not os.path.isfile(path):
            continue
        real = os.path.realpath(path)
        if real.startswith(root + os.sep):
            return os.path.relpath(real, root).replace(os.sep, "/")
        return None
    # Not on disk (generated headers such as core/build_settings.h): its
    # folder still names the layer when the include is written from src/.
    normal = os.path.normpath(target).replace(os.sep, "/")
    if quoted and normal.split("/")[0] in ALLOWED:
        return normal
    return None


def masked(text):
    """The text with block comments blanked, lines kept where they were."""
    return BLOCK_COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def check(src):
    """Every broken rule in src/ as 'file:line: message'."""
    problems = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            relative = os.path.relpath(os.path.join(folder, name), src).replace(os.sep, "/")
            layer = layer_of(relative)
            if layer is None or (layer != TOP and layer not in ALLOWED):
                problems.append("src/%s:1: folder '%s' has no layer; add it to the layer table in %s"
                                % (relative, relative.split("/")[0], os.path.basename(__file__)))
                continue
            if layer == TOP:
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as handle:
                text = masked(handle.read())
            for match in INCLUDE.finditer(text):
                quoted = match.group(1) is not None
                target = match.group(1) if quoted else match.group(2)
                included = resolve(src, relative, target, quoted)
                if included is None:
                    continue
                other = layer_of(included)
                if other in ALLOWED[layer]:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                problems.append('src/%s:%d: %s may not include %s ("%s"); %s'
                                % (relative, line, layer, other or included, target, rule_text(layer)))
    return problems


# Upward includes the self-test adds, and the report each must give.
INJECTIONS = [
    ("core/router.cpp", '#include "screens/vpn/vpn_screen.h"', "core may not include screens"),
    ("core/theme.cpp", '#include "../services/theme_service.h"', "core may not include services"),
    ("platform/running_processes.h", '#include "models/running_app_info.h"', "platform may not include models"),
    ("services/update_service.cpp", '#include "widgets/snack_bar.h"', "services may not include widgets"),
    ("services/update_transfer.cpp", "#include <app/app_tray.h>", "services may not include app"),
    ("widgets/main_shell.cpp", '#include "screens/vpn/vpn_screen.h"', "widgets may not include screens"),
    ("models/vpn_server.h", '#include "platform/preference_store.h"', "models may not include platform"),
]


def self_test(src):
    failures = []
    with tempfile.TemporaryDirectory() as work:
        clean = os.path.join(work, "clean")
        shutil.copytree(src, clean)
        found = check(clean)
        if found:
            failures.append("the untouched copy does not pass:\n  " + "\n  ".join(found))
        for relative, line, expected in INJECTIONS:
            tree = os.path.join(work, "case")
            if os.path.exists(tree):
                shutil.rmtree(tree)
            shutil.copytree(src, tree)
            path = os.path.join(tree, relative)
            if not os.path.isfile(path):
                failures.append("%s is gone; pick another file for this case" % relative)
                continue
            with open(path, encoding="utf-8") as handle:
                text = handle.read()
            if not text.endswith("\n"):
                text += "\n"
            number = text.count("\n") + 1
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text + line + "\n")
            found = check(tree)
            wanted = "src/%s:%d: %s" % (relative, number, expected)
            if not any(problem.startswith(wanted) for problem in found):
                failures.append("adding %s to %s was not reported as '%s'; reported: %s"
                                % (line, relative, wanted, found or "nothing"))
            else:
                print("caught: " + next(p for p in found if p.startswith(wanted)))
    for failure in failures:
        print("SELF-TEST FAILED: " + failure)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("src")
    arguments = parser.parse_args()
    if not os.path.isdir(arguments.src):
        print("no such folder: " + arguments.src)
        return 2
    if arguments.self_test:
        return self_test(arguments.src)
    problems = check(arguments.src)
    for problem in problems:
        print(problem)
    if problems:
        print("%d include(s) break the layers" % len(problems))
        return 1
    print("layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
