"""Eight threads calling the modules' functions, on shared and on separate data, give the results
that one thread gives, and the process survives. Runs in a fresh interpreter."""
from conftest import run_python


def test_eight_threads_give_the_results_of_one():
    proc = run_python("""
        import copy, sys, threading
        from collections import OrderedDict
        import yaml
        from zelvo.utils import ansi, cryptal, dicts, dweltar, locations, objects, strings
        from zelvo.utils.email import EmailMsg
        from zelvo.utils.stravex import Optional, Or, Schema
        from zelvo.utils.yaml import dumper
        from zelvo.utils.yaml.markup import Processor

        sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
        TREE = [{"name": f"eth{i}", "status": "up" if i % 2 else "down", "mtu": [1500, 9000][i % 2]} for i in range(20)]
        DOC = {"a": {"b": [1, 2]}, "c": "%{a.b}", "d": "x %{e}", "e": "y", "%EXTEND_LIST{l}": [1]}
        SCHEMA = Schema({"name": str, "status": Or("up", "down"), Optional("mtu"): int})
        TEXT = "a: &x [1, {b: 2}]\\nc: *x\\nd: {<<: {e: 3}}\\n"
        MERGE_TO = {"a": {"x": 1}, "l": [0]}
        MERGE_FROM = {"a": {"y": 2}, "%EXTEND_LIST{l}": [1]}

        def loaded():
            tree = {}
            data = yaml.load(TEXT, Loader=lambda s: locations.LocSafeLoader(s, locations=tree))
            return data, repr(tree)

        CALLS = [
            lambda: strings.typecast_str("1_000"),
            lambda: strings.decode_cli_string("YWJj"),
            lambda: list(strings.wrap_split("one.two.three.4.5.six", ".", 8)),
            lambda: ansi.escape("\\x1b[31mred\\x1b[0m"),
            lambda: dicts.recursive_update(copy.deepcopy(MERGE_TO), MERGE_FROM, list_extend=True),
            lambda: dicts.load_dict_from_list(repr(['{"a": 1}', '{"a": 2}'])),
            lambda: dicts.load_dict_from_kv_string("a=1 b='x y'"),
            lambda: loaded(),
            lambda: locations.location_deepcopy({"a": locations.Location(b={"c": 1})}),
            lambda: yaml.dump(OrderedDict([("b", 1), ("a", 2)]), Dumper=dumper.OrderedSafeDumper),
            lambda: [SCHEMA.validate(row) for row in TREE],
            lambda: objects.find(TREE, objects.R(["status", "up"]), objects.R(["mtu", 9000])),
            lambda: objects.find(TREE, objects.R(["name", "(eth1.*)"]), filter_=False),
            lambda: Processor(callable=False, include_file=False, ask=False, encode=False, cli_var=False)(copy.deepcopy(DOC)),
            lambda: cryptal.SecretString(cryptal.SecretString.from_plaintext("pw").data).plaintext,
            lambda: [str(a) for a in EmailMsg.convert_to_address("a@b, c@d; e", "example.com")],
            lambda: dweltar.remove_dups_from_multiple_nargs_list([["a", "b"], ["a"], ["c"]]),
        ]

        def outcome(call):
            try:
                return repr(call())
            except Exception as exc:
                return f"{type(exc).__name__}: {exc}"

        expected = [outcome(call) for call in CALLS]
        wrong = []

        def worker():
            for _ in range(30):
                for i, call in enumerate(CALLS):
                    got = outcome(call)
                    if got != expected[i]:
                        wrong.append((i, got, expected[i]))

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(wrong[:3] or "ok")
    """)
    assert proc.stdout.strip() == "ok", proc.stdout + proc.stderr[-2000:]
