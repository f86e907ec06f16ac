"""What the installed distribution holds: the extension modules that CMakeLists.txt builds and the
package's Python files, nothing else (no C++ source or header)."""
import importlib.machinery
import importlib.metadata
import pathlib
import re

from conftest import extension_modules

CMAKELISTS = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"


def test_every_module_that_the_build_makes_is_installed():
    built = re.findall(r"^zelvo_add_module\(([\w.]+)\)", CMAKELISTS.read_text(encoding="utf-8"), re.M)
    assert len(built) == 19
    assert extension_modules() == sorted(built)


def test_the_package_holds_modules_and_python_files_only():
    suffixes = (".py", ".pyc", *importlib.machinery.EXTENSION_SUFFIXES)
    files = [str(path) for path in importlib.metadata.files("zelvo.utils") or () if path.parts[0] == "zelvo"]
    assert files
    assert [name for name in files if not name.endswith(suffixes)] == []
