"""The hot entries called 10^5 times (fewer for the slower ones), on their success and their error
paths: neither the process's resident memory nor the memory that tracemalloc sees may grow.

Each module group runs in a fresh interpreter. The counts below are the full run's; the default
run makes a fifth of them (ZELVO_MEMORY_SCALE=1 makes them all).
"""
import pytest

from conftest import run_python

SETUP = """
import collections, copy, yaml
from zelvo.utils import ansi, cryptal, dicts, dweltar, locations, objects, strings
from zelvo.utils.email import EmailMsg
from zelvo.utils.import_utils import misc
from zelvo.utils.stravex import Schema
from zelvo.utils.xferkit.plugins.localhost.ftp.xferkit import filemode_to_mode
from zelvo.utils.yaml import dumper
from zelvo.utils.yaml.markup import Processor

SCHEMA = Schema({"a": int, "b": [1, 2]})
PROCESSOR = Processor(callable=False, include_file=False, ask=False, encode=False, cli_var=False)
SECRET = cryptal.SecretString.from_plaintext("pw").data
"""

# group: [(name, success call, error call, calls)]
ENTRIES = {
    "strings": [
        ("typecast_str", "strings.typecast_str('12')", "strings.typecast_str('text')", 100_000),
        ("decode_cli_string", "strings.decode_cli_string('YWJj')", "strings.decode_cli_string(5)", 100_000),
        ("wrap_split", "list(strings.wrap_split('one.two.three', '.', 4))", "list(strings.wrap_split('a', '', 2))",
         100_000),
        ("force_lower_str", "strings.force_lower_str('AB')", "strings.force_lower_str(5)", 100_000),
        ("escape", "ansi.escape('\\x1b[1mbold\\x1b[0m')", "ansi.escape(5)", 100_000),
    ],
    "dicts": [
        ("recursive_update", "dicts.recursive_update({'a': {'x': 1}}, {'a': {'y': 2}, '%EXTEND_LIST{l}': [1]}, "
         "list_extend=True)", "dicts.recursive_update({'a': 1}, 5)", 100_000),
        ("load_dict_from_json_string", "dicts.load_dict_from_json_string('{\"a\": 1}')",
         "dicts.load_dict_from_json_string('[1]')", 100_000),
        ("load_dict_from_kv_string", "dicts.load_dict_from_kv_string('a=1 b=2')",
         "dicts.load_dict_from_kv_string('a=1 b')", 30_000),
        ("enforce_max_key_value_length", "dicts.enforce_max_key_value_length({'a': {'b': [1]}})",
         "dicts.enforce_max_key_value_length({'a' * 50: 1})", 100_000),
        ("create_extended_dict", "dicts.create_extended_dict({'a': 2}, {'a': 1})",
         "dicts.create_extended_dict(5, {})", 100_000),
    ],
    "locations": [
        ("Location", "str(locations.Location({'k': locations.Location()}, a=1))", "locations.Location(1, 2)", 100_000),
        ("location_deepcopy", "locations.location_deepcopy({'a': locations.Location(b={'c': 1})})",
         "locations.location_deepcopy(5)", 100_000),
        ("LocSafeLoader", "yaml.load('a: [1, {b: 2}]', Loader=lambda s: locations.LocSafeLoader(s, locations={}))",
         "yaml.load('a: [1', Loader=lambda s: locations.LocSafeLoader(s, locations={}))", 5_000),
        ("OrderedSafeDumper", "yaml.dump(collections.OrderedDict(a=1), Dumper=dumper.OrderedSafeDumper)",
         "yaml.dump(object(), Dumper=dumper.OrderedSafeDumper)", 5_000),
    ],
    "others": [
        ("Schema.validate", "SCHEMA.validate({'a': 1, 'b': [1, 2]})", "SCHEMA.validate({'a': 'x', 'b': [1, 2]})",
         30_000),
        ("find", "objects.find([{'a': 1}, {'a': 2}], objects.R(['a', 1]))", "objects.find([{'a': 1}], 5)", 30_000),
        ("Processor", "PROCESSOR({'a': '%{b}', 'b': 1})", "PROCESSOR({'a': '%{zz}'})", 20_000),
        ("SecretString", "cryptal.SecretString(SECRET).plaintext", "cryptal.SecretString('!')", 30_000),
        ("convert_to_address", "EmailMsg.convert_to_address('a@b c@d', None)", "EmailMsg.convert_to_address('a', None)",
         30_000),
        ("expand_nargs_list", "dweltar.expand_nargs_list([['a', 'b'], ['c']])", "dweltar.expand_nargs_list(5)",
         100_000),
        ("import_from_name", "misc.import_from_name('os.path')", "misc.import_from_name('os.nothing_here')", 30_000),
        ("filemode_to_mode", "filemode_to_mode('-rw-r--r--')", "filemode_to_mode('x' * 11)", 100_000),
    ],
}


@pytest.mark.parametrize("group", list(ENTRIES))
def test_no_growth(group):
    cases = ENTRIES[group]
    proc = run_python(SETUP + f"""
import gc, os, tracemalloc
SCALE = float(os.environ.get("ZELVO_MEMORY_SCALE", "0.2"))

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def run(source, count):
    code = compile("for _ in range(count):\\n    try:\\n        " + source + "\\n    except Exception:\\n        pass",
                   "<call>", "exec")
    exec(code, globals(), {{"count": count}})

problems = []
for name, success, error, count in {cases!r}:
    count = max(1, int(count * SCALE))
    for path, source in (("success", success), ("error", error)):
        run(source, count // 10)
        gc.collect()
        before = rss()
        run(source, count)
        gc.collect()
        grown = rss() - before
        # AddressSanitizer keeps freed memory in quarantine: resident memory tells nothing there.
        if grown > 4 * 2**20 and not os.environ.get("ZELVO_SANITIZE_TREE"):
            problems.append(f"{{name}} {{path}}: resident memory grew by {{grown / 2**20:.1f}} MiB in {{count}} calls")
        traced = max(1, count // 10)
        tracemalloc.start()
        run(source, traced)
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        run(source, traced)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - first
        tracemalloc.stop()
        if grown > 64 * 1024:
            problems.append(f"{{name}} {{path}}: traced memory grew by {{grown}} bytes in {{traced}} calls")
print(problems)
""")
    assert proc.stdout.strip() == "[]", proc.stdout + proc.stderr[-2000:]
