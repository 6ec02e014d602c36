"""Railvane by Brastoke: DC power-distribution-network analysis for KiCad.

This package is the KiCad action plug-in. KiCad imports it from its plug-in
folder; the analysis itself runs in the `ostrilo` program, which the plug-in
starts on a copy of the open board.
"""

import os
import sys

__version__ = "1.1"
APP_NAME = "Railvane by Brastoke"
AUTHOR = "Developed by Brastoke"

# Private libraries shipped beside the package folder win over installed ones
# of the same name. Looked up from the resolved package file, so a package
# reached through a symbolic link uses the folder beside its target.
_dependencies = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), ".deps")
if os.path.isdir(_dependencies) and _dependencies not in sys.path:
    sys.path.insert(0, _dependencies)

# Inside KiCad the scripting module is importable and the plug-in registers
# itself as KiCad loads the package; anywhere else the package just loads.
try:
    import pcbnew as _pcbnew  # noqa: F401
except ImportError:
    _pcbnew = None
if _pcbnew is not None:
    from . import plugin as _plugin

    _plugin.register()
