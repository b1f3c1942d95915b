"""Sphinx configuration: MyST pages, and the API reference read from the stubs."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent / "_ext"))

project = "quoril"
author = "the quoril authors"
copyright = "the quoril authors, Apache-2.0"
release = version = "0.1.0"

extensions = ["myst_parser", "quoril_api"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# Every reference must resolve; the typing names a signature shows are not documented here.
nitpicky = True
nitpick_ignore_regex = [
    (
        "py:class",
        r"(Any|Callable|Collection|Buffer|Self|Literal|NoReturn"
        r"|datetime\.datetime|memoryview|bytes|bytearray|str|int"
        r"|float|bool|dict|list|tuple|type|object|None)",
    )
]
python_maximum_signature_line_length = 60
add_module_names = False

html_theme = "alabaster"
html_title = "quoril"
html_theme_options = {"description": "MessagePack for free-threaded Python", "fixed_sidebar": False}
html_show_sourcelink = False
html_static_path = ["_static"]
html_favicon = "_static/favicon.svg"
