"""The two modules that import pkg_resources (the start-up module and the plug-in manager) put no
notice of that dependency on the importer's line, under any warning filter, while every other
warning of pkg_resources still reaches the importer."""
import ast

import pytest

from conftest import PKG_RESOURCES_NOTICE, check_no_notice_on_import, environment_with_pkg_resources, run_python

# The start-up module's banner is an ImportWarning by design: every other warning is an error.
MODULES = {
    "zelvo.utils.__brevant__": ("-W", "error", "-W", "ignore::ImportWarning"),
    "zelvo.utils.xferkit.core.trovik": ("-W", "error"),
}
NOTICES = [
    None,  # the installed setuptools, whatever it says
    (PKG_RESOURCES_NOTICE + ". See https://setuptools.pypa.io/en/latest/pkg_resources.html.", "UserWarning"),
    (PKG_RESOURCES_NOTICE, "DeprecationWarning"),
]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("filters", ["error::UserWarning", "error::DeprecationWarning", "error", "always"])
@pytest.mark.parametrize("notice", NOTICES, ids=["installed", "UserWarning", "DeprecationWarning"])
def test_import_shows_no_pkg_resources_notice(tmp_path, module, filters, notice):
    options = MODULES[module] if filters == "error" else ("-W", filters)
    proc = check_no_notice_on_import(module, options, tmp_path, notice)
    if notice is not None:
        # The stand-in's own filter stays, appended where it put it.
        new, _ = map(ast.literal_eval, proc.stdout.splitlines())
        assert [f[:5] for f in new] == [("ignore", "set by the stand-in", "RuntimeWarning", None, 0)]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("category", ["UserWarning", "DeprecationWarning"])
def test_other_warnings_of_pkg_resources_still_reach_the_importer(tmp_path, module, category):
    env = environment_with_pkg_resources(tmp_path, ("pkg_resources has another notice", category))
    proc = run_python(f"import {module}", env=env, options=MODULES[module], check=False)
    assert proc.returncode == 1 and f"{category}: pkg_resources has another notice" in proc.stderr, proc.stderr
