#!/usr/bin/env python3
"""The layer check against scratch copies of src/ with one planted use each.

Usage: test_check_layers.py CHECKER SRC_DIR FOLDER...
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER, SRC_DIR, FOLDERS = sys.argv[1], sys.argv[2], sys.argv[3:]

# name, file (under src/), appended text, whether the check must fail
PLANTS = [
    ("upward include", "platform/log.h", '#include "state/app_state.h"\n', True),
    ("upward include, angle brackets", "state/helpers.cpp", "#include <markdown/markdown_parser.h>\n", True),
    ("upward include into a future folder", "protocols/planted.h", '#include "catalogues/catalogue.h"\n', True),
    ("upward link", "platform/CMakeLists.txt", "target_link_libraries(tegu_platform PUBLIC tegu_state)\n", True),
    ("upward plugin link", "state/CMakeLists.txt", "target_link_libraries(tegu_state PUBLIC tegu_markdownplugin)\n",
     True),
    ("QtQuick below markdown", "model_client/CMakeLists.txt",
     "target_link_libraries(tegu_model_client PUBLIC Qt6::Quick)\n", True),
    ("upward QML import", "markdown/Planted.qml", "import QtQuick\nimport Tegu.App\nItem {}\n", True),
    ("import of a module no folder gives", "markdown/Planted.qml", "import Tegu.Nowhere\nItem {}\n", True),
    ("folder outside the order", "misc/planted.cpp", '#include "platform/log.h"\n', True),
    ("library named after another folder", "views/chat/CMakeLists.txt", "tegu_library(chat DEPS tegu_state)\n", True),
    ("plain folder using its views twin", "group_chat/planted.h", '#include "views/group_chat/x.h"\n', True),
    # Uses that point down or stay inside a folder pass.
    ("views twin using the plain folder", "views/group_chat/planted.h", '#include "group_chat/x.h"\n', False),
    ("later service using an earlier one", "protocols/planted.h", '#include "memory/memory_store.h"\n', False),
    ("QML import of a lower module", "views/chat/Planted.qml", "import Tegu.Markdown\nimport Tegu.Views.Common\n",
     False),
    ("commented-out link", "state/CMakeLists.txt", "# tegu_markdown is reached through a registry\n", False),
    ("QtQuick from markdown on", "views/chat/CMakeLists.txt",
     "tegu_library(views_chat DEPS tegu_markdown Qt6::Quick)\n", False),
]


def run_checker(src):
    return subprocess.run([sys.executable, CHECKER, src, *FOLDERS], capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def test_real_tree_passes(self):
        result = run_checker(SRC_DIR)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_planted_uses(self):
        for name, relative, text, fails in PLANTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                src = os.path.join(scratch, "src")
                shutil.copytree(SRC_DIR, src)
                path = os.path.join(src, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "a", encoding="utf-8") as handle:
                    handle.write(text)
                result = run_checker(src)
                if fails:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    # The report names the planted file and nothing else.
                    lines = [l for l in result.stdout.splitlines() if l.startswith("src/")]
                    self.assertEqual(len(lines), 1, result.stdout)
                    self.assertTrue(lines[0].startswith("src/" + relative + ":"), lines[0])
                else:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
