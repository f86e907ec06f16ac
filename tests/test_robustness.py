"""Robustness of the modules against unusual but legal use: the wrap_split generator re-entered,
shared between threads or given a width that orders with nothing; LocSafeLoader on documents
that SafeLoader loads or refuses; and an embedded interpreter initialised a second time.

Whatever could crash the interpreter runs in a fresh one.
"""
import os
import shutil
import site
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from conftest import run_python

# ---- wrap_split: re-entered, shared, NaN --------------------------------------------------------

# A width object: compares (in all four directions) and slices like `width`; on a comparison it
# first calls `self.hook()` while a hook is set.
WIDTH = """
import sys, threading, time
from zelvo.utils.strings import wrap_split

class Width:
    def __init__(self, width):
        self.width = width
        self.hook = None

    def compared(self):
        if self.hook is not None:
            self.hook()

    def __lt__(self, other):
        self.compared()
        return self.width < other

    def __le__(self, other):
        self.compared()
        return self.width <= other

    def __gt__(self, other):
        self.compared()
        return self.width > other

    def __ge__(self, other):
        self.compared()
        return self.width >= other

    def __index__(self):
        return self.width
"""


def run_with_width(code):
    return run_python(WIDTH + textwrap.dedent(code))


def test_python_generators_refuse_re_entry_with_this_message():
    # The behaviour wrap_split's generator is held to.
    def generator():
        yield next(gen)

    gen = generator()
    with pytest.raises(ValueError) as caught:
        next(gen)
    assert type(caught.value) is ValueError and str(caught.value) == "generator already executing"
    assert list(gen) == []


def test_re_entry_from_the_width_comparison_is_refused_and_the_lines_stay_right():
    proc = run_with_width("""
        text = "one.two.three.four.five.six"
        expected = list(wrap_split(text, ".", 9))
        refusals = []

        def re_enter():
            try:
                next(gen)
            except Exception as exc:
                refusals.append((type(exc), str(exc)))
            else:
                refusals.append("a line came out")

        width = Width(9)
        gen = wrap_split(text, ".", width)
        width.hook = re_enter
        lines = list(gen)
        assert lines == expected, (lines, expected)
        assert refusals and set(refusals) == {(ValueError, "generator already executing")}, refusals[:3]
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("step", ["first", "later"])
def test_refusal_raised_through_the_comparison_ends_the_generator(step):
    # As with a Python generator: the error leaves next(), and the generator is exhausted.
    proc = run_with_width(f"""
        width = Width(4)
        gen = wrap_split("ab.cd.ef", ".", width)
        if {step!r} == "later":
            assert next(gen) == "ab."
        width.hook = lambda: next(gen)
        try:
            next(gen)
        except ValueError as exc:
            assert type(exc) is ValueError and str(exc) == "generator already executing", repr(exc)
        else:
            raise AssertionError("re-entry was not refused")
        width.hook = None
        assert list(gen) == []
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_generator_shared_between_threads_gives_each_line_once():
    proc = run_with_width("""
        text = ".".join(f"w{i:02d}" for i in range(40))
        expected = list(wrap_split(text, ".", 8))
        assert len(set(expected)) == len(expected)
        width = Width(8)
        width.hook = lambda: time.sleep(0.0005)  # lets the other threads run mid-step
        gen = wrap_split(text, ".", width)
        got, refusals, lock = [], set(), threading.Lock()

        def worker():
            while True:
                try:
                    line = next(gen)
                except StopIteration:
                    return
                except ValueError as exc:
                    with lock:
                        refusals.add(str(exc))
                    time.sleep(0)
                    continue
                with lock:
                    got.append(line)

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert sorted(got) == sorted(expected), (got, expected)
        assert refusals <= {"generator already executing"}, refusals
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_re_entry_during_the_first_step_does_not_leak():
    proc = run_with_width("""
        import gc, resource
        text = ".".join(f"word{i}" for i in range(16))

        def once():
            width = Width(20)
            gen = wrap_split(text, ".", width)

            def re_enter():  # once, from the first comparison of the first step
                width.hook = None
                try:
                    next(gen)
                except (ValueError, StopIteration):
                    pass

            width.hook = re_enter
            next(gen)

        def peak_mib():
            gc.collect()
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

        for _ in range(20_000):
            once()
        before = peak_mib()
        for _ in range(200_000):
            once()
        growth = peak_mib() - before
        assert growth < 10, f"peak memory grew by {growth:.1f} MiB"
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_nan_width_is_refused_at_the_first_step():
    code = """
        from zelvo.utils.strings import wrap_split
        gen = wrap_split("abc.def", ".", float("nan"))  # nothing happens before the first step
        try:
            next(gen)
        except ValueError as exc:
            print(type(exc).__name__, exc)
        else:
            print("no error")
    """
    try:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("wrap_split with a NaN width never returned")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ValueError width must be at least 1, not nan"


# ---- LocSafeLoader loads what SafeLoader loads ---------------------------------------------------

DOCUMENTS = [
    # A merge of the mapping that holds the merge key: the merged mapping is still empty.
    "&m {<<: *m}",
    "&x [<<: *x]",
    "&a [{<<: *a}]",
    "a: &m {<<: *m}\nb: *m",
    "- &a {x: 1, <<: [*a]}",
    "&m {<<: [*m, {a: 1}]}",
    "&a {<<: {<<: *a}}",
    "!!omap [&p {<<: *p}]",
    # A collection tag on a scalar: refused by the constructor.
    "!!set {a: !!omap b}",
    "[!!omap x]",
    "{a: !!pairs b}",
    "[!!map x]",
    "{a: !!seq b}",
    "!!set x",
    # Merges, aliases, ordered maps, pairs and sets that load.
    "a: &a {x: 1, y: 2}\nb: {<<: *a, y: 3}",
    "{<<: [{a: 1}, {a: 2, b: 2}], c: 3}",
    "{<<: &y {<<: &z {a: 1}}}",
    "&a {b: {<<: *a}}",
    "&a [*a]",
    "&a {k: *a}",
    "{&k a: 1, *k : 2}",
    "- !!omap [a: 1, b: 2]\n- !!pairs [a: 1, a: 2]",
    "!!omap [a: &x [1], b: *x]",
    "&o !!omap [a: *o]",
    "!!set {a, b}",
    "!!set {&x a: *x}",
    "{<<: !!omap [a: 1]}",
    # Refused alike.
    "{<<: 5}",
    "{<<: [5]}",
    "!!omap {a: 1}",
    "!!omap [a: 1, b]",
    "!!set [a]",
    "{[1]: 2}",
    "!!merge x",
    # Several documents, and none.
    "--- a\n--- &x [*x]\n--- {<<: {b: 1}}\n--- &m {<<: *m}",
    "---\n---\n",
    "",
]


@pytest.mark.parametrize("text", DOCUMENTS)
def test_loc_safe_loader_loads_what_safe_loader_loads(text):
    # The outcome of each loader as text: the data with shared and recursive containers numbered,
    # sets in a fixed order, or the type of the exception.
    proc = run_python(f"""
        import yaml
        from zelvo.utils.locations import LocSafeLoader

        def shape(obj, seen):
            if isinstance(obj, (dict, list, tuple, set)):
                if id(obj) in seen:
                    return ("ref", seen[id(obj)])
                seen[id(obj)] = len(seen)
                if isinstance(obj, dict):
                    return ("dict", [(shape(k, seen), shape(v, seen)) for k, v in obj.items()])
                if isinstance(obj, set):
                    return ("set", sorted(repr(shape(item, {{}})) for item in obj))
                return (type(obj).__name__, [shape(item, seen) for item in obj])
            return (type(obj).__name__, repr(obj))

        def outcome(loader):
            try:
                return repr(shape(list(yaml.load_all({text!r}, Loader=loader)), {{}}))
            except Exception as exc:
                return type(exc).__module__ + "." + type(exc).__qualname__

        print(outcome(yaml.SafeLoader))
        print(outcome(lambda stream: LocSafeLoader(stream, locations={{}})))
    """)
    safe, located = proc.stdout.splitlines()
    assert located == safe


def test_recursive_merge_still_fills_the_locations_tree():
    proc = run_python("""
        import yaml
        from zelvo.utils.locations import LocSafeLoader
        text = "a: &m {<<: *m, k: 1}\\nb: 2"
        tree = {}
        data = yaml.load(text, Loader=lambda s: LocSafeLoader(s, locations=tree))
        assert data == yaml.safe_load(text) == {"a": {"k": 1}, "b": 2}, data
        assert (tree["a"].line, tree["a"].column) == (0, 0)
        assert (tree["a"]["k"].line, tree["a"]["k"].column) == (0, text.index("k: 1"))
        assert (tree["b"].line, tree["b"].column) == (1, 0)
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


# ---- An embedded interpreter initialised again ---------------------------------------------------

EMBED_SOURCE = r"""
#include <Python.h>
#include <stdio.h>

/* Runs the Python code of argv[1] in an interpreter, finalises it, and does it all once more. */
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    for (int round = 1; round <= 2; ++round) {
        Py_Initialize();
        printf("round %d\n", round);
        fflush(stdout);
        int failed = PyRun_SimpleString(argv[1]);
        fflush(stdout);
        printf("status %d\n", failed);
        printf("finalize %d\n", Py_FinalizeEx());
        fflush(stdout);
    }
    printf("done\n");
    return 0;
}
"""


def embedding_flags():
    """Compiler and linker flags for a program that embeds the running interpreter, or None."""
    version = sysconfig.get_config_var("VERSION")
    candidates = [
        os.path.join(os.path.dirname(sys.executable), f"python{version}-config"),
        os.path.join(os.path.dirname(os.path.realpath(sys.executable)), f"python{version}-config"),
        os.path.join(sysconfig.get_config_var("BINDIR") or "", f"python{version}-config"),
    ]
    libdir = sysconfig.get_config_var("LIBDIR")
    rpath = [f"-Wl,-rpath,{libdir}"]
    for script in candidates:
        if os.access(script, os.X_OK):
            proc = subprocess.run([script, "--cflags", "--ldflags", "--embed"], capture_output=True, text=True)
            if proc.returncode == 0:
                return proc.stdout.split() + rpath
    ldversion = sysconfig.get_config_var("LDVERSION")
    if not (sysconfig.get_config_var("INCLUDEPY") and libdir and ldversion):
        return None
    return (["-I" + sysconfig.get_config_var("INCLUDEPY"), "-L" + libdir, f"-lpython{ldversion}"]
            + (sysconfig.get_config_var("LIBS") or "").split() + (sysconfig.get_config_var("SYSLIBS") or "").split()
            + rpath)


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    """The path of the compiled embedding program."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter has no shared libpython to embed")
    flags = embedding_flags()
    if flags is None:
        pytest.skip("no build flags for embedding this interpreter")
    folder = tmp_path_factory.mktemp("embed")
    source = folder / "embed.c"
    source.write_text(EMBED_SOURCE)
    program = folder / "embed"
    proc = subprocess.run([compiler, str(source), "-o", str(program), *flags], capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip(f"cannot build an embedding program: {proc.stderr.strip()[:500]}")
    return program


# module: (modules it imports that may themselves fail in a second interpreter, code that uses the
# module's names and prints what they give, what it prints).  PyYAML's C extension cannot be
# imported again after Py_FinalizeEx() (on 3.12 it even crashes): yaml is imported only once the
# module itself has been imported.
MODULE_USES = {
    "zelvo.utils.strings": (
        (),
        "print(list(m.wrap_split('a.b', '.', 2)), m.force_lower_str('AB'), m.typecast_str('1'),"
        " m.typecast_str('x'), m.decode_cli_string('YWJj'))",
        "['a.', 'b'] ab 1 x b'abc'",
    ),
    "zelvo.utils.dicts": (
        (),
        "print(m.recursive_update({'a': {'x': 1}}, {'a': {'y': 2}}), m.load_dict_from_kv_string('k=v'))",
        "{'a': {'x': 1, 'y': 2}} {'k': 'v'}",
    ),
    "zelvo.utils.ansi": ((), "print(m.escape('\\x1b[1mbold\\x1b[0m'))", "bold"),
    "zelvo.utils.locations": (
        ("yaml",),
        "t = {}; d = m.yaml_load('a: 1', Loader=lambda s: m.LocSafeLoader(s, locations=t));"
        " print(d, t['a'].line, m.Location(k=1).extract())",
        "{'a': 1} 0 {'file': '', 'line': -1, 'column': -1}",
    ),
    "zelvo.utils.yaml.dumper": (
        ("yaml",),
        "import collections; print(repr(m.yaml_dump(collections.OrderedDict(b=1, a=2), Dumper=m.OrderedSafeDumper)))",
        "'b: 1\\na: 2\\n'",
    ),
}


@pytest.mark.parametrize("name", list(MODULE_USES))
def test_module_after_finalize_and_initialize_again(embedder, name):
    dependencies, use, expected = MODULE_USES[name]
    code = textwrap.dedent(f"""
        import importlib, site
        for folder in {site.getsitepackages()!r}:  # with their .pth files (an editable install's hook)
            site.addsitedir(folder)
        try:
            m = importlib.import_module({name!r})
        except ImportError as exc:
            print("ImportError")
        except Exception as exc:
            print("raised", type(exc).__name__)
        else:
            public = [n for n in dir(m) if not n.startswith("_")]
            print("None names:", [n for n in public if getattr(m, n) is None])
            if "yaml" in {dependencies!r}:
                import yaml
                m.yaml_load, m.yaml_dump = yaml.load, yaml.dump
            {use}
    """)
    env = dict(os.environ)
    env["PYTHONHOME"] = sys.base_prefix
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([str(embedder), code], capture_output=True, text=True, env=env, timeout=120)
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, f"embedding program ended with {proc.returncode}:\n{output}"
    rounds = proc.stdout.split("round ")[1:]
    assert proc.stdout.endswith("done\n") and len(rounds) == 2, output
    worked = "None names: []\n" + expected + "\nstatus 0\nfinalize 0\n"
    assert rounds[0] == "1\n" + worked, output
    # The second interpreter gets the module working, or an ImportError (or the error of a
    # dependency that fails there by itself) - never a module whose names the end of the first
    # interpreter cleared.
    second = rounds[1].removesuffix("done\n").split("\n", 1)[1]
    refused = ["ImportError\nstatus 0\nfinalize 0\n"]
    assert second == worked or second in refused, output
