"""Every Python example of the documentation site runs as it stands: each page's blocks in
order, in an empty directory, in a child interpreter. A failure points at the page's line."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[1] / "docs"
PAGES = sorted(DOCS.glob("*.md"))
HAS_NUMPY = importlib.util.find_spec("numpy") is not None

RUNNER = """
import sys
namespace = {"__name__": "__main__"}
for start, code in eval(sys.argv[2]):
    exec(compile("\\n" * start + code, sys.argv[1], "exec"), namespace)
"""


def python_blocks(page):
    text = page.read_text(encoding="utf-8")
    return [
        (text.count("\n", 0, m.start(1)), m.group(1))
        for m in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S)
    ]


def test_the_pages_have_examples():
    assert len(PAGES) >= 10
    assert sum(len(python_blocks(p)) for p in PAGES) >= 25


@pytest.mark.parametrize("page", [p for p in PAGES if python_blocks(p)], ids=lambda p: p.name)
def test_page_examples_run_in_order(page, tmp_path):
    blocks = python_blocks(page)
    if not HAS_NUMPY:  # numpy has no free-threaded wheel here: its recipe runs on the other build
        blocks = [b for b in blocks if "import numpy" not in b[1]]
    proc = subprocess.run(
        [sys.executable, "-P", "-c", RUNNER, str(page), repr(blocks)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
