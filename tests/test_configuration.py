"""The configuration stand-in: dotted keys over nested sections."""
import pytest

from zelvo.configuration import Configuration


@pytest.fixture
def cfg():
    c = Configuration()
    c.set("limits.dicts.max_key_length", 10)
    c["flat.key"] = "stored under its dotted text"
    return c


@pytest.mark.parametrize(
    "key, expected",
    [
        ("limits.dicts.max_key_length", 10),
        ("limits.dicts", {"max_key_length": 10}),
        ("limits.dicts.max_value_length", "default"),
        ("limits.dicts.max_key_length.deeper", "default"),
        ("missing", "default"),
        ("flat.key", "stored under its dotted text"),
    ],
)
def test_get_walks_dotted_keys(cfg, key, expected):
    assert cfg.get(key, "default") == expected


def test_get_without_default_gives_none(cfg):
    assert cfg.get("nowhere") is None


def test_set_keeps_sibling_sections(cfg):
    cfg.set("limits.dicts.max_value_length", 20)
    cfg.set("email.smtp.host", "localhost")
    assert cfg == {
        "limits": {"dicts": {"max_key_length": 10, "max_value_length": 20}},
        "flat.key": "stored under its dotted text",
        "email": {"smtp": {"host": "localhost"}},
    }
