"""zelvo.utils.email: composing messages, and sending them to a real SMTP server on 127.0.0.1."""
import contextlib
import email
import email.message
import email.policy
import logging
import smtplib
import ssl
import types

import pytest

from conftest import run_python
from zelvo.configuration import configuration
from zelvo.utils import email as zemail
from zelvo.utils.email import EmailMsg

aiosmtpd_controller = pytest.importorskip("aiosmtpd.controller")
aiosmtpd_smtp = pytest.importorskip("aiosmtpd.smtp")
trustme = pytest.importorskip("trustme")

LOGGER = "zelvo.utils.email"
PASSWORD = "s3cret-Pa55"


@pytest.fixture(autouse=True)
def clean_configuration():
    saved = dict(configuration)
    configuration.clear()
    yield configuration
    configuration.clear()
    configuration.update(saved)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda: [r.getMessage() for r in caplog.records if r.name.startswith("zelvo")]


# ---- The module -----------------------------------------------------------------------------------


def test_module_contents():
    import email.headerregistry
    import email.mime.text
    import os
    import socket

    from email._policybase import Policy

    assert (zemail.os, zemail.socket, zemail.logging, zemail.smtplib) == (os, socket, logging, smtplib)
    assert zemail.EmailMessage is email.message.EmailMessage
    assert zemail.Address is email.headerregistry.Address
    assert zemail.MIMEText is email.mime.text.MIMEText
    assert zemail.cfg is configuration
    assert zemail.Policy is Policy
    assert zemail.logger is logging.getLogger(LOGGER)
    assert (zemail.CFG_SMTP_HOST, zemail.CFG_SMTP_PORT, zemail.CFG_SMTP_SSL, zemail.CFG_SMTP_TIMEOUT) == (
        "email.smtp.host",
        "email.smtp.port",
        "email.smtp.ssl",
        "email.smtp.timeout",
    )
    assert (zemail.CFG_SMTP_USERNAME, zemail.CFG_SMTP_PASSWORD, zemail.CFG_DEFAULT_DOMAIN) == (
        "email.smtp.username",
        "email.smtp.password",
        "email.default_domain",
    )
    assert zemail.CFG_SMTP_ALLOW_PLAINTEXT_LOGIN == "email.smtp.allow_plaintext_login"
    assert zemail.DEFAULT_SMTP_TIMEOUT == 30
    assert EmailMsg.__doc__ == "EmailMsg Class\n\n    A container for email information.\n\n    "


def test_the_standard_email_package_is_not_hidden():
    assert email.__name__ == "email" and email.message.__name__ == "email.message"
    assert zemail.__name__ == "zelvo.utils.email"


def test_import_raises_the_policy_line_length_for_the_process():
    assert email.policy.default.max_line_length == 998
    assert email.policy.SMTP.max_line_length == 998
    assert email.policy.compat32.max_line_length == 998
    assert email.policy.HTTP.max_line_length is None
    message = EmailMsg("a@b.c", "d@e.f", "x" * 500, "body").message()
    subject_line = next(line for line in str(message).splitlines() if line.startswith("Subject:"))
    assert subject_line == "Subject: " + "x" * 500


# ---- Addresses --------------------------------------------------------------------------------------


def addresses(value, default_domain=None):
    return [(a.username, a.domain) for a in EmailMsg.convert_to_address(value, default_domain)]


@pytest.mark.parametrize(
    "value, default_domain, expected",
    [
        (" ,a@x.org, b@y.org;c@z.org\td@w.org\ne@v.org,, ;;f@u.org; ", None,
         [("a", "x.org"), ("b", "y.org"), ("c", "z.org"), ("d", "w.org"), ("e", "v.org"), ("f", "u.org")]),
        ("", None, []),
        (" ,; \t", "ex.com", []),
        ("alice", "ex.com", [("alice", "ex.com")]),
        ("alice bob@other.org", "ex.com", [("alice", "ex.com"), ("bob", "other.org")]),
        (["a@x.org", "b@y.org"], None, [("a", "x.org"), ("b", "y.org")]),
        (("carol",), "ex.com", [("carol", "ex.com")]),
        (["@x.org"], None, [("", "x.org")]),
        ("Alice <alice@x.org>", "ex.com", [("Alice", "ex.com"), ("<alice", "x.org>")]),
    ],
)
def test_convert_to_address(value, default_domain, expected):
    assert addresses(value, default_domain) == expected


@pytest.mark.parametrize(
    "value, default_domain, error, match",
    [
        ("alice", None, ValueError, "Please specify default email domain, or provide the full email address"),
        ("alice", "", ValueError, "Please specify default email domain, or provide the full email address"),
        (["a@x.org, b@y.org"], None, ValueError, "too many values to unpack"),
        ("a@b@c", "ex.com", ValueError, "too many values to unpack"),
        (None, "ex.com", TypeError, None),
        ([5], "ex.com", TypeError, None),
    ],
)
def test_convert_to_address_errors(value, default_domain, error, match):
    with pytest.raises(error, match=match):
        EmailMsg.convert_to_address(value, default_domain)


def test_convert_to_address_is_static_and_takes_both_arguments():
    assert EmailMsg().convert_to_address(value="a@b.c", default_domain=None)[0].addr_spec == "a@b.c"
    with pytest.raises(TypeError):
        EmailMsg.convert_to_address("a@b.c")


# ---- The container ------------------------------------------------------------------------------


def test_constructor_stores_its_arguments():
    attachments = ["one.txt"]
    msg = EmailMsg("me", ["you@x.org"], "subj", "text", attachments, 1, "<p>", "ex.com")
    assert vars(msg) == {
        "from_email": "me",
        "to_email": ["you@x.org"],
        "subject": "subj",
        "body": "text",
        "attachments": attachments,
        "html_email": 1,
        "html_body": "<p>",
        "default_domain": "ex.com",
    }
    assert msg.attachments is attachments and msg.recipients() is msg.to_email


def test_constructor_defaults():
    msg = EmailMsg()
    assert (msg.from_email, msg.to_email, msg.subject, msg.body, msg.html_email, msg.html_body) == (
        None, None, "", "", False, "")
    assert msg.attachments == [] and msg.attachments is not EmailMsg().attachments
    assert msg.default_domain is None


def test_default_domain_is_read_from_configuration_once(clean_configuration):
    clean_configuration.set("email.default_domain", "configured.org")
    msg = EmailMsg("alice", "bob")
    clean_configuration.set("email.default_domain", "changed.org")
    assert msg.default_domain == "configured.org"
    assert str(msg.message()["To"]) == "bob@configured.org"
    assert EmailMsg(default_domain="given.org").default_domain == "given.org"


def test_properties_and_accessors():
    msg = EmailMsg("a@b.c", "d@e.f", "first", "one")
    msg.mailsubject = "second"
    msg.mailbody = "two"
    assert (msg.subject, msg.mailsubject, msg.body, msg.mailbody, msg.get_content()) == (
        "second", "second", "two", "two", "two")
    assert msg.message()["Subject"] == "second"
    assert msg.message().get_content() == "two\n"
    recipients = "x@y.z"
    assert EmailMsg(to_email=recipients).recipients() is recipients
    assert EmailMsg.mailbody.__doc__ == "mailbody property getter"


def test_constructor_rejects_bad_calls():
    with pytest.raises(TypeError):
        EmailMsg(*range(9))
    with pytest.raises(TypeError):
        EmailMsg(sender="a@b.c")


# ---- MIME shapes --------------------------------------------------------------------------------------


@pytest.fixture
def text_files(tmp_path):
    first = tmp_path / "first.txt"
    first.write_text("first file\n")
    second = tmp_path / "second.log"
    second.write_text("second file\n")
    return str(first), str(second), str(tmp_path / "missing.txt")


def test_plain_message():
    message = EmailMsg("a@b.c", "d@e.f, g@h.i", "Subject", "Hello").message()
    assert isinstance(message, email.message.EmailMessage)
    assert list(message.keys())[:3] == ["From", "To", "Subject"]
    assert message.get_content_type() == "text/plain" and not message.is_multipart()
    assert (message["From"], message["To"]) == ("a@b.c", "d@e.f, g@h.i")


def test_alternative_message():
    message = EmailMsg("a@b.c", "d@e.f", "S", "plain", html_email=True, html_body="<b>rich</b>").message()
    assert message.get_content_type() == "multipart/alternative"
    parts = list(message.iter_parts())
    assert [p.get_content_type() for p in parts] == ["text/plain", "text/html"]
    assert parts[1].get_content() == "<b>rich</b>\n"


@pytest.mark.parametrize(
    "html_email, html_body, types_",
    [(True, "", ["text/plain", "text/html"]), (False, "<b>x</b>", None)],
)
def test_html_flag_alone_decides_the_alternative(html_email, html_body, types_):
    message = EmailMsg("a@b.c", "d@e.f", "S", "plain", html_email=html_email, html_body=html_body).message()
    if types_ is None:
        assert message.get_content_type() == "text/plain"
    else:
        assert [p.get_content_type() for p in message.iter_parts()] == types_


@pytest.mark.parametrize("html_email", [False, True])
def test_mixed_message_with_attachments(text_files, html_email, records):
    first, second, missing = text_files
    msg = EmailMsg("a@b.c", "d@e.f", "S", "body", [first, missing, second], html_email, "<i>x</i>")
    message = msg.message()
    assert message.get_content_type() == "multipart/mixed"
    body, *attached = message.iter_parts()
    assert body.get_content_type() == ("multipart/alternative" if html_email else "text/plain")
    assert [(p.get_content_type(), p.get_filename(), p.get_content_disposition()) for p in attached] == [
        ("message/rfc822", "first.txt", "attachment"),
        ("message/rfc822", "second.log", "attachment"),
    ]
    inner = attached[0].get_payload(0)
    assert inner.get_content_type() == "text/plain" and inner.get_payload() == "first file\n"
    assert records() == [f"[Errno 2] No such file or directory: '{missing}' - email will be sent with no attachment."]


def test_attachment_that_is_a_directory_raises_and_logs_nothing(tmp_path, records):
    with pytest.raises(IsADirectoryError):
        EmailMsg("a@b.c", "d@e.f", attachments=[str(tmp_path)]).message()
    assert records() == []


def test_attachments_list_stays_shared_with_the_caller(text_files):
    first, second, _ = text_files
    attachments = [first]
    msg = EmailMsg("a@b.c", "d@e.f", attachments=attachments)
    attachments.append(second)
    assert [p.get_filename() for p in msg.message().iter_attachments()] == ["first.txt", "second.log"]


def test_each_message_is_new_and_str_gives_its_text():
    msg = EmailMsg("a@b.c", "d@e.f", "S", "body")
    one, two = msg.message(), msg.message()
    assert one is not two and str(one) == str(two) == str(msg)


@pytest.mark.parametrize(
    "kwargs, error",
    [({}, TypeError), ({"from_email": "a@b.c"}, TypeError), ({"from_email": "a", "to_email": "b"}, ValueError)],
)
def test_message_errors(kwargs, error):
    with pytest.raises(error):
        EmailMsg(**kwargs).message()


def test_empty_address_strings_give_empty_headers():
    message = EmailMsg("", "", "S", "b").message()
    assert (message["From"], message["To"]) == ("", "")


def test_subject_of_more_than_one_line_is_refused():
    with pytest.raises(ValueError):
        EmailMsg("a@b.c", "d@e.f", "one\ntwo", "b").message()


def test_subclass_overrides_are_used():
    class Custom(EmailMsg):
        @staticmethod
        def convert_to_address(value, default_domain):
            return EmailMsg.convert_to_address("fixed@x.org", None)

    assert Custom("a", "b", "S", "body").message()["To"] == "fixed@x.org"


# An attachment's file object whose __exit__ swallows the error of reading: the part was never made,
# so the message fails as the same code fails in Python, reading the unset local.  The file is
# opened through the module's `open`, looked up at each call.  This crashed the interpreter once.


@pytest.mark.parametrize("failure", ["OSError('disk gone')", "FileNotFoundError('gone meanwhile')", None])
def test_attachment_whose_file_swallows_its_read_error(tmp_path, failure):
    path = tmp_path / "report.txt"
    path.write_text("text\n")
    proc = run_python(f"""
        import io
        from zelvo.utils import email as zemail
        from zelvo.utils.email import EmailMsg

        class SwallowingFile(io.TextIOWrapper):
            def read(self, *args):
                if {failure!r} is not None:
                    raise {failure}
                return super().read(*args)

            def __exit__(self, *exc):
                super().__exit__(*exc)
                return True

        def unbound_message(name):
            def read():
                with SwallowingFile(io.BytesIO()):
                    raise ValueError
                    value = 1
                return value

            try:
                read()
            except UnboundLocalError as exc:
                return str(exc).replace("'value'", repr(name))

        zemail.open = lambda path: SwallowingFile(io.FileIO(path), encoding="utf-8")
        try:
            message = EmailMsg("a@b.c", "d@e.f", "S", "body", attachments=[{str(path)!r}]).message()
        except Exception as exc:
            print(type(exc).__name__, str(exc) == unbound_message("part"))
        else:
            print([p.get_payload(0).get_payload() for p in message.iter_attachments()])
    """)
    expected = "['text\\n']" if failure is None else "UnboundLocalError True"
    assert proc.stdout.strip() == expected


# ---- A real SMTP server ----------------------------------------------------------------------------


class LocalController(aiosmtpd_controller.Controller):
    """An aiosmtpd controller listening on an ephemeral port of 127.0.0.1."""

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


class Inbox:
    """What the server received: delivered messages and login attempts."""

    def __init__(self):
        self.delivered = []
        self.logins = []

    async def handle_DATA(self, server, session, envelope):
        self.delivered.append(
            types.SimpleNamespace(
                mail_from=envelope.mail_from,
                rcpt_tos=list(envelope.rcpt_tos),
                message=email.message_from_bytes(envelope.content, policy=email.policy.default),
                tls=session.ssl is not None,
                authenticated=bool(session.authenticated),
            )
        )
        return "250 OK"

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        self.logins.append((auth_data.login.decode(), auth_data.password.decode(), session.ssl is not None))
        ok = (auth_data.login, auth_data.password) == (b"user", PASSWORD.encode())
        return aiosmtpd_smtp.AuthResult(success=ok, handled=False)


def start_server(request, **smtp_parameters):
    inbox = Inbox()
    controller = LocalController(
        inbox,
        hostname="127.0.0.1",
        port=0,
        server_hostname="mail.test",
        authenticator=inbox.authenticate,
        auth_exclude_mechanism=["LOGIN"],
        **smtp_parameters,
    )
    controller.start()
    request.addfinalizer(controller.stop)
    inbox.host, inbox.port = "127.0.0.1", controller.port
    return inbox


@pytest.fixture
def server(request):
    """A server without TLS that accepts a login in the clear (to show what the client refuses)."""
    return start_server(request, auth_require_tls=False)


@pytest.fixture
def certificate_authority(tmp_path, monkeypatch):
    """A certificate authority of the test, trusted by the default client context."""
    ca = trustme.CA()
    path = tmp_path / "trusted-ca.pem"
    ca.cert_pem.write_to_path(str(path))
    monkeypatch.setenv("SSL_CERT_FILE", str(path))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return ca


def tls_server(request, ca, identity="127.0.0.1"):
    """A server that requires STARTTLS, with a certificate for `identity` from `ca`."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert(identity).configure_cert(context)
    return start_server(request, tls_context=context, require_starttls=True)


def report(**kwargs):
    return EmailMsg("sender@origin.org", "to1@dest.org, to2", "Report", "All green.", default_domain="dest.org",
                    **kwargs)


def test_plain_delivery_and_the_three_debug_records(server, records):
    msg = report()
    assert msg.send(server.host, server.port) is None
    (delivered,) = server.delivered
    assert delivered.mail_from == "sender@origin.org"
    assert delivered.rcpt_tos == ["to1@dest.org", "to2@dest.org"]
    assert delivered.message["Subject"] == "Report" and delivered.message.get_content().rstrip() == "All green."
    assert not delivered.tls and not delivered.authenticated
    logged = records()
    assert logged[:2] == [f"Sending messaging to 127.0.0.1:{server.port}", "---------- Email Content ----------\n\n"]
    assert len(logged) == 3 and logged[2].startswith("From: sender@origin.org\nTo: to1@dest.org, to2@dest.org\n")
    assert "All green." in logged[2]


def test_delivery_with_attachments(server, text_files):
    first, second, _ = text_files
    report(attachments=[first, second], html_email=True, html_body="<p>ok</p>").send(server.host, server.port)
    (delivered,) = server.delivered
    assert [p.get_filename() for p in delivered.message.iter_attachments()] == ["first.txt", "second.log"]


def test_settings_from_configuration(server, clean_configuration):
    clean_configuration.set("email.smtp.host", server.host)
    clean_configuration.set("email.smtp.port", server.port)
    report().send()
    assert len(server.delivered) == 1


def test_port_written_in_the_host_text(server, records):
    report().send(host=f"{server.host}:{server.port}", port=0)
    assert len(server.delivered) == 1
    assert records()[0] == f"Sending messaging to 127.0.0.1:{server.port}:None"


@pytest.mark.parametrize("to_email", [None, [], ""])
def test_empty_recipients_are_refused_before_anything_else(monkeypatch, records, to_email):
    msg = EmailMsg("a@b.c", to_email)
    config = RecordingConfig({})
    monkeypatch.setattr(zemail, "cfg", config)
    with pytest.raises(ValueError, match="^Recipient list is empty.$"):
        msg.send("127.0.0.1", 1)
    assert config.calls == [] and records() == []


def test_separators_only_pass_the_recipient_test(server, records):
    # What the SMTP client then makes of a To header without addresses is its own affair: up to
    # Python 3.12 it refuses to send, 3.13 reads the empty header as one empty address.
    with contextlib.suppress(smtplib.SMTPRecipientsRefused):
        EmailMsg("a@b.c", " , ").send(server.host, server.port)
    assert records()[0] == f"Sending messaging to 127.0.0.1:{server.port}"


def test_compose_error_comes_after_the_first_record_and_before_connecting(monkeypatch, records):
    made = recording_smtp(monkeypatch)
    with pytest.raises(ValueError, match="default email domain"):
        EmailMsg("bare", "to@x.org").send("127.0.0.1", 1)
    assert records() == ["Sending messaging to 127.0.0.1:1"] and made == []


# ---- Settings precedence ----------------------------------------------------------------------------


class RecordingConfig:
    """A configuration that records each get."""

    def __init__(self, values):
        self.values = values
        self.calls = []

    def get(self, key, *default):
        self.calls.append((key, *default))
        return self.values.get(key, *(default or (None,)))


def recording_smtp(monkeypatch):
    """Replaces the module's smtplib with one whose SMTP records how it is made and used."""
    made = []

    class RecordingSMTP(smtplib.SMTP):
        def __init__(self, *args, **kwargs):
            self.calls = []
            made.append(dict(kwargs, args=args, calls=self.calls))
            super().__init__(*args, **kwargs)

        def starttls(self, **kwargs):
            self.calls.append("starttls")
            return super().starttls(**kwargs)

        def login(self, user, password, **kwargs):
            self.calls.append("login")
            return super().login(user, password, **kwargs)

    monkeypatch.setattr(zemail, "smtplib", types.SimpleNamespace(SMTP=RecordingSMTP))
    return made


KEYS = ["email.smtp.host", "email.smtp.port", "email.smtp.ssl", "email.smtp.timeout",
        "email.smtp.username", "email.smtp.password"]


@pytest.mark.parametrize(
    "arguments, configured, expected_calls, expected_settings",
    [
        pytest.param({}, {KEYS[1]: "CONFIG"},
                     [(KEYS[0],), (KEYS[1],), (KEYS[2], False), (KEYS[3], 30), (KEYS[4],), (KEYS[5],)],
                     {"port": "CONFIG", "timeout": 30}, id="all from configuration"),
        pytest.param({"port": "ARG", "timeout": 5, "ssl": False}, {KEYS[1]: "CONFIG", KEYS[3]: 9, KEYS[2]: True},
                     [(KEYS[0],), (KEYS[4],), (KEYS[5],)], {"port": "ARG", "timeout": 5}, id="arguments win"),
        pytest.param({"timeout": 0}, {KEYS[3]: 7}, None, {"timeout": 7}, id="timeout 0 takes configuration"),
        pytest.param({"timeout": 0}, {}, None, {"timeout": 30}, id="timeout 0 without configuration is 30"),
        pytest.param({}, {KEYS[3]: None}, None, {"timeout": None}, id="configured timeout used even when false"),
        pytest.param({"port": 0}, {}, None, {"port": None}, id="port 0 and none configured gives None"),
    ],
)
def test_settings_precedence(server, monkeypatch, arguments, configured, expected_calls, expected_settings):
    values = {KEYS[0]: server.host, **configured}
    config = RecordingConfig(values)
    monkeypatch.setattr(zemail, "cfg", config)
    made = recording_smtp(monkeypatch)
    # The server is reached through the host text; the port setting is only recorded.
    host = f"{server.host}:{server.port}"
    values[KEYS[0]] = host
    monkeypatch.setattr(smtplib.SMTP, "connect", _connect_ignoring_port(smtplib.SMTP.connect))
    report().send(**arguments)
    if expected_calls is not None:
        assert config.calls == expected_calls
    (kwargs,) = made
    assert kwargs["host"] == host and kwargs["args"] == ()
    for name, value in expected_settings.items():
        assert kwargs[name] == value
    assert len(server.delivered) == 1


def _connect_ignoring_port(connect):
    def connect_to_host_text(self, host="localhost", port=0, source_address=None):
        return connect(self, host, 0, source_address)

    return connect_to_host_text


def test_empty_host_argument_takes_the_configured_host(server, clean_configuration):
    clean_configuration.set("email.smtp.host", server.host)
    report().send(host="", port=server.port)
    assert len(server.delivered) == 1


def test_no_host_anywhere_is_refused_after_all_six_reads(monkeypatch, records):
    config = RecordingConfig({})
    monkeypatch.setattr(zemail, "cfg", config)
    with pytest.raises(ValueError, match="^Must provide SMTP host information$"):
        report().send()
    assert [call[0] for call in config.calls] == KEYS
    assert records() == []


@pytest.mark.parametrize(
    "ssl_argument, configured_ssl, starttls",
    [(False, True, False), (None, None, False), (None, "no", True), (None, "", False), (0, "yes", False)],
)
def test_starttls_switch(monkeypatch, request, clean_configuration, ssl_argument, configured_ssl, starttls):
    if configured_ssl is not None:
        clean_configuration.set("email.smtp.ssl", configured_ssl)
    plain = start_server(request)
    made = recording_smtp(monkeypatch)
    if starttls:
        with pytest.raises(smtplib.SMTPNotSupportedError):  # this server offers no STARTTLS
            report().send(plain.host, plain.port, ssl=ssl_argument)
        assert plain.delivered == []
    else:
        report().send(plain.host, plain.port, ssl=ssl_argument)
        assert len(plain.delivered) == 1
    assert ("starttls" in made[0]["calls"]) == starttls


# ---- STARTTLS and login ---------------------------------------------------------------------------


def test_starttls_with_a_trusted_authority_and_login(request, certificate_authority, records):
    secure = tls_server(request, certificate_authority)
    report().send(secure.host, secure.port, ssl=True, username="user", password=PASSWORD)
    (delivered,) = secure.delivered
    assert delivered.tls and delivered.authenticated
    assert secure.logins == [("user", PASSWORD, True)]
    assert records() and not any(PASSWORD in line for line in records())


def test_starttls_settings_from_configuration(request, certificate_authority, clean_configuration):
    secure = tls_server(request, certificate_authority)
    for key, value in [("host", secure.host), ("port", secure.port), ("ssl", True), ("username", "user"),
                       ("password", PASSWORD)]:
        clean_configuration.set(f"email.smtp.{key}", value)
    report().send()
    assert [d.authenticated for d in secure.delivered] == [True]


@pytest.mark.parametrize("case", ["unknown authority", "wrong host name"])
def test_verification_failure_delivers_nothing(request, certificate_authority, case, records):
    if case == "unknown authority":
        secure = tls_server(request, trustme.CA())
    else:
        secure = tls_server(request, certificate_authority, identity="mail.example.test")
    with pytest.raises(ssl.SSLCertVerificationError):
        report().send(secure.host, secure.port, ssl=True, username="user", password=PASSWORD)
    assert secure.delivered == [] and secure.logins == []
    assert records() == [f"Sending messaging to 127.0.0.1:{secure.port}"]


def test_refused_login_raises_after_closing(request, certificate_authority, records):
    secure = tls_server(request, certificate_authority)
    with pytest.raises(smtplib.SMTPAuthenticationError):
        report().send(secure.host, secure.port, ssl=True, username="user", password="wrong")
    assert secure.delivered == [] and len(records()) == 1


def test_login_without_tls_is_refused_before_connecting(server, monkeypatch, records):
    made = recording_smtp(monkeypatch)
    with pytest.raises(ValueError, match="email.smtp.allow_plaintext_login"):
        report().send(server.host, server.port, username="user", password=PASSWORD)
    assert made == [] and server.logins == [] and server.delivered == []
    assert records() == []


@pytest.mark.parametrize("source", ["arguments", "configuration"])
def test_plaintext_login_when_the_user_allows_it(server, clean_configuration, records, source):
    clean_configuration.set("email.smtp.allow_plaintext_login", True)
    if source == "arguments":
        report().send(server.host, server.port, username="user", password=PASSWORD)
    else:
        clean_configuration.set("email.smtp.username", "user")
        clean_configuration.set("email.smtp.password", PASSWORD)
        report().send(server.host, server.port)
    assert server.logins == [("user", PASSWORD, False)]
    assert [d.authenticated for d in server.delivered] == [True]
    assert not any(PASSWORD in line for line in records())


@pytest.mark.parametrize("credentials", [{"username": "user"}, {"password": PASSWORD}])
def test_half_credentials_send_unauthenticated(server, credentials):
    report().send(server.host, server.port, **credentials)
    assert server.logins == [] and [d.authenticated for d in server.delivered] == [False]


def test_send_may_be_repeated(server):
    msg = report()
    msg.send(server.host, server.port)
    msg.send(server.host, server.port)
    assert len(server.delivered) == 2


def test_send_rejects_bad_calls():
    with pytest.raises(TypeError):
        report().send(1, 2, 3, 4, 5, 6, 7)
    with pytest.raises(TypeError):
        report().send(server="x")


def test_connection_whose_exit_swallows_the_error_of_the_exchange(server, monkeypatch, records):
    # smtplib is looked up in the module at each call: a client class whose __exit__ swallows the
    # refused STARTTLS ends the statement normally, and send goes on as in Python.
    class SwallowingSMTP(smtplib.SMTP):
        def __exit__(self, *exc):
            super().__exit__(*exc)
            return True

    monkeypatch.setattr(zemail, "smtplib", types.SimpleNamespace(SMTP=SwallowingSMTP))
    assert report().send(server.host, server.port, ssl=True) is None
    assert server.delivered == []
    logged = records()
    assert len(logged) == 3 and logged[1] == "---------- Email Content ----------\n\n"
