"""zelvo.utils.xferkit.core.trovik: the file-transfer plug-in manager.

External plug-ins come from small distributions written for each test: a `*.dist-info` folder with
`entry_points.txt` beside the packages, in a folder put on sys.path.
"""
import importlib
import os
import sys
import textwrap
import warnings

import pytest

import zelvo.log
import zelvo.utils.xferkit.plugins as builtin
import zelvo.utils.xferkit.plugins.localhost as localhost
import zelvo.utils.xferkit.plugins.localhost.ftp as localhost_ftp
from conftest import PKG_RESOURCES_NOTICE, run_python
from zelvo.utils.xferkit.core import trovik
from zelvo.utils.xferkit.core.trovik import DEPRECATED_ENTRYPOINT_GROUP, ENTRYPOINT_GROUP, PluginManager

with warnings.catch_warnings():
    # setuptools' notice on import, which the tests' own reading of entry points would draw.
    for _category in (UserWarning, DeprecationWarning):
        warnings.filterwarnings("ignore", message=PKG_RESOURCES_NOTICE, category=_category)
    import pkg_resources

CURRENT = "zelvo.utils.xferkit.plugins"
DEPRECATED = "kest.utils.xferkit.plugins"


def write_distribution(site, name, entry_points, files):
    """Writes the distribution `name` into `site`: its entry points ({group: ["os = module"]}) and
    its files ({"pkg/plugins/linux/__init__.py": "source"})."""
    info = site / f"{name}-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
    (info / "entry_points.txt").write_text(
        "".join(f"[{group}]\n" + "".join(line + "\n" for line in lines) for group, lines in entry_points.items())
    )
    for path, source in files.items():
        target = site / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(source))


def packages(*dotted, source=""):
    """The files of the packages `dotted` ("ext.plugins.linux.ftp"), with every package above them."""
    files = {}
    for name in dotted:
        parts = name.split(".")
        for depth in range(1, len(parts) + 1):
            files.setdefault("/".join(parts[:depth]) + "/__init__.py", "")
        files["/".join(parts) + "/__init__.py"] = source
    return files


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A folder of distributions on sys.path, whose entry points the manager reads (and only
    those); the modules imported from it are forgotten afterwards."""
    site = tmp_path / "site"
    site.mkdir()
    monkeypatch.syspath_prepend(str(site))
    calls = []

    def iter_entry_points(group, name=None):
        calls.append(group)
        return pkg_resources.WorkingSet([str(site)]).iter_entry_points(group, name)

    monkeypatch.setattr(trovik, "iter_entry_points", iter_entry_points)
    before = set(sys.modules)
    yield Site(site, calls)
    for name in set(sys.modules) - before:
        if name.startswith("ext"):
            del sys.modules[name]
    importlib.invalidate_caches()


class Site:
    def __init__(self, path, calls):
        self.path, self.calls = path, calls

    def publish(self, name, entry_points, files):
        write_distribution(self.path, name, entry_points, files)
        importlib.invalidate_caches()


def deprecation_warnings(caught):
    return [w for w in caught if issubclass(w.category, DeprecationWarning) and "Xferkit" in str(w.message)]


# ---- The module --------------------------------------------------------------------------------


def test_module_names():
    assert trovik.__doc__ == " Plugin manager for zelvo.utils.xferkit "
    assert ENTRYPOINT_GROUP == CURRENT
    assert DEPRECATED_ENTRYPOINT_GROUP == DEPRECATED
    assert trovik.__all__ == ["ENTRYPOINT_GROUP", "PluginManager"]
    assert trovik.logger.name == "zelvo.utils.xferkit.core.trovik"
    assert trovik.zelvo_warnings is zelvo.log.warnings
    assert trovik.iter_entry_points is pkg_resources.iter_entry_points
    assert PluginManager.__bases__ == (object,)
    assert PluginManager.__doc__ is None
    assert [n for n in vars(PluginManager) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "get_plugin",
        "get_subplugin",
        "populate_builtin_plugins",
        "discover_external_plugins",
    ]
    # The class and its methods have no documentation strings.
    assert [n for n in ("__init__", "get_plugin", "get_subplugin", "populate_builtin_plugins",
                        "discover_external_plugins") if getattr(PluginManager, n).__doc__ is not None] == []


def test_import_loads_no_plugin_and_star_import_gives_two_names():
    run_python("""
        import sys
        namespace = {}
        exec("from zelvo.utils.xferkit.core.trovik import *", namespace)
        assert sorted(n for n in namespace if not n.startswith("__")) == ["ENTRYPOINT_GROUP", "PluginManager"]
        assert "zelvo.utils.xferkit.plugins.localhost" not in sys.modules
        assert "zelvo.log" in sys.modules
        manager = namespace["PluginManager"]()
        assert "zelvo.utils.xferkit.plugins.localhost" not in sys.modules
        assert (manager._plugins, manager._subplugins, manager._plugins_loaded) == ({}, {}, False)
    """)


# ---- Built-in plug-ins -------------------------------------------------------------------------


def test_builtin_plugins(site):
    manager = PluginManager()
    assert manager.get_plugin("localhost") is localhost
    assert manager._plugins_loaded is True
    assert manager.get_subplugin("localhost", "ftp") is localhost_ftp
    assert manager.get_subplugin(os="localhost", subplugin_dotted_name="ftp") is localhost_ftp
    assert manager._plugins == {"localhost": localhost}
    assert manager._subplugins == {"localhost": {"ftp": localhost_ftp}}


@pytest.mark.parametrize(
    "os_name, dotted, table",
    [
        ("nowhere", "ftp", {"localhost": ["ftp"]}),  # an OS name nobody registered
        ("localhost", "scp", {"localhost": ["ftp"]}),  # a name the OS plug-in does not have
        ("localhost", "ftp", {"localhost": []}),  # an OS plug-in without sub-plug-ins
    ],
)
def test_lookups_of_unknown_names_give_none(site, monkeypatch, os_name, dotted, table):
    monkeypatch.setattr(builtin, "__available_plugins__", table)
    manager = PluginManager()
    assert manager.get_subplugin(os_name, dotted) is None
    assert manager.get_plugin("nowhere") is None
    assert ("localhost" in manager._subplugins) == bool(table["localhost"])


def test_loading_runs_once_per_manager(site):
    manager = PluginManager()
    manager.get_plugin("x")
    manager.get_subplugin("x", "y")
    assert site.calls == [CURRENT, DEPRECATED]
    PluginManager().get_plugin("x")
    assert site.calls == [CURRENT, DEPRECATED] * 2


def test_registration_methods_run_in_full_and_leave_the_flag(site, monkeypatch):
    manager = PluginManager()
    assert manager.populate_builtin_plugins() is None
    assert manager.discover_external_plugins() is None
    assert manager._plugins_loaded is False
    manager.get_plugin("localhost")
    manager.discover_external_plugins()
    assert site.calls == [CURRENT, DEPRECATED] * 3
    assert manager._plugins_loaded is True


def test_builtin_table_is_read_at_each_registration(site, monkeypatch):
    manager = PluginManager()
    manager.populate_builtin_plugins()
    # Names already registered keep their first module; the import still happens.
    monkeypatch.setattr(builtin, "__available_plugins__", {"localhost": ["ftp"]})
    monkeypatch.delitem(sys.modules, "zelvo.utils.xferkit.plugins.localhost.ftp")
    manager.populate_builtin_plugins()
    assert manager._subplugins["localhost"]["ftp"] is localhost_ftp
    assert sys.modules["zelvo.utils.xferkit.plugins.localhost.ftp"] is not localhost_ftp


# ---- External plug-ins -------------------------------------------------------------------------


def test_external_plugins_and_their_nested_subplugins(site):
    files = packages("exta.plugins.linux.ftp.sftp", "exta.plugins.linux.scp", "exta.elsewhere.thing")
    files["exta/plugins/linux/plain.py"] = ""  # a module, not a package: no sub-plug-in
    files["exta/plugins/linux/ftp/helpers.py"] = ""
    site.publish("exta", {CURRENT: ["linux = exta.plugins.linux"]}, files)
    manager = PluginManager()
    linux = manager.get_plugin("linux")
    assert linux is sys.modules["exta.plugins.linux"]
    assert sorted(manager._subplugins["linux"]) == ["ftp", "ftp.sftp", "scp"]
    assert manager.get_subplugin("linux", "ftp.sftp") is sys.modules["exta.plugins.linux.ftp.sftp"]
    assert manager.get_subplugin("linux", "plain") is None


def test_entry_point_name_is_the_os_name(site):
    site.publish("extb", {CURRENT: ["router = extb.plugins.linux"]}, packages("extb.plugins.linux.ftp"))
    manager = PluginManager()
    assert manager.get_plugin("linux") is None
    assert manager.get_subplugin("router", "ftp") is sys.modules["extb.plugins.linux.ftp"]


def test_packages_outside_a_plugins_folder_are_ignored(site):
    site.publish("extc", {CURRENT: ["linux = extc.linux"]}, packages("extc.linux.ftp"))
    manager = PluginManager()
    assert manager.get_plugin("linux") is sys.modules["extc.linux"]
    assert "linux" not in manager._subplugins


def test_only_the_part_after_the_last_plugins_counts(site):
    site.publish("extd", {CURRENT: ["linux = extd.plugins.linux"]}, packages("extd.plugins.linux.sub.plugins.deep.pkg"))
    manager = PluginManager()
    manager.get_plugin("linux")
    assert sorted(manager._subplugins["linux"]) == ["pkg", "sub", "sub.plugins"]
    assert manager.get_subplugin("linux", "pkg") is sys.modules["extd.plugins.linux.sub.plugins.deep.pkg"]


def test_builtin_names_are_never_displaced(site):
    site.publish("exte",
        {CURRENT: ["localhost = exte.plugins.localhost"]},
        packages("exte.plugins.localhost.ftp", "exte.plugins.localhost.scp"),
    )
    manager = PluginManager()
    assert manager.get_plugin("localhost") is localhost
    assert manager.get_subplugin("localhost", "ftp") is localhost_ftp
    assert manager.get_subplugin("localhost", "scp") is sys.modules["exte.plugins.localhost.scp"]
    assert "exte.plugins.localhost.ftp" in sys.modules  # loaded all the same


def test_plain_module_plugin_with_a_sibling_package(site):
    files = packages("extf.plugins.other.sub")
    files["extf/plugins/linux.py"] = "NAME = 'linux'\n"
    site.publish("extf", {CURRENT: ["linux = extf.plugins.linux"]}, files)
    manager = PluginManager()
    assert manager.get_plugin("linux").NAME == "linux"
    assert manager._plugins_loaded is True
    assert manager.get_subplugin("linux", "other") is None


def test_debug_records(site, caplog):
    site.publish("extg", {CURRENT: ["linux = extg.plugins.linux"]}, packages("extg.plugins.linux.ftp"))
    with caplog.at_level("DEBUG", logger=trovik.logger.name):
        PluginManager().get_plugin("linux")
    assert [r.getMessage() for r in caplog.records if r.name == trovik.logger.name] == [
        "Loading external plugin linux from extg.plugins.linux",
        "Loading subplugin ftp from extg.plugins.linux.ftp",
    ]


# ---- The deprecated group ----------------------------------------------------------------------


def test_deprecated_plugins_warn_once_per_discovery_run(site):
    site.publish("exth", {DEPRECATED: ["linux = exth.plugins.linux", "bsd = exth.plugins.bsd"]},
            packages("exth.plugins.linux.ftp", "exth.plugins.bsd"))
    manager = PluginManager()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert manager.get_subplugin("linux", "ftp") is sys.modules["exth.plugins.linux.ftp"]
        manager.get_plugin("bsd")
    mine = deprecation_warnings(caught)
    assert len(mine) == 1
    assert mine[0].category is DeprecationWarning
    assert str(mine[0].message) == (
        "The following deprecated Xferkit plugins were detected :\n"
        "exth.plugins.linux\nexth.plugins.bsd.\n"
        "Please upgrade these plugins soon.  This warning becomes an error in the next release."
    )
    assert mine[0].filename == trovik.__file__  # attributed to the manager's module
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        PluginManager().get_plugin("bsd")
    assert len(deprecation_warnings(caught)) == 1


def test_default_filters_ignore_the_deprecation_outside_main(site):
    site.publish("exti", {DEPRECATED: ["linux = exti.plugins.linux"]}, packages("exti.plugins.linux"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.resetwarnings()
        warnings.filterwarnings("default", category=DeprecationWarning, module="__main__")
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        PluginManager().get_plugin("linux")
    assert deprecation_warnings(caught) == []


def test_no_warning_without_deprecated_plugins(site):
    site.publish("extj", {CURRENT: ["linux = extj.plugins.linux"]}, packages("extj.plugins.linux"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        PluginManager().get_plugin("linux")
    assert deprecation_warnings(caught) == []


def test_warning_comes_before_any_load(site):
    site.publish("extk", {DEPRECATED: ["linux = extk.missing"]}, {})
    manager = PluginManager()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ImportError):
            manager.get_plugin("linux")
    assert len(deprecation_warnings(caught)) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            manager.get_plugin("linux")
    assert "extk.missing" not in sys.modules


def test_an_os_name_in_both_groups(site):
    site.publish("extl", {CURRENT: ["linux = extl.plugins.linux"]}, packages("extl.plugins.linux.ftp"))
    site.publish("extm",
        {DEPRECATED: ["linux = extm.plugins.linux"]},
        packages("extm.plugins.linux.ftp", "extm.plugins.linux.scp"),
    )
    manager = PluginManager()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert manager.get_plugin("linux") is sys.modules["extl.plugins.linux"]
    assert "extm.plugins.linux" in str(deprecation_warnings(caught)[0].message)
    assert manager._subplugins["linux"] == {
        "ftp": sys.modules["extl.plugins.linux.ftp"],
        "scp": sys.modules["extm.plugins.linux.scp"],
    }


# ---- Failures ----------------------------------------------------------------------------------


def test_a_failing_step_keeps_registrations_and_is_retried(site):
    site.publish("extn", {CURRENT: ["linux = extn.plugins.linux"]}, packages("extn.plugins"))
    manager = PluginManager()
    with pytest.raises(ModuleNotFoundError):
        manager.get_plugin("linux")
    assert manager._plugins_loaded is False
    assert manager._plugins == {"localhost": localhost}
    site.publish("extn-fix", {}, packages("extn.plugins.linux.ftp"))
    assert manager.get_subplugin("linux", "ftp") is sys.modules["extn.plugins.linux.ftp"]
    assert manager._plugins_loaded is True


def test_a_failing_builtin_table_keeps_what_came_before(site, monkeypatch):
    monkeypatch.setattr(builtin, "__available_plugins__", {"localhost": ["ftp", "nope"]})
    manager = PluginManager()
    with pytest.raises(ModuleNotFoundError, match="zelvo.utils.xferkit.plugins.localhost.nope"):
        manager.get_plugin("localhost")
    assert manager._subplugins == {"localhost": {"ftp": localhost_ftp}}
    assert site.calls == []  # the external step never ran
    monkeypatch.setattr(builtin, "__available_plugins__", {"localhost": ["ftp"]})
    assert manager.get_plugin("localhost") is localhost


@pytest.mark.parametrize(
    "table, error",
    [(["localhost"], AttributeError), ({"localhost": 3}, TypeError), (None, AttributeError)],
)
def test_malformed_builtin_tables(site, monkeypatch, table, error):
    monkeypatch.setattr(builtin, "__available_plugins__", table)
    with pytest.raises(error):
        PluginManager().get_plugin("localhost")


def test_a_missing_builtin_table(site, monkeypatch):
    monkeypatch.delattr(builtin, "__available_plugins__")
    with pytest.raises(ImportError, match="__available_plugins__"):
        PluginManager().populate_builtin_plugins()


# ---- Discovery through pkg_resources itself ----------------------------------------------------


def test_discovery_through_the_installed_distributions(tmp_path):
    site = tmp_path / "site"
    write_distribution(site, "extz", {CURRENT: ["linux = extz.plugins.linux"]}, packages("extz.plugins.linux.ftp"))
    proc = run_python(
        """
        from zelvo.utils.xferkit.core.trovik import PluginManager
        manager = PluginManager()
        print(manager.get_subplugin("linux", "ftp").__name__, manager.get_plugin("localhost").__name__)
        """,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])},
    )
    assert proc.stdout.split() == ["extz.plugins.linux.ftp", "zelvo.utils.xferkit.plugins.localhost"]
