"""What the hostile sweep (tests/hostile.py) does with each module: real instances of every public
class, made the way users make them, with the calls users make on them; and plain calls of the
module's functions.

`recipes(module_name)` gives `(class name, make, uses)` for each public class: `make(cls)` builds an
instance of `cls` (the class itself or a subclass of it) and `uses` maps a name to a function of the
instance. `function_uses(module_name)` maps a name to a call without arguments. Every use succeeds
on an untouched instance, but those named "... wrong", which raise (the sweep's `plain` section
checks that); the sweep then calls them on
instances whose attributes, methods or module-level names were replaced.

The peers the uses need run on 127.0.0.1 in the sweep's process (a real FTP server, a real SMTP
server), and the files they read or write live in a temporary directory removed at exit.
"""
import argparse
import atexit
import copy
import importlib
import io
import os
import shutil
import sys
import tempfile
import types
from collections import OrderedDict

import yaml

TESTS = os.path.dirname(os.path.abspath(__file__))

# ---- Resources ----------------------------------------------------------------------------------

_resources = {}


def workdir():
    """A temporary directory with the files the uses read, removed at exit."""
    if "dir" not in _resources:
        path = tempfile.mkdtemp(prefix="zelvo-hostile-")
        atexit.register(shutil.rmtree, path, True)
        with open(os.path.join(path, "attachment.txt"), "w") as f:
            f.write("attached text\n")
        with open(os.path.join(path, "included.yaml"), "w") as f:
            f.write("x: 1\ny: [a, {z: 2}]\n")
        with open(os.path.join(path, "flexmod.py"), "w") as f:
            f.write("VALUE = 1\n")
        with open(os.path.join(path, "upload.txt"), "wb") as f:
            f.write(b"uploaded\n" * 100)
        _resources["dir"] = path
    return _resources["dir"]


def work_path(name):
    return os.path.join(workdir(), name)


def ftp_server():
    """A real FTP server (pyftpdlib) on 127.0.0.1, for the life of the process; None without it."""
    if "ftp" not in _resources:
        _resources["ftp"] = None
        try:
            sys.path.insert(0, TESTS)
            from ftp_server import FtpServer
        except ImportError:
            return None
        root = os.path.join(workdir(), "ftproot")
        os.makedirs(os.path.join(root, "pub"))
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(root, "pub", name), "wb") as f:
                f.write(b"remote text\n" * 50)
        server = FtpServer(root).__enter__()
        atexit.register(server.__exit__, None, None, None)
        _resources["ftp"] = server
    return _resources["ftp"]


def smtp_server():
    """A real SMTP server (aiosmtpd) on 127.0.0.1, for the life of the process; None without it."""
    if "smtp" not in _resources:
        _resources["smtp"] = None
        try:
            from aiosmtpd.controller import Controller
        except ImportError:
            return None

        class Sink:
            async def handle_DATA(self, server, session, envelope):
                return "250 OK"

        class LocalController(Controller):
            def _trigger_server(self):  # the port the system chose, for the base's first connection
                self.port = self.server.sockets[0].getsockname()[1]
                super()._trigger_server()

        controller = LocalController(Sink(), hostname="127.0.0.1", port=0)
        controller.start()
        atexit.register(controller.stop)
        _resources["smtp"] = controller
    return _resources["smtp"]


# ---- The modules ---------------------------------------------------------------------------------


def module(name):
    return importlib.import_module(name)


def _cryptal():
    cryptal = module("zelvo.utils.cryptal")
    stored = cryptal.SecretString.from_plaintext("s3cret").data

    def secret():
        return cryptal.SecretString(stored)

    def rep_of(name):
        def make(cls):
            prefix = "fernet" if name.startswith("Fernet") else "string"
            made = getattr(cryptal, name)
            if name != "BaseSecretStringRepresenter":
                return cls(cryptal.SecretString.from_plaintext("s3cret", representer_cls=made, prefix=prefix), prefix)
            return cls(secret(), prefix)
        return make

    fernet = cryptal.FernetSecretStringRepresenter
    try:
        cryptal.cfg.set("secrets.fernet.key", fernet.keygen())
    except Exception:  # without the crypto extra (the test extra has it): the plain section says so
        pass

    recipes = [
        ("SecretString", lambda cls: cls(stored), {
            "plaintext": lambda o: o.plaintext,
            "texts": lambda o: (str(o), repr(o), dir(o)),
            "as a string": lambda o: (o == stored, len(o), o.data, "x" in o),
            "to_plaintext": lambda o: cryptal.to_plaintext(o),
            "keygen": lambda o: o.keygen(),
            "from_plaintext": lambda o: type(o).from_plaintext("pw", representer_cls=o.representer_cls).plaintext,
        }),
        ("BaseSecretStringContainer", lambda cls: cls(secret()), {"object": lambda o: (o.obj, vars(o))}),
        ("BaseSecretStringRepresenter", rep_of("BaseSecretStringRepresenter"), {"key": lambda o: o.key}),
    ]
    for name in ("PlainTextSecretStringRepresenter", "ObscuringSecretStringRepresenter",
                 "FernetSecretStringRepresenter"):
        recipes.append((name, rep_of(name), {
            "encode": lambda o: o.encode(),
            "decode": lambda o: o.decode(),
            "key": lambda o: o.key,
            "round trip": lambda o: cryptal.SecretString.from_plaintext("pw", representer_cls=type(o),
                                                                        prefix=o.prefix).plaintext,
        }))
    functions = {"to_plaintext": lambda: cryptal.to_plaintext(secret())}
    return recipes, functions


def _email():
    def make(cls):
        return cls(from_email="me@example.com", to_email="a@example.com, b", subject="subject", body="body",
                   attachments=[work_path("attachment.txt")], html_email=True, html_body="<p>body</p>",
                   default_domain="example.com")

    uses = {
        "message": lambda o: o.message().as_string(),
        "get_content": lambda o: o.get_content(),
        "recipients": lambda o: o.recipients(),
        "texts": lambda o: (str(o), o.mailbody, o.mailsubject),
        "convert_to_address": lambda o: o.convert_to_address("a@example.com, b; c", "example.com"),
    }
    if smtp_server() is not None:
        uses["send"] = lambda o: o.send(host="127.0.0.1", port=smtp_server().port, ssl=False, timeout=5)
    return [("EmailMsg", make, uses)], {}


def _flex():
    flex = module("zelvo.utils.import_utils.flex")
    return [("FlexImporter", lambda cls: cls("zelvo.utils"), {
        "load": lambda o: o.load("json"),
        "load a file": lambda o: o.load(work_path("flexmod.py")),
        "load module": lambda o: o.load(flex),
        "load_module_from_file": lambda o: o.load_module_from_file(work_path("flexmod.py")),
    })], {}


def _legacy():
    legacy = module("zelvo.utils.import_utils.legacy")

    def importer(cls):
        cls.register(kest="zelvo")
        return cls()

    return [
        ("LegacyLoader", lambda cls: cls("json"), {
            "create_module": lambda o: o.create_module(None),
            "exec_module": lambda o: o.exec_module(types.ModuleType("kest.json")),
        }),
        ("LegacyImporter", importer, {
            "translate": lambda o: (o.translate("kest.utils.strings"), o.translate("other")),
            "reverse_translate": lambda o: o.reverse_translate("zelvo.utils.strings"),
            "find_spec": lambda o: o.find_spec("kest.utils.strings"),
            "register": lambda o: o.register(lambda name: name.replace("old", "zelvo"), lambda name: None),
            "invalidate_caches": lambda o: o.invalidate_caches(),
        }),
    ], {"LegacyLoader": lambda: legacy.LegacyLoader("json").create_module(None)}


def _locations():
    locations = module("zelvo.utils.locations")
    stravex = module("zelvo.utils.stravex")
    text = "a: [1, {b: 2}]\nc: &x {d: 3}\ne: *x\nf: {<<: *x, g: 4}\n"

    def tree():
        found = {}
        yaml.load(text, Loader=lambda s: locations.LocSafeLoader(s, locations=found, file_name="f.yaml"))
        return found

    def location(cls):
        return cls({"a": cls(b=cls()), "c": cls()}, extra=2)

    recipes = [
        ("Location", location, {
            "texts": lambda o: (str(o), repr(o), vars(o)),
            "extract": lambda o: o.extract(),
            "location_deepcopy": lambda o: locations.location_deepcopy({"k": o}),
            "recursive_location_update": lambda o: locations.recursive_location_update(
                {"a": {"x": 1}}, {"a": {"y": 2}, "c": [1]}, {"a": o}, o),
            "recursive_location_setdefault": lambda o: locations.recursive_location_setdefault(
                {"a": {"x": 1}}, {"a": {"x": 3, "b": 2}, "c": 1}, o, o),
            "validate wrong": lambda o: stravex.Schema({"a": {"b": int}}).validate({"a": {"b": "x"}}, locations=o),
        }),
        ("LocSafeLoader", lambda cls: cls(text, locations={}, file_name="f.yaml"), {
            "get_single_data": lambda o: (o.get_single_data(), o._locations),
            "nodes": lambda o: (o.check_node(), o.get_node(), o.check_node()),
            "construct_document": lambda o: o.construct_document(o.get_single_node()),
        }),
    ]
    functions = {
        "load": lambda: tree(),
        "location_deepcopy": lambda: locations.location_deepcopy(tree()),
        "recursive_location_update": lambda: locations.recursive_location_update(
            {"a": [0]}, {"%EXTEND_LIST{a}": [1], "c": {"d": 3}}, tree(), tree(), list_extend=True),
        "recursive_location_setdefault": lambda: locations.recursive_location_setdefault(
            {"a": [0]}, {"c": {"d": 3}}, tree(), tree()),
    }
    return recipes, functions


TREE = [{"name": "eth0", "status": "up", "mtu": 1500, "vrf": {"id": 1}},
        {"name": "eth1", "status": "down", "mtu": 9000},
        {"name": "mgmt0", "status": "up", "mtu": 1500}]
DEVICES = {"dev1": {"eth0": {"status": "up", "mtu": 1500}, "eth1": {"status": "down", "mtu": 9000}},
           "dev2": {"eth0": {"status": "up", "mtu": 9000}}}


def _objects():
    objects = module("zelvo.utils.objects")
    R, Not = objects.R, objects.Not

    def finder(cls):
        found = cls()
        found.find(TREE, R(["status", "up"]))
        return found

    def operator_uses():
        return {
            "match": lambda o: (o.match("up"), o.match(["x"])),
            "compare": lambda o: (o == "up", o == o, hash(o), repr(o), copy.deepcopy(o)),
            "find": lambda o: objects.find(TREE, R(["status", o]), R(["name", "(.*)"])),
            "find nested": lambda o: objects.find(DEVICES, R(["(.*)", "(eth.*)", "status", o]), filter_=False),
        }

    recipes = [
        ("Find", finder, {
            "find": lambda o: o.find(TREE, R(["status", "up"]), R(["mtu", 1500])),
            "find nested": lambda o: o.find(DEVICES, R(["dev1", "(eth.*)", "status", Not("up")]), filter_=False),
            "find keys": lambda o: o.find(DEVICES, R(["(?P<dev>.*)", "(?P<intf>eth.*)", "mtu", 9000]), all_keys=True),
            "find index": lambda o: o.find(TREE, R(["name", "(eth.*)"]), index=0, type_=dict),
            "find first": lambda o: o.find(DEVICES, R(["(.*)", "(.*)", "status", "up"]), _first=False),
        }),
        ("R", lambda cls: cls(["(.*)", "(eth.*)", "status", "up"]), {
            "find": lambda o: objects.find(DEVICES, o, filter_=False),
            "find keys": lambda o: objects.find(DEVICES, o, R(["(.*)", "(.*)", "mtu", 1500]), all_keys=True),
            "find list": lambda o: objects.find(TREE, o),
        }),
        ("Operator", lambda cls: cls("up"), operator_uses()),
        ("Not", lambda cls: cls("up"), operator_uses()),
        ("Contains", lambda cls: cls("ow"), operator_uses()),
        ("NotExists", lambda cls: cls("vrf"), operator_uses()),
        ("GroupKeys", lambda cls: cls(), {
            "group_keys": lambda o: o.group_keys([("down", ["dev1", "eth1", "status"])],
                                                 (["(?P<dev>.*)", "(?P<intf>.*)", "status", "(.*)"],), ret_num={}),
            "group_keys all": lambda o: o.group_keys([(1, ["k"]), (2, ["l"])], ([Not("(?P<n>x)"), 1],), {}),
        }),
    ]
    functions = {
        "find": lambda: objects.find(TREE, R(["status", "up"]), R(["mtu", 1500])),
        "find nested": lambda: objects.find(DEVICES, R(["(?P<d>.*)", "(eth.*)", "status", Not("up")]), all_keys=True),
    }
    return recipes, functions


def _parser():
    parser = module("zelvo.utils.parser")

    def arguments(target):
        target.add_argument("--count", type=int, default=1, help="how many")
        target.add_argument("-v", "--verbose", action="store_true")
        target.add_argument("name", nargs="?", help="a name")
        return target

    def make(cls):
        return arguments(cls(prog="tool", formatter_class=parser.Zelvo_HelpFormatter))

    def formatted(o):
        plain = arguments(argparse.ArgumentParser(prog="tool"))
        o.add_usage(None, plain._actions, plain._mutually_exclusive_groups)
        o.start_section("options")
        o.add_arguments(plain._actions)
        o.end_section()
        return o.format_help()

    return [
        ("ArgsPropagationParser", make, {
            "parse_args": lambda o: o.parse_args(["--count", "3", "x", "--extra", "1", "-w"]),
            "parse_args known": lambda o: o.parse_args(["--count=2", "-v"]),
            "help": lambda o: (o.format_help(), o.format_usage()),
        }),
        ("Zelvo_HelpFormatter", lambda cls: cls("tool"), {"format": formatted}),
    ], {}


def _stravex():
    s = module("zelvo.utils.stravex")
    Optional, Or, Default, Use = s.Optional, s.Or, s.Default, s.Use
    DATA = {"name": "eth0", "mtu": 1500, "tags": ["a"], "sub": {"x": "3"}}

    def schema(cls):
        return cls({"name": str, Optional("mtu"): Or(int, None), Optional("status"): Default(Or("up", "down"), "up"),
                    Optional("tags"): s.ListOf(str), Optional("sub"): {Optional("x"): Use(int), Optional("y"): Default(int, 2)},
                    Optional("fb"): s.Fallback(str, "name")})

    def in_schema(key_type):
        return lambda o: s.Schema({o: key_type, Optional("other"): int}).validate({"mtu": 1, "other": 2})

    def validates(*values):
        return lambda o: [o.validate(v) for v in values]

    recipes = [
        ("Schema", schema, {
            "validate": lambda o: o.validate(DATA),
            "validate wrong": lambda o: o.validate({"name": 1, "status": "sideways"}),
            "validate with locations": lambda o: o.validate({"name": "x", "sub": {}}, locations={"name": {}}),
            "defaults": lambda o: (o.collect_defaults(), o.apply_defaults({"name": "x", "sub": {}})),
            "fallbacks": lambda o: (o.collect_fallbacks(), o.apply_fallback({"name": "x"})),
            "texts": lambda o: (str(o), repr(o), o.priority(o)),
        }),
        ("Optional", lambda cls: cls("mtu"), {"in schema": in_schema(int), "validate": validates("mtu")}),
        ("Any", lambda cls: cls(), {"in schema": in_schema(int)}),
        ("And", lambda cls: cls(str, len), {"validate": validates("ab"), "validate wrong": validates(5),
                                             "in schema": lambda o: s.Schema({"a": o}).validate({"a": "x"}),
                                             "text": lambda o: str(o)}),
        ("Or", lambda cls: cls(int, str), {"validate": validates("x"), "validate wrong": validates(1.5),
                                            "in schema": lambda o: s.Schema({"a": o}).validate({"a": 1}),
                                            "text": lambda o: str(o)}),
        ("Default", lambda cls: cls(int, 5), {
            "in schema": lambda o: s.Schema({Optional("a"): o, "n": {Optional("m"): o}}).validate({"n": {}}),
            "validate": validates(None, 7),
            "defaults": lambda o: s.Schema({Optional("a"): o, Optional("b"): {Optional("c"): o}}).collect_defaults(),
        }),
        ("Fallback", lambda cls: cls(str, "b"), {
            "in schema": lambda o: s.Schema({"a": o, Optional("b"): str}).validate({"b": "x"}),
            "fallbacks": lambda o: s.Schema({Optional("a"): o, "b": str}).collect_fallbacks(),
        }),
        ("Use", lambda cls: cls(int), {"validate": validates("3"), "validate wrong": validates("x")}),
        ("ListOf", lambda cls: cls(int), {"validate": validates([1, 2]), "validate wrong": validates([1, "x"]),
                                          "in schema": lambda o: s.Schema({"l": o}).validate({"l": [3]})}),
        ("PathAwareUse", lambda cls: cls(lambda path, data: (path, data)), {
            "validate": lambda o: o.validate("v", locations={}),
            "in schema": lambda o: s.Schema({"a": {"b": o}}).validate({"a": {"b": 1}}),
        }),
        ("Path", lambda cls: cls(("a", s.Any(), "c")), {
            "is_dynamic": lambda o: o.is_dynamic(),
            "missing_from": lambda o: o.missing_from([s.Path(("a", "b", "c")), s.Path(("x",))]),
            "compare": lambda o: (o == s.Path(("a", "b", "c")), hash(s.Path(("a", "c"))), o == ("a",)),
        }),
    ]
    # Deeper defaults: Default keys three levels down, and a fall-back chain.
    functions = {
        "defaults": lambda: s.Schema({"a": {"b": {Optional("c"): Default(int, 1)}},
                                      Optional("d"): Default({Optional("e"): Default(int, 2)}, {})})
        .validate({"a": {"b": {}}}),
        "fallbacks": lambda: s.Schema({"a": s.Fallback(str, "b"), Optional("b"): s.Fallback(str, "c"), "c": str})
        .validate({"b": "y", "c": "x"}),
    }
    return recipes, functions


def _strings():
    strings = module("zelvo.utils.strings")

    def folded():
        return {"text": lambda o: (str(o), o == "mixed", hash(o), o.upper(), o + "x", repr(o))}

    recipes = [
        ("force_lower_str", lambda cls: cls("MiXeD"), folded()),
        ("force_upper_str", lambda cls: cls("MiXeD"), folded()),
        ("TypeGuesser", lambda cls: cls(), {
            "call": lambda o: [o(v) for v in ("12", "yes", "1.5", "None", "text", "1_000")],
            "is_type": lambda o: (o.is_type("x", int), o.is_type("1", int), o.to_bool("off")),
        }),
    ]
    functions = {
        "wrap_split": lambda: list(strings.wrap_split("one.two.three.4.5.six", ".", 8)),
        "typecast_str": lambda: [strings.typecast_str(v) for v in ("1_000", "off", "none", "1.5", "x")],
        "decode_cli_string": lambda: [strings.decode_cli_string(v) for v in ("YWJj", "a%3Db", "plain")],
    }
    return recipes, functions


def _trovik():
    return [("PluginManager", lambda cls: cls(), {
        "get_plugin": lambda o: o.get_plugin("localhost"),
        "get_subplugin": lambda o: (o.get_subplugin("localhost", "ftp"), o.get_subplugin("localhost", "none")),
        "populate": lambda o: (o.populate_builtin_plugins(), o.discover_external_plugins()),
    })], {}


def _xferkit():
    xferkit = module("zelvo.utils.xferkit.plugins.localhost.ftp.xferkit")
    server = ftp_server()
    uses = {"normalize": lambda o: o._normalize_filename("a/b.txt", "/pub")}
    if server is not None:
        from ftp_server import PASSWORD, USER

        def url(path):
            return server.url(path)

        uses.update({
            "stat": lambda o: o.stat(url("/pub/a.txt"), 5),
            "dir": lambda o: o.dir(url("/pub"), 5),
            "upload": lambda o: o.copyfile(work_path("upload.txt"), url("/pub/up.txt"), 5, upload=True),
            "download": lambda o: o.copyfile(url("/pub/b.txt"), work_path("down.txt"), 5, upload=False),
            "chmod": lambda o: o.chmod(url("/pub/a.txt"), 0o644, 5),
            "getspace wrong": lambda o: o.getspace(url("/pub"), 5),
            "rename and delete": lambda o: (o.renamefile(url("/pub/up.txt"), url("/pub/up2.txt"), 5),
                                            o.deletefile(url("/pub/up2.txt"), 5)),
        })
        credentials = {"127.0.0.1": (USER, PASSWORD)}
    else:
        credentials = {}
    recipes = [("Xferkit", lambda cls: cls(dict(credentials)), uses)]
    return recipes, {"filemode_to_mode": lambda: xferkit.filemode_to_mode("-rwxr-sr-T")}


def _dumper():
    dumper = module("zelvo.utils.yaml.dumper")
    data = OrderedDict([("b", 1), ("a", [2, {"c": OrderedDict([("y", 1), ("x", 2)])}])])

    def represent(o):
        o.open()
        o.represent(data)
        o.close()
        return o.stream.getvalue()

    return [("OrderedSafeDumper", lambda cls: cls(io.StringIO()), {
        "represent": represent,
        "dump": lambda o: yaml.dump(data, Dumper=type(o)),
        "ordereddict_representer": lambda o: o.ordereddict_representer(o, data),
    })], {"dump": lambda: yaml.dump(data, Dumper=dumper.OrderedSafeDumper)}


def _markup():
    markup = module("zelvo.utils.yaml.markup")
    locations = module("zelvo.utils.locations")
    cryptal = module("zelvo.utils.cryptal")
    os.environ["ZELVO_HOSTILE_ENV"] = "from the environment"
    included = work_path("included.yaml")
    secret = cryptal.SecretString.from_plaintext("s3cret").data
    text = (f"a: {{b: [1, 2], s: x}}\nr: '%{{a.b}}'\nt: 'v %{{a.s}} w'\ne: '%ENV{{ZELVO_HOSTILE_ENV}}'\n"
            f"i: '%INCLUDE{{{included}}}'\nc: '%CALLABLE{{builtins.len([1, 2])}}'\nn: '%ENC{{{secret}}}'\n"
            f"k: '%CLI{{name, default=x}}'\n'%EXTEND_LIST{{l}}': [3]\nl: [1]\nd: '%{{a}}'\n")

    def loaded():
        tree = {}
        data = yaml.load(text, Loader=lambda s: locations.LocSafeLoader(s, locations=tree, file_name="m.yaml"))
        return data, tree

    def make(cls):
        return cls(ask=False)

    recipes = [("Processor", make, {
        "call": lambda o: o(loaded()[0]),
        "call with locations": lambda o: o(*loaded()),
        "matches": lambda o: [getattr(o, name)(value) for name, value in (
            ("match_reference_markup", "x %{a.b} y"), ("match_env_markup", "%ENV{HOME}"),
            ("match_enc_markup", "%ENC{abc, prefix=p1}"), ("match_cli_markup", "%CLI{k, default= v }"),
            ("match_callable_markup", "%CALLABLE{m.f(1, (2))}"), ("match_extend_list_markup", "%EXTEND_LIST{ a, b }"),
            ("match_include_file_markup", "%INCLUDE{f.yaml}"))],
        "call on a list": lambda o: o([{"k": ["a", "%ENV{ZELVO_HOSTILE_ENV}"]}, "x", ("%ENV{ZELVO_HOSTILE_ENV}",)]),
    })]
    return recipes, {"call": lambda: markup.Processor(ask=False)(loaded()[0])}


def _simple(name, functions):
    def build():
        mod = module(name)
        return [], {key: (lambda call=call: call(mod)) for key, call in functions.items()}

    return build


BUILDERS = {
    "zelvo.utils.cryptal": _cryptal,
    "zelvo.utils.email": _email,
    "zelvo.utils.import_utils.flex": _flex,
    "zelvo.utils.import_utils.legacy": _legacy,
    "zelvo.utils.locations": _locations,
    "zelvo.utils.objects": _objects,
    "zelvo.utils.parser": _parser,
    "zelvo.utils.stravex": _stravex,
    "zelvo.utils.strings": _strings,
    "zelvo.utils.xferkit.core.trovik": _trovik,
    "zelvo.utils.xferkit.plugins.localhost.ftp.xferkit": _xferkit,
    "zelvo.utils.yaml.dumper": _dumper,
    "zelvo.utils.yaml.markup": _markup,
    "zelvo.utils.ansi": _simple("zelvo.utils.ansi", {"escape": lambda m: m.escape("\x1b[31mred\x1b[0m \x1b[1mb")}),
    "zelvo.utils.dicts": _simple("zelvo.utils.dicts", {
        "recursive_update": lambda m: m.recursive_update({"a": {"x": 1}, "l": [0]},
                                                         {"a": {"y": 2}, "%EXTEND_LIST{l}": [1]}, list_extend=True),
        "recursive_setdefault": lambda m: m.recursive_setdefault({"a": {"x": 1}}, {"a": {"y": 2}, "b": 3}),
        "recursive_cast": lambda m: m.recursive_cast({"a": {"x": [{"y": 1}]}}, OrderedDict),
        "set_dict_by_key_path": lambda m: m.set_dict_by_key_path({"a": {}}, ["a", "b", "c"], 1),
        "create_extended_dict": lambda m: m.create_extended_dict({"a": 2, "b": {"c": 1}}, {"a": 1}),
        "generate_unique_key_name": lambda m: m.generate_unique_key_name("a", 2, {"a": 1, "a_1": 3}),
        "enforce_max_key_value_length": lambda m: m.enforce_max_key_value_length({"a": {"b": [1, {"c": "d"}]}}),
        "load_dict_from_json_string": lambda m: m.load_dict_from_json_string('{"a": {"b": [1]}}'),
        "load_dict_from_kv_string": lambda m: m.load_dict_from_kv_string("a=1 b='x y' c=YWJj"),
        "load_dict_from_list": lambda m: m.load_dict_from_list(repr(['{"a": 1}', '{"b": 2}'])),
    }),
    "zelvo.utils.dweltar": _simple("zelvo.utils.dweltar", {
        "expand_nargs_list": lambda m: m.expand_nargs_list(["4", "5", '"1', "2", '3"', "x y", "5"]),
        "remove_dups_from_multiple_nargs_list": lambda m: m.remove_dups_from_multiple_nargs_list(
            [["a", "b"], ["a"], ["c"]]),
    }),
    "zelvo.utils.import_utils.misc": _simple("zelvo.utils.import_utils.misc", {
        "import_from_name": lambda m: m.import_from_name("os.path.join"),
        "str_or_list": lambda m: (m.str_or_list("a"), m.str_or_list(["a", "b"])),
        "on_import": lambda m: m.on_import(lambda: None),
    }),
    "zelvo.utils.nimbal": _simple("zelvo.utils.nimbal", {
        "double ctrl-c": lambda m: (m.enable_double_ctrl_c(), m.restore_sigint_handler()),
    }),
    "zelvo.utils.__brevant__": _simple("zelvo.utils.__brevant__", {"_initialize": lambda m: m._initialize()}),
}

_built = {}


def _build(module_name):
    if module_name not in _built:
        builder = BUILDERS.get(module_name)
        _built[module_name] = builder() if builder is not None else ([], {})
    return _built[module_name]


def recipes(module_name):
    """(class name, make, uses) for each public class of the module."""
    return _build(module_name)[0]


def function_uses(module_name):
    """Name -> call without arguments, for the module's functions."""
    return _build(module_name)[1]


def all_uses(module_name):
    """(label, call without arguments) of every use of the module: each recipe's uses on a fresh
    instance of its class, then the functions."""
    mod = module(module_name)
    found = []
    for cls_name, make, uses in recipes(module_name):
        for use_name, use in uses.items():
            found.append((f"{cls_name}: {use_name}",
                          lambda make=make, use=use, cls_name=cls_name: use(make(getattr(mod, cls_name)))))
    for name, call in function_uses(module_name).items():
        found.append((name, call))
    return found
