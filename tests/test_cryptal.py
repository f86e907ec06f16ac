"""zelvo.utils.cryptal: secret strings and their representers."""
import base64
import binascii
import collections
import inspect
import logging
import uuid

import pytest

from conftest import run_python
from zelvo.configuration import configuration
from zelvo.utils import cryptal, cryptal_settings
from zelvo.utils.cryptal import (
    BaseSecretStringContainer,
    BaseSecretStringRepresenter,
    FernetSecretStringRepresenter,
    ObscuringSecretStringRepresenter,
    PlainTextSecretStringRepresenter,
    SecretString,
    to_plaintext,
)

try:
    from cryptography import fernet
except ImportError:  # the test extra installs it; without it only the Fernet tests are skipped
    fernet = None

needs_cryptography = pytest.mark.skipif(fernet is None, reason="needs the cryptography package")

DEFAULT_KEY = "morbix_lanteq_vun"
LOGGER = "zelvo.utils.cryptal"
DEFAULT_KEY_DEBUG = "Using a default key as Zelvo configuration under [secrets] {}.key was not specified."
NEEDS_KEY = (
    "A key must be specified as Zelvo configuration under [secrets] {}.key.\n"
    "This key may be generated with the 'zelvo secret keygen' command"
)
WRONG_FORMAT = "The secret string '{}' has the wrong format.\nIt cannot be decoded with representer {}."
NOT_A_REPRESENTER = "Representer class {} must inherit from zelvo.utils.cryptal.BaseSecretStringRepresenter."
NO_CRYPTOGRAPHY = (
    "FernetSecretStringRepresenter can only be used when the following commands are executed : \n"
    "pip install cryptography"
)
PLAIN = "zelvo.utils.cryptal.PlainTextSecretStringRepresenter"
FERNET = "zelvo.utils.cryptal.FernetSecretStringRepresenter"


def obscure(plain, key):
    """The obscuring encoding, written out in Python as the reference."""
    shifted = "".join(chr((ord(c) + ord(key[i % len(key)])) % 256) for i, c in enumerate(plain))
    return base64.urlsafe_b64encode(shifted.encode("utf-8")).decode("utf-8")


@pytest.fixture(autouse=True)
def cfg():
    """The configuration, emptied for the test and restored afterwards."""
    saved = dict(configuration)
    configuration.clear()
    yield configuration
    configuration.clear()
    configuration.update(saved)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def secret(data="", **kwargs):
    return SecretString(data, representer_cls=PlainTextSecretStringRepresenter, **kwargs)


# ---- The module -------------------------------------------------------------------------------------

def test_namespace_in_order():
    names = [n for n in vars(cryptal) if not n.startswith("__") or n == "__all__"]
    assert names == [
        "uuid", "base64", "logging", "import_from_name", "UserString", "isclass", "Fernet", "logger", "__all__",
        "CNF_SEC", "CNF_STR", "CNF_SS_REP", "CNF_SS_KEY", "cfg", "BaseSecretStringContainer",
        "BaseSecretStringRepresenter", "PlainTextSecretStringRepresenter", "ObscuringSecretStringRepresenter",
        "FernetSecretStringRepresenter", "to_plaintext", "SecretString",
    ]
    assert cryptal.__all__ == ["SecretString", "to_plaintext", "FernetSecretStringRepresenter"]
    assert (cryptal.CNF_SEC, cryptal.CNF_STR, cryptal.CNF_SS_REP, cryptal.CNF_SS_KEY) == (
        "secrets", "string", "representer", "key")
    assert cryptal.cfg is configuration
    assert cryptal.Fernet is (fernet.Fernet if fernet else None)
    assert cryptal.UserString is collections.UserString and cryptal.isclass is inspect.isclass
    from zelvo.utils.import_utils import import_from_name
    assert cryptal.import_from_name is import_from_name
    assert cryptal.logger is logging.getLogger(LOGGER)


def test_class_tree_and_members():
    assert BaseSecretStringContainer.__bases__ == (object,)
    assert BaseSecretStringRepresenter.__bases__ == (BaseSecretStringContainer,)
    for cls in (PlainTextSecretStringRepresenter, ObscuringSecretStringRepresenter, FernetSecretStringRepresenter):
        assert cls.__bases__ == (BaseSecretStringRepresenter,)
    assert SecretString.__bases__ == (collections.UserString,) and not issubclass(SecretString, str)
    own = [n for n in vars(SecretString) if n not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                      "__weakref__", "_abc_impl", "__abstractmethods__")]
    assert own == ["_get_cls", "_validate_rep", "_get_rep", "from_plaintext", "keygen", "__init__", "__str__",
                   "__dir__", "__repr__", "plaintext"]
    assert vars(SecretString)["__repr__"] is vars(SecretString)["__str__"]
    assert isinstance(vars(SecretString)["_get_cls"], staticmethod)
    assert isinstance(vars(FernetSecretStringRepresenter)["key"], property)
    assert [n for n in vars(FernetSecretStringRepresenter) if not n.startswith("__")] == [
        "keygen", "_verify_runnable", "key", "encode", "decode"]


def test_signatures_and_default_prefix():
    assert str(inspect.signature(SecretString)) == "(secret_string, representer_cls=None, prefix='string')"
    assert str(inspect.signature(SecretString.from_plaintext)) == "(plaintext, representer_cls=None, prefix='string')"
    assert str(inspect.signature(SecretString._get_rep)) == "(representer_cls, prefix)"
    assert str(inspect.signature(ObscuringSecretStringRepresenter)) == "(obj, prefix='string')"


def test_default_key_and_warning_flag():
    assert BaseSecretStringRepresenter.DEFAULT_KEY == DEFAULT_KEY == cryptal_settings.DEFAULT_KEY
    for cls in (BaseSecretStringRepresenter, PlainTextSecretStringRepresenter, ObscuringSecretStringRepresenter,
                FernetSecretStringRepresenter):
        assert cls.LOGGED_KEY_WARNING is False


def test_warning_flag_set_on_one_class_stays_there(monkeypatch):
    monkeypatch.setattr(ObscuringSecretStringRepresenter, "LOGGED_KEY_WARNING", True, raising=False)
    assert BaseSecretStringRepresenter.LOGGED_KEY_WARNING is False
    assert FernetSecretStringRepresenter.LOGGED_KEY_WARNING is False


def test_default_key_is_the_deployments_setting():
    run_python("""
        import sys, types
        settings = types.ModuleType("zelvo.utils.cryptal_settings")
        settings.DEFAULT_KEY = "a-deployment-of-our-own"
        sys.modules[settings.__name__] = settings
        from zelvo.utils.cryptal import ObscuringSecretStringRepresenter, SecretString
        assert ObscuringSecretStringRepresenter.DEFAULT_KEY == "a-deployment-of-our-own"
        stored = SecretString.from_plaintext("pw")
        assert stored.representer.key == "a-deployment-of-our-own"
    """)


def test_configuration_is_not_read_at_import():
    run_python("""
        import zelvo.configuration as c
        class Refusing(dict):
            def get(self, *args):
                raise AssertionError("read at import")
        c.configuration = Refusing()
        import zelvo.utils.cryptal
    """)


# ---- Representers: construction, key, keygen ---------------------------------------------------------

@pytest.mark.parametrize(
    "cls",
    [BaseSecretStringContainer, BaseSecretStringRepresenter, PlainTextSecretStringRepresenter,
     ObscuringSecretStringRepresenter, FernetSecretStringRepresenter],
)
def test_representers_need_a_secret_string(cls):
    with pytest.raises(Exception) as info:
        cls("plain text")
    assert type(info.value) is Exception
    assert str(info.value) == "Object of type SecretString expected, but type <class 'str'> given."


def test_representer_keeps_its_secret_and_prefix():
    s = secret("x")
    rep = ObscuringSecretStringRepresenter(s)
    assert rep.obj is s and rep.prefix == "string"
    assert ObscuringSecretStringRepresenter(obj=s, prefix=7).prefix == 7


def test_configured_key_is_used_as_is_without_a_message(cfg, logs):
    cfg.set("secrets.string.key", " my key ")
    assert ObscuringSecretStringRepresenter(secret()).key == " my key "
    assert messages(logs) == []


@pytest.mark.parametrize("configured", [{}, {"secrets": {}}, {"secrets": {"string": {}}},
                                        {"secrets": {"string": {"key": ""}}}, {"secrets": {"string": {"key": None}}}])
def test_missing_key_falls_back_with_a_debug_message_per_access(cfg, logs, configured):
    cfg.update(configured)
    rep = ObscuringSecretStringRepresenter(secret())
    assert rep.key == DEFAULT_KEY and rep.key == DEFAULT_KEY
    assert messages(logs) == [DEFAULT_KEY_DEBUG.format("string")] * 2
    assert all(r.levelno == logging.DEBUG for r in logs.records)


def test_prefixes_are_read_independently(cfg, logs):
    cfg.set("secrets.a.key", "key of a")
    s = secret()
    assert ObscuringSecretStringRepresenter(s, prefix="a").key == "key of a"
    assert ObscuringSecretStringRepresenter(s, prefix="b").key == DEFAULT_KEY
    assert messages(logs) == [DEFAULT_KEY_DEBUG.format("b")]


def test_key_is_read_at_each_access(cfg):
    rep = ObscuringSecretStringRepresenter(secret())
    assert rep.key == DEFAULT_KEY
    cfg.set("secrets.string.key", "later")
    assert rep.key == "later"


def test_default_key_is_read_through_the_object():
    class Own(ObscuringSecretStringRepresenter):
        DEFAULT_KEY = "own default"

    rep = Own(secret())
    assert rep.key == "own default"
    rep.DEFAULT_KEY = "instance default"
    assert rep.key == "instance default"


def test_key_is_read_only():
    with pytest.raises(AttributeError):
        ObscuringSecretStringRepresenter(secret()).key = "x"


def test_section_that_is_not_a_mapping_fails_with_attribute_error(cfg):
    cfg["secrets"] = "not a mapping"
    with pytest.raises(AttributeError):
        ObscuringSecretStringRepresenter(secret()).key


def test_keygen_makes_uuid4_texts():
    first, second = BaseSecretStringRepresenter.keygen(), ObscuringSecretStringRepresenter.keygen()
    assert first != second
    for key in (first, second):
        assert len(key) == 36 and uuid.UUID(key).version == 4 and key == key.lower()
        assert [key[i] for i in (8, 13, 18, 23)] == ["-"] * 4 and key[14] == "4"


@pytest.mark.parametrize("operation", ["encode", "decode"])
def test_abstract_operations_name_the_class(operation):
    class Lazy(BaseSecretStringRepresenter):
        pass

    for cls in (BaseSecretStringRepresenter, Lazy):
        with pytest.raises(NotImplementedError, match=f"^{cls.__name__} does not implement {operation}.$"):
            getattr(cls(secret()), operation)()


@pytest.mark.parametrize("operation", ["encode", "decode"])
def test_plain_text_representer_is_the_identity(logs, operation):
    s = secret("as is")
    assert getattr(PlainTextSecretStringRepresenter(s), operation)() is s.data
    assert messages(logs) == []


# ---- Obscuring representer --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "plain, key, stored",
    [
        ("hunter2", DEFAULT_KEY, "w5XDpMOgw5bDjsOqwpE="),
        ("admin", DEFAULT_KEY, "w47Dk8Ofw4vDlw=="),
        ("Pa$$w0rd!é", "s3cr3t", "w4PClMKHwpbCqsKkw6XCl8KEWw=="),
        ("", "anything", ""),
    ],
)
def test_obscuring_known_answers(cfg, plain, key, stored):
    if key != DEFAULT_KEY:
        cfg.set("secrets.string.key", key)
    assert obscure(plain, key) == stored
    s = SecretString.from_plaintext(plain)
    assert s.representer_cls is ObscuringSecretStringRepresenter
    assert s.data == stored and s.plaintext == plain
    assert SecretString(stored).plaintext == plain


LATIN1 = "".join(chr(i) for i in range(256))


@pytest.mark.parametrize(
    "plain, key",
    [
        (LATIN1, DEFAULT_KEY),
        (LATIN1, "k"),                            # one character: the same shift everywhere
        ("short", "a key longer than the text"),
        ("ÿÿÿ\x00\x00", "\u0101\u20ac\U0001f511"),  # key characters above U+00FF
    ],
)
def test_obscuring_round_trip(cfg, plain, key):
    cfg.set("secrets.string.key", key)
    s = SecretString.from_plaintext(plain)
    assert s.data == obscure(plain, key)
    assert s.plaintext == plain
    assert set(s.data) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=")
    assert len(s.data) % 4 == 0


def test_stored_length_for_ascii_substitutions(cfg):
    cfg.set("secrets.string.key", "\x01")
    for n in range(10):
        assert len(SecretString.from_plaintext("a" * n).data) == 4 * -(-n // 3)


def test_key_character_above_latin1_acts_modulo_256(cfg):
    cfg.set("secrets.string.key", "\u0141")            # 0x141 acts as 0x41
    shifted = SecretString.from_plaintext("text").data
    cfg.set("secrets.string.key", "A")
    assert SecretString.from_plaintext("text").data == shifted


@pytest.mark.parametrize("plain", ["пароль", "abc€", "\U0001f511"])
def test_obscuring_refuses_characters_it_cannot_keep(plain):
    with pytest.raises(ValueError) as info:
        SecretString.from_plaintext(plain)
    assert "U+00FF" in str(info.value)
    assert not {c for c in plain if c > "\xff"} & set(str(info.value))   # the secret is not quoted


def test_texts_stored_before_the_refusal_still_decode():
    # What the unchecked encoding made of a character above U+00FF: its code point modulo 256.
    stored = obscure("\u0441x", DEFAULT_KEY)
    assert SecretString(stored).plaintext == "\x41x"


def test_decoding_under_another_key_gives_another_text(cfg):
    stored = SecretString.from_plaintext("secret").data
    cfg.set("secrets.string.key", "other")
    assert SecretString(stored).plaintext not in ("secret",)


def test_each_obscuring_call_logs_the_default_key_message_once(logs):
    rep = ObscuringSecretStringRepresenter(secret("plain"))
    rep.encode()
    assert messages(logs) == [DEFAULT_KEY_DEBUG.format("string")]
    logs.clear()
    ObscuringSecretStringRepresenter(SecretString("w47Dk8Ofw4vDlw==", PlainTextSecretStringRepresenter)).decode()
    assert messages(logs) == [DEFAULT_KEY_DEBUG.format("string")]


@pytest.mark.parametrize(
    "stored, error",
    [
        ("w47Dk8Ofw4vDlw=", binascii.Error),        # a missing "="
        ("w47Dk8Ofw4vDlw==é", ValueError),           # not ASCII
        ("_w==", UnicodeDecodeError),                # Base64 of bytes that are not UTF-8
    ],
)
def test_obscuring_decode_errors(stored, error):
    rep = ObscuringSecretStringRepresenter(secret(stored))
    with pytest.raises(error):
        rep.decode()


def reveal(stored, key):
    """The obscuring decoding, written out in Python as the reference."""
    shifted = base64.urlsafe_b64decode(stored).decode("utf-8")
    return "".join(chr((ord(c) + 256 - ord(key[i % len(key)])) % 256) for i, c in enumerate(shifted))


@pytest.mark.parametrize(
    "stored",
    [
        "", "QQ==", "QUI=", "QUJD", "w47Dk8Ofw4vDlx==",        # unused low bits of the last digit
        "QQ", "Q===", "====", "QQ==QUI=", "Q=Q=", "QU=I", "QUJD====", "Q\nQ==", "QQ==\n",
        "a+b/", "a-b_", "QQ==QQ", " QQ==",
    ],
)
def test_obscuring_decode_reads_base64_as_the_platform_does(stored):
    try:
        expected = reveal(stored, DEFAULT_KEY)
    except Exception as exc:  # noqa: BLE001 - the reference's own failure is what is expected
        with pytest.raises(type(exc)):
            ObscuringSecretStringRepresenter(secret(stored)).decode()
    else:
        assert ObscuringSecretStringRepresenter(secret(stored)).decode() == expected


def test_stray_character_outside_the_alphabet_is_skipped():
    rep = ObscuringSecretStringRepresenter(secret("w47Dk8Of!w4vDlw=="))
    assert rep.decode() == "admin"


def test_key_that_is_no_text_fails_at_the_first_character(cfg):
    cfg.set("secrets.string.key", 12345)
    with pytest.raises(TypeError):
        ObscuringSecretStringRepresenter(secret("x")).encode()
    assert ObscuringSecretStringRepresenter(secret("")).encode() == ""      # read, never used
    assert ObscuringSecretStringRepresenter(secret("")).decode() == ""


def test_empty_key_setting_fails_at_the_first_character():
    class Empty(ObscuringSecretStringRepresenter):
        DEFAULT_KEY = ""

    with pytest.raises(ZeroDivisionError) as info:
        Empty(secret("x")).encode()
    with pytest.raises(ZeroDivisionError) as python:
        0 % len(Empty.DEFAULT_KEY)  # what the cipher's `i % len(key)` raises in Python
    assert str(info.value) == str(python.value)
    with pytest.raises(ZeroDivisionError, match=f"^{python.value}$"):
        Empty(secret("eA==")).decode()
    assert Empty(secret("")).encode() == ""


# ---- Fernet representer -----------------------------------------------------------------------------

@pytest.fixture
def fernet_key(cfg):
    pytest.importorskip("cryptography.fernet")
    key = FernetSecretStringRepresenter.keygen()
    cfg.set("secrets.string.key", key)
    return key


@needs_cryptography
def test_fernet_keygen():
    key = FernetSecretStringRepresenter.keygen()
    assert isinstance(key, str) and len(key) == 44 and key.endswith("=")
    assert len(base64.urlsafe_b64decode(key)) == 32
    assert SecretString.keygen(representer_cls=FernetSecretStringRepresenter) != key


@pytest.mark.parametrize("plain", ["hunter2", "пароль", "鍵🔑", ""])
def test_fernet_round_trip(fernet_key, plain):
    s = SecretString.from_plaintext(plain, representer_cls=FernetSecretStringRepresenter)
    assert s.plaintext == plain
    assert fernet.Fernet(fernet_key.encode()).decrypt(s.data.encode()).decode() == plain
    again = SecretString.from_plaintext(plain, representer_cls=FernetSecretStringRepresenter)
    assert again.data != s.data and again.plaintext == plain


def test_fernet_selected_by_configuration(cfg, fernet_key):
    cfg.set("secrets.string.representer", FERNET)
    s = SecretString.from_plaintext("pw")
    assert s.representer_cls is FernetSecretStringRepresenter and s.data.startswith("gAAAAA")


def test_fernet_old_tokens_decode(fernet_key):
    token = fernet.Fernet(fernet_key.encode()).encrypt_at_time(b"old", current_time=0).decode()
    assert SecretString(token, FernetSecretStringRepresenter).plaintext == "old"


def test_fernet_token_under_another_key_fails(cfg, fernet_key):
    token = SecretString.from_plaintext("pw", representer_cls=FernetSecretStringRepresenter).data
    cfg.set("secrets.string.key", FernetSecretStringRepresenter.keygen())
    rep = FernetSecretStringRepresenter(secret(token))
    with pytest.raises(fernet.InvalidToken):
        rep.decode()
    with pytest.raises(Exception, match="wrong format") as info:
        SecretString(token, FernetSecretStringRepresenter)
    assert isinstance(info.value.__cause__, fernet.InvalidToken)


@needs_cryptography
@pytest.mark.parametrize("prefix", ["string", "db"])
def test_fernet_refuses_the_fall_back_key(logs, prefix):
    rep = FernetSecretStringRepresenter(secret("x"), prefix=prefix)
    with pytest.raises(Exception) as info:
        rep.key
    assert type(info.value) is Exception and str(info.value) == NEEDS_KEY.format(prefix)
    assert messages(logs) == [DEFAULT_KEY_DEBUG.format(prefix)]
    with pytest.raises(Exception, match="^A key must be specified"):
        rep.encode()


def test_fernet_refuses_a_configured_key_equal_to_the_fall_back(cfg):
    cfg.set("secrets.string.key", DEFAULT_KEY)
    with pytest.raises(Exception, match="^A key must be specified"):
        FernetSecretStringRepresenter(secret("x")).key


@needs_cryptography
def test_fernet_invalid_configured_key_fails_in_the_package(cfg):
    cfg.set("secrets.string.key", "not a fernet key")
    with pytest.raises(ValueError):
        FernetSecretStringRepresenter(secret("x")).encode()


def test_fernet_without_the_cryptography_package():
    run_python(f"""
        import logging, sys
        sys.modules["cryptography"] = None        # hides the package: importing it fails
        from zelvo.utils import cryptal
        from zelvo.utils.cryptal import FernetSecretStringRepresenter as F, SecretString, PlainTextSecretStringRepresenter as P
        assert cryptal.Fernet is None
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        cryptal.logger.addHandler(handler)
        cryptal.logger.setLevel(logging.DEBUG)

        def refused(call):
            try:
                call()
            except ImportError as exc:
                assert type(exc) is ImportError and str(exc) == {NO_CRYPTOGRAPHY!r}, exc
            else:
                raise AssertionError("worked without cryptography")

        refused(F.keygen)
        rep = F(SecretString("x", P))                # can still be constructed
        refused(rep.encode)
        refused(rep.decode)
        assert records == [], [r.getMessage() for r in records]   # refused before the key is read
        refused(lambda: SecretString("gAAAA", F))                 # the constructor lets it through unchanged
        refused(lambda: SecretString.from_plaintext("pw", representer_cls=F))

        # Everything else works without the package.
        s = SecretString.from_plaintext("hunter2")
        assert s.plaintext == "hunter2" and SecretString.from_plaintext("pw", P).data == "pw"
    """)


# ---- SecretString: display, to_plaintext ------------------------------------------------------------

@pytest.mark.parametrize("stored", ["", "abc", "w47Dk8Ofw4vDlw=="])
def test_secret_strings_print_as_asterisks(stored):
    s = secret(stored)
    assert str(s) == repr(s) == f"{s}" == "%s" % s == "*" * len(stored)
    assert len(s) == len(stored)


def test_length_is_that_of_the_stored_text():
    s = SecretString.from_plaintext("admin")
    assert len(s) == len("w47Dk8Ofw4vDlw==") and str(s) == "*" * 16


@pytest.mark.parametrize("value, expected", [(None, "None"), (3, "3"), (collections.UserString("u"), "u")])
def test_to_plaintext_of_other_values(value, expected):
    assert to_plaintext(value) == expected


def test_to_plaintext_of_text_and_secrets():
    text = "same object"
    assert to_plaintext(text) is text
    assert to_plaintext(SecretString("w47Dk8Ofw4vDlw==")) == "admin"


# ---- SecretString: choosing the representer ---------------------------------------------------------

@pytest.mark.parametrize(
    "value, expected, logged",
    [
        (None, None, False),
        ("", None, False),
        ("PlainTextSecretStringRepresenter", None, True),
        (PLAIN, PlainTextSecretStringRepresenter, False),
        (PlainTextSecretStringRepresenter, PlainTextSecretStringRepresenter, False),
        (5, None, True),
        ("os.path", __import__("os").path, False),      # a dotted name need not name a class
    ],
)
def test_get_cls(logs, value, expected, logged):
    assert SecretString._get_cls(value) is expected
    assert messages(logs) == ([f"Could not convert {value} to a class."] if logged else [])
    assert all(r.levelno == logging.WARNING for r in logs.records)


@pytest.mark.parametrize("value", [None, BaseSecretStringRepresenter, ObscuringSecretStringRepresenter, ""])
def test_validate_rep_accepts(value):
    assert SecretString._validate_rep(value) is None


def test_validate_rep_refuses():
    with pytest.raises(Exception) as info:
        SecretString._validate_rep(int)
    assert type(info.value) is Exception and str(info.value) == NOT_A_REPRESENTER.format(int)
    assert info.value.__cause__ is None
    with pytest.raises(TypeError):
        SecretString._validate_rep("not a class")


class Custom(PlainTextSecretStringRepresenter):
    pass


@pytest.mark.parametrize(
    "configured, passed, prefix, expected",
    [
        ({}, None, "string", ObscuringSecretStringRepresenter),
        ({"string": {"representer": PLAIN}}, None, "string", PlainTextSecretStringRepresenter),
        ({"string": {"representer": PLAIN}}, Custom, "string", Custom),           # the passed class wins
        ({"string": {"representer": PlainTextSecretStringRepresenter}}, None, "string",
         PlainTextSecretStringRepresenter),
        ({"other": {"representer": PLAIN}}, None, "string", ObscuringSecretStringRepresenter),
        ({"other": {"representer": PLAIN}}, None, "other", PlainTextSecretStringRepresenter),
        ({"string": {"representer": "PlainTextSecretStringRepresenter"}}, Custom, "string", Custom),
        ({"string": {"representer": "PlainTextSecretStringRepresenter"}}, None, "string",
         ObscuringSecretStringRepresenter),
    ],
)
def test_representer_precedence(cfg, configured, passed, prefix, expected):
    cfg["secrets"] = configured
    assert SecretString._get_rep(representer_cls=passed, prefix=prefix) is expected
    stored = SecretString.from_plaintext("pw", representer_cls=passed, prefix=prefix)
    assert stored.representer_cls is expected and type(stored.representer) is expected
    assert stored.representer.prefix == prefix and stored.plaintext == "pw"


def test_unimportable_configured_name_fails_even_with_a_passed_class(cfg):
    cfg.set("secrets.string.representer", "zelvo.nosuch.Representer")
    for call in (lambda: SecretString("x", representer_cls=PlainTextSecretStringRepresenter),
                 lambda: SecretString.from_plaintext("x", PlainTextSecretStringRepresenter),
                 lambda: SecretString.keygen(PlainTextSecretStringRepresenter)):
        with pytest.raises(ImportError) as info:
            call()
        assert type(info.value) is ImportError
        assert str(info.value) == "Failed to import 'zelvo.nosuch.Representer'"


@pytest.mark.parametrize(
    "configured, error",
    [("collections.OrderedDict", Exception), ("os.path", TypeError)],
)
def test_configured_value_that_is_no_representer(cfg, configured, error):
    cfg.set("secrets.string.representer", configured)
    with pytest.raises(error) as info:
        SecretString("x", representer_cls=PlainTextSecretStringRepresenter)
    if error is Exception:
        assert str(info.value) == NOT_A_REPRESENTER.format("<class 'collections.OrderedDict'>")


def test_passed_value_that_is_no_class_raises_type_error():
    with pytest.raises(TypeError):
        SecretString("x", representer_cls="PlainText")


def test_representer_is_fixed_at_construction_but_the_key_is_not(cfg):
    s = SecretString.from_plaintext("pw")
    cfg.set("secrets.string.representer", PLAIN)
    assert s.representer_cls is ObscuringSecretStringRepresenter and s.plaintext == "pw"
    cfg.set("secrets.string.key", "new key")
    assert s.plaintext != "pw"


# ---- SecretString: construction and its validation decode -------------------------------------------

@pytest.mark.parametrize("stored", ["not base64!", "abc", "w47Dk8Ofw4vDlw="])
def test_wrong_format_is_reported_masked_and_chained(stored):
    with pytest.raises(Exception) as info:
        SecretString(stored)
    exc = info.value
    assert type(exc) is Exception
    assert str(exc) == WRONG_FORMAT.format("*" * len(stored), "ObscuringSecretStringRepresenter")
    assert stored not in str(exc)
    assert isinstance(exc.__cause__, ValueError)


def test_wrong_format_of_a_secret_string_argument_shows_its_asterisks():
    with pytest.raises(Exception) as info:
        SecretString(secret("bad!"))
    assert str(info.value) == WRONG_FORMAT.format("****", "ObscuringSecretStringRepresenter")


class Failing(BaseSecretStringRepresenter):
    error = None

    def decode(self):
        raise self.error


@pytest.mark.parametrize("error", [ImportError("no backend"), ModuleNotFoundError("x"), KeyboardInterrupt()])
def test_validation_decode_errors_that_pass_unchanged(monkeypatch, error):
    monkeypatch.setattr(Failing, "error", error)
    with pytest.raises(type(error)) as info:
        SecretString("x", Failing)
    assert info.value is error


def test_later_decode_errors_pass_unchanged(cfg):
    s = SecretString.from_plaintext("pw", representer_cls=Custom)
    Custom.decode = lambda self: 1 / 0
    try:
        with pytest.raises(ZeroDivisionError):
            s.plaintext
    finally:
        del Custom.decode


def test_secret_from_another_secret_copies_and_chooses_afresh(cfg):
    original = SecretString.from_plaintext("pw", PlainTextSecretStringRepresenter)
    cfg.set("secrets.string.representer", PLAIN)
    copy = SecretString(original)
    assert copy.data == original.data and copy.representer_cls is PlainTextSecretStringRepresenter
    assert copy.representer.obj is copy


def test_from_plaintext_converts_with_str():
    assert SecretString.from_plaintext(5).plaintext == "5"
    assert SecretString.from_plaintext("pw", representer_cls=PlainTextSecretStringRepresenter).data == "pw"


@needs_cryptography
def test_keygen_through_the_secret_string(cfg):
    assert uuid.UUID(SecretString.keygen()).version == 4
    assert len(SecretString.keygen(representer_cls=FernetSecretStringRepresenter)) == 44


def test_string_operations_make_new_secret_strings():
    s = SecretString.from_plaintext("admin")
    head = s[:8]
    assert type(head) is SecretString and head.data == "w47Dk8Of" and head.plaintext == "adm"
    with pytest.raises(Exception, match="wrong format"):
        "x" + s
    with pytest.raises(Exception, match="wrong format"):
        s.lower()


def test_equality_and_hash_follow_the_stored_text():
    a = SecretString("w47Dk8Ofw4vDlw==")
    b = secret("w47Dk8Ofw4vDlw==")
    assert a == b == "w47Dk8Ofw4vDlw==" and hash(a) == hash(b)
    assert a.representer_cls is not b.representer_cls


def test_listing_holds_both_listings():
    names = dir(secret("x"))
    for name in ("plaintext", "representer", "representer_cls", "data", "upper", "casefold"):
        assert name in names
    assert names.count("upper") == 2 and names == sorted(names)


def test_subclass_overrides_are_used():
    calls = []

    class Tracked(SecretString):
        @classmethod
        def _get_rep(cls, representer_cls, prefix):
            calls.append(prefix)
            return super()._get_rep(representer_cls=representer_cls, prefix=prefix)

    s = Tracked.from_plaintext("pw", prefix="p")
    assert type(s) is Tracked and s.plaintext == "pw"
    assert calls == ["p", "p", "p"]


# ---- No plain secret in the logs --------------------------------------------------------------------

def test_no_code_path_logs_the_plain_secret(cfg, logs, fernet_key):
    plain = "Tr0ub4dor&3-plain"
    cfg.set("secrets.db.key", "")       # the obscuring representer under prefix db falls back
    texts = []
    for representer, prefix in ((None, "db"), (FernetSecretStringRepresenter, "string"),
                                (PlainTextSecretStringRepresenter, "string")):
        stored = SecretString.from_plaintext(plain, representer_cls=representer, prefix=prefix)
        # What the %ENC markup does: a new secret string from the stored text, its key compared
        # with the fall-back, its plain text substituted.
        again = SecretString(stored.data, representer_cls=representer, prefix=prefix)
        assert again.representer.key is not None and again.representer.DEFAULT_KEY
        assert again.plaintext == plain
        texts += [str(again), repr(again), f"{again}"]
    try:
        SecretString(plain)
    except Exception as exc:
        texts.append(str(exc))
    logged = [r.getMessage() for r in logs.records]
    assert any("default key" in m for m in logged)
    assert not [t for t in logged + texts if plain in t]
