"""zelvo.utils.__brevant__: importing it switches legacy-name imports on.

Each test runs in a fresh interpreter, with translation tables published by a small distribution
written into a temporary directory (a `*.dist-info` with `entry_points.txt`) on sys.path.
"""
import textwrap

import pytest

from conftest import run_python

BANNER = (
    "+-------------------------------------+\n"
    "|   You have legacy imports enabled   |\n"
    "+-------------------------------------+"
)

TABLES = """
import types

NONE = None
EMPTY_DICT = {}
EMPTY_LIST = []
EMPTY_TEXT = ""
READ_ONLY = types.MappingProxyType({"kest.old.strings": "zelvo.utils.strings"})
KEST = {"kest": "zelvo"}
THREE_CHARACTERS = "abc"
NOT_TEXT_KEYS = {1: "zelvo"}
NOT_ITERABLE = 5


def forward(name):
    return "zelvo" + name[len("kest"):] if name.split(".")[0] == "kest" else None


def backward(name):
    return "kest" + name[len("zelvo"):] if name.split(".")[0] == "zelvo" else None


TRANSLATORS = [forward, backward]
"""

# Runs first in every test: the published tables on sys.path before pkg_resources is imported,
# every warning recorded, and LegacyImporter.register watched.
PRELUDE = """
import sys, warnings
sys.path.insert(0, {site!r})
warnings.simplefilter("always")
from zelvo.utils.import_utils import LegacyImporter

calls = []
_register = LegacyImporter.register.__func__


def spy(cls, *args, **kwargs):
    calls.append((args, kwargs))
    return _register(cls, *args, **kwargs)


LegacyImporter.register = classmethod(spy)
BANNER = {banner!r}


def import_brevant():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            import zelvo.utils.__brevant__
            error = None
        except Exception as exc:
            error = exc
    banners = [w for w in caught if str(w.message) == BANNER]
    assert all(w.category is ImportWarning for w in banners)
    return len(banners), error


def hooks():
    return [finder for finder in sys.meta_path if finder is LegacyImporter]
"""


@pytest.fixture
def run(tmp_path):
    """run(code, *entries): runs `code` after the prelude, with entry points `name = target`."""

    def runner(code, *entries):
        site = tmp_path / "site"
        info = site / "zelvo_tables-1.0.dist-info"
        info.mkdir(parents=True)
        (site / "zelvo_tables_mod.py").write_text(TABLES)
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: zelvo-tables\nVersion: 1.0\n")
        lines = "".join(f"{name} = {target}\n" for name, target in entries)
        (info / "entry_points.txt").write_text(f"[zelvo.utils.__brevant__]\n{lines}")
        prelude = PRELUDE.format(site=str(site), banner=BANNER)
        return run_python(prelude + textwrap.dedent(code))

    return runner


def table(name):
    return (name.lower(), f"zelvo_tables_mod:{name}")


def test_module_surface(run):
    run("""
        count, error = import_brevant()
        assert error is None and count == 1
        import zelvo.utils.__brevant__ as brevant
        names = [n for n in vars(brevant) if not n.startswith("__")]
        assert names == ["warnings", "pkg_resources", "Mapping", "LegacyImporter", "on_import",
                         "LEGACY_IMPORT_ENTRYPOINT", "_initialize"], names
        assert brevant.LEGACY_IMPORT_ENTRYPOINT == "zelvo.utils.__brevant__" == brevant.__name__
        assert brevant.__doc__ is None and brevant._initialize.__doc__ is None
        assert not hasattr(brevant, "__all__")
        assert brevant.LegacyImporter is LegacyImporter
        from zelvo.utils.import_utils.misc import on_import
        assert brevant.on_import is on_import
        assert brevant._initialize.__name__ == "_initialize"
    """)


def test_no_entry_point_banner_and_install_only(run):
    run("""
        count, error = import_brevant()
        assert error is None and count == 1
        assert calls == []
        assert sys.meta_path[0] is LegacyImporter and len(hooks()) == 1
    """)


def test_false_tables_register_nothing(run):
    run("""
        count, error = import_brevant()
        assert error is None, error
        assert calls == [((), {})] * 4, calls
        assert LegacyImporter._importmap == {} and LegacyImporter._custom_translators == []
    """, table("NONE"), table("EMPTY_DICT"), table("EMPTY_LIST"), table("EMPTY_TEXT"))


def test_read_only_mapping_passes_dotted_keywords(run):
    run("""
        count, error = import_brevant()
        assert error is None, error
        assert calls == [((), {"kest.old.strings": "zelvo.utils.strings"})], calls
        assert LegacyImporter.translate("kest.old.strings") == "zelvo.utils.strings"
        assert LegacyImporter.reverse_translate("zelvo.utils.strings") == "kest.old.strings"
    """, table("READ_ONLY"))


def test_translators_are_passed_positionally_in_order(run):
    run("""
        count, error = import_brevant()
        import zelvo_tables_mod as tables
        assert calls == [((tables.forward, tables.backward), {})], calls
        import kest.utils.dicts
        import zelvo.utils.dicts
        assert kest.utils.dicts is zelvo.utils.dicts
        assert sys.modules["kest.utils"] is sys.modules["zelvo.utils"]
    """, table("TRANSLATORS"))


def test_legacy_imports_work_after_the_import(run):
    run("""
        count, error = import_brevant()
        assert error is None
        from kest.utils.strings import wrap_split
        import zelvo.utils.strings
        assert wrap_split is zelvo.utils.strings.wrap_split
        assert sys.modules["kest.utils.strings"] is zelvo.utils.strings
    """, table("KEST"))


@pytest.mark.parametrize(
    "bad, error",
    [
        (table("THREE_CHARACTERS"), "ValueError"),      # register refuses ('a', 'b', 'c')
        (table("NOT_TEXT_KEYS"), "TypeError"),
        (table("NOT_ITERABLE"), "TypeError"),
        (("missing", "zelvo_tables_nosuchmodule:TABLE"), "ModuleNotFoundError"),
        (("absent", "zelvo_tables_mod:NO_SUCH_TABLE"), "ImportError"),
    ],
)
def test_failing_table_fails_the_import_after_the_banner(run, bad, error):
    run(f"""
        count, error = import_brevant()
        assert type(error).__name__ == {error!r}, repr(error)
        assert count == 1
        assert calls[0] == ((), {{"kest": "zelvo"}}), calls     # the table before it stays registered
        assert LegacyImporter._importmap == {{"kest": "zelvo"}}
        assert hooks() == []                                     # not installed
        assert "zelvo.utils.__brevant__" not in sys.modules

        # The next import runs the whole routine again.
        calls.clear()
        count, again = import_brevant()
        assert type(again) is type(error) and count == 1 and calls[0] == ((), {{"kest": "zelvo"}})
    """, table("KEST"), bad)


def test_second_import_runs_nothing(run):
    run("""
        count, error = import_brevant()
        assert count == 1 and len(calls) == 1
        count, error = import_brevant()
        assert count == 0 and len(calls) == 1 and len(hooks()) == 1
    """, table("KEST"))


def test_initialize_again_repeats_everything_but_the_install(run):
    run("""
        count, error = import_brevant()
        import zelvo.utils.__brevant__ as brevant
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert brevant._initialize() is None
        assert [str(w.message) for w in caught if w.category is ImportWarning] == [BANNER]
        assert calls == [((), {"kest": "zelvo"})] * 2
        assert len(hooks()) == 1
    """, table("KEST"))


def test_banner_follows_the_warning_filters(run):
    run("""
        warnings.resetwarnings()
        warnings.simplefilter("ignore", ImportWarning)
        with warnings.catch_warnings(record=True) as caught:
            import zelvo.utils.__brevant__
        assert not [w for w in caught if w.category is ImportWarning]
        assert hooks() == [LegacyImporter]
    """)


def test_under_error_filters_the_banner_is_the_error(tmp_path):
    proc = run_python("import zelvo.utils.__brevant__", options=("-W", "error"), check=False)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("ImportWarning: " + BANNER), proc.stderr
