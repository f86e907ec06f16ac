// zelvo.utils.email: e-mail messages - a container that composes a MIME message with completed
// addresses, an HTML alternative and text attachments, and sends it over SMTP with settings from
// the call, else from configuration.  Importing it lets header lines of the standard library's
// e-mail policies grow to 998 characters, for the whole process.
//
// The standard library's e-mail package is imported by absolute names (`email.message`, ...): this
// module's own last name does not hide it.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup os{"os"};
    zelvo::Lookup smtplib{"smtplib"};
    zelvo::Lookup email_message{"EmailMessage"};
    zelvo::Lookup address{"Address"};
    zelvo::Lookup mime_text{"MIMEText"};
    zelvo::Lookup cfg{"cfg"};
    zelvo::Logger logger;
    // This and the CFG_ entries below resolve to option names, not to settings. Reading a setting
    // takes two steps: the lookup gives a key such as "email.smtp.host", and configured() passes
    // that key to cfg.get.
    zelvo::Lookup cfg_smtp_host{"CFG_SMTP_HOST"};
    zelvo::Lookup cfg_smtp_port{"CFG_SMTP_PORT"};
    zelvo::Lookup cfg_smtp_ssl{"CFG_SMTP_SSL"};
    zelvo::Lookup cfg_smtp_timeout{"CFG_SMTP_TIMEOUT"};
    zelvo::Lookup cfg_smtp_username{"CFG_SMTP_USERNAME"};
    zelvo::Lookup cfg_smtp_password{"CFG_SMTP_PASSWORD"};
    zelvo::Lookup cfg_smtp_allow_plaintext_login{"CFG_SMTP_ALLOW_PLAINTEXT_LOGIN"};
    zelvo::Lookup cfg_default_domain{"CFG_DEFAULT_DOMAIN"};
    // Unlike the CFG_ entries this one resolves to the value itself, which Send passes as the
    // fallback for the timeout option.
    zelvo::Lookup default_smtp_timeout{"DEFAULT_SMTP_TIMEOUT"};
};
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::attr;
using zelvo::borrow;
using zelvo::call_method;
using zelvo::call_with_keywords;
using zelvo::keyword_names;
using zelvo::set_attr;
using zelvo::truth;

// cfg.get(key[, default])
py::object configured(const zelvo::Lookup &key) { return call_method(state.cfg.get(), ZELVO_ID(get), key.get()); }
// Used where an unset option needs a fixed fallback: False for STARTTLS and for the plaintext
// login permission, and the default timeout. The other options go through the overload above and
// take whatever cfg.get gives without a default.
py::object configured(const zelvo::Lookup &key, py::handle default_value) {
    return call_method(state.cfg.get(), ZELVO_ID(get), key.get(), default_value);
}


// ---- EmailMsg: composition ----------------------------------------------------------------------

constexpr const char *email_msg_doc = "EmailMsg Class\n\n    A container for email information.\n\n    ";

// Stores the arguments without checking or parsing them. Addresses are converted and attachment
// files opened only when message() runs, so attributes changed after construction still take
// effect, and bad values show up there rather than here.
struct Init {
    static constexpr const char *signature =
        "__init__(self, from_email=None, to_email=None, subject='', body='', attachments=None, "
        "html_email=False, html_body='', default_domain=None)";
    static constexpr const char *doc =
        "EmailMsg constructor\n"
        "\n"
        "Args:\n"
        "    from_email: list or string-list of addresses for the \"From:\" field\n"
        "    to_email: list or string-list of addresses for the \"To:\" field\n"
        "    subject: alternate subject for the report email\n"
        "    body: message body\n"
        "    attachments: list of attachment paths\n"
        "    html_email: flag to enable the alternative (HTML) format\n"
        "    html_body: HTML content";

    static py::object call(zelvo::ArgsOf<Init> a) {
        py::handle self = a.get<"self">(), attachments = a.get<"attachments">();
        py::handle default_domain = a.get<"default_domain">();
        set_attr(self, ZELVO_ID(from_email), a.get<"from_email">());
        set_attr(self, ZELVO_ID(to_email), a.get<"to_email">());
        set_attr(self, ZELVO_ID(subject), a.get<"subject">());
        set_attr(self, ZELVO_ID(body), a.get<"body">());
        // None or an empty list is replaced by a new list, so instances do not share one by
        // default. A list with entries is kept as the caller's own object, and later changes to it
        // reach the message.
        set_attr(self, ZELVO_ID(attachments), truth(attachments) ? borrow(attachments.ptr()) : zelvo::new_list());
        set_attr(self, ZELVO_ID(html_email), a.get<"html_email">());
        set_attr(self, ZELVO_ID(html_body), a.get<"html_body">());
        // Configuration is read at construction, unlike the SMTP settings, which Send reads on
        // each call. An empty string counts as not given. Ending up without a domain is no error
        // yet; convert_to_address raises only when it meets a bare user name.
        set_attr(self, ZELVO_ID(default_domain),
                 truth(default_domain) ? borrow(default_domain.ptr()) : configured(state.cfg_default_domain));
        return zelvo::none();
    }
};

// Address(username=..., domain=...)
py::object make_address(py::handle username, py::handle domain) {
    // Built once and kept for the life of the process. The order of the names must match the order
    // of the arguments in the call below. Keywords are needed because the first positional
    // parameter of Address is the display name, not the user name.
    static PyObject *const names = keyword_names({"username", "domain"});
    return call_with_keywords(state.address.get(), names, username, domain);
}

struct ConvertToAddress {
    static constexpr const char *signature = "convert_to_address(value, default_domain)";
    static constexpr const char *doc =
        "convert address values\n"
        "\n"
        "Converts a space, comma or semicolon delimited string of addresses, or a list\n"
        "of string ids, into a list of Address objects.  A bare user name is completed\n"
        "with default_domain.";

    static py::object call(zelvo::ArgsOf<ConvertToAddress> a) {
        py::object value = borrow(a.get<"value">().ptr());
        py::handle default_domain = a.get<"default_domain">();
        // Only a string is cut into items. The entries of a list are taken as they stand, so a
        // comma inside one of them does not separate two addresses.
        if (PyUnicode_Check(value.ptr())) {
            value = call_method(value, ZELVO_ID(replace), ZELVO_STR(","), ZELVO_STR(" "));
            value = call_method(value, ZELVO_ID(replace), ZELVO_STR(";"), ZELVO_STR(" "));
            // Splitting without an argument treats a run of blanks as one separator. "ann,
            // bob;carl" has become "ann  bob carl" by now and gives three items; splitting at a
            // single blank would add an empty one between ann and bob.
            value = call_method(value, ZELVO_ID(split));
        }
        py::object addresses = zelvo::new_list();
        zelvo::for_each(value, [&](py::handle item) {
            py::object address;
            if (zelvo::contains(item, ZELVO_STR("@"))) {
                // Exactly one @ is expected: an item with two would split into three parts, which
                // do not fit the pair.
                auto [username, domain] = zelvo::unpack_pair(call_method(item, ZELVO_ID(split), ZELVO_STR("@")));
                address = make_address(username, domain);
            } else if (truth(default_domain)) {
                address = make_address(item, default_domain);
            } else {
                // The first bare name without a domain ends the whole conversion; no partial list
                // is returned. Since Send composes the message before it connects, nothing has
                // gone to a server at that point.
                zelvo::raise(PyExc_ValueError, "Please specify default email domain, or provide the full email address");
            }
            zelvo::check_status(PyList_Append(addresses.ptr(), address.ptr()));
        });
        return addresses;
    }
};

// Attaches the text file at `path`; a missing file is logged and left out.
void attach(py::handle message, py::handle path) {
    try {
        // Called with the path alone, so the file is opened in text mode with Python's default
        // encoding. Content that does not decode raises an error other than FileNotFoundError,
        // which the handler below passes on.
        py::object file = zelvo::call(zelvo::global(ZELVO_ID(open)), path);
        py::object part;
        // The part is needed after the block. If the file's context manager swallowed an error
        // from the read, the part would still be unset, so that case raises the unbound-variable
        // error that Python would give instead of going on with a null object.
        if (!zelvo::with_context(file, [&](py::handle opened) {
                part = zelvo::call(state.mime_text.get(), call_method(opened, ZELVO_ID(read)));
            }))
            zelvo::raise_unbound_local("part");
        py::object os_path = attr(state.os.get(), ZELVO_ID(path));
        static PyObject *const names = keyword_names({"filename"});
        // Only the last component of the path is given as the file name: "/tmp/out/log.txt" is
        // attached as "log.txt", and the sender's directories do not appear in it.
        call_with_keywords(attr(message, ZELVO_ID(add_attachment)), names, part,
                           call_method(os_path, ZELVO_ID(basename), path));
    } catch (const zelvo::PythonError &) {
        // The Python error is still set here, which is what this test reads. Any other kind, such
        // as a permission error, leaves attach and aborts message(). For a missing file only this
        // path is dropped, and the loop in Message goes on with the next one.
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw;
        // Takes the pending error over before the logger is called, since Python code must not be
        // run while an error is still set.
        zelvo::Caught missing;
        zelvo::Handling handling(missing.get());
        state.logger.warning(zelvo::format("%S - email will be sent with no attachment.", missing.get().ptr()));
    }
}

// Composes from the current attributes on each call and caches nothing, so both send() and str()
// convert the addresses and read the attachment files anew. convert_to_address is called through
// self, which lets a subclass replace it.
struct Message {
    static constexpr const char *signature = "message(self)";
    static constexpr const char *doc =
        "creates message\n"
        "\n"
        "Returns a new email.message.EmailMessage with the From, To and Subject\n"
        "headers, the body, the HTML alternative when html_email is set, and the\n"
        "attachments (a missing attachment file is logged and left out).";

    static py::object call(zelvo::ArgsOf<Message> a) {
        py::handle self = a.get<"self">();
        py::object message = zelvo::call(state.email_message.get());
        // The headers of an EmailMessage accept a sequence of Address objects as their value, so
        // the converted list is assigned directly, without being joined into text.
        zelvo::set_item(message, ZELVO_STR("From"),
                        call_method(self, ZELVO_ID(convert_to_address), attr(self, ZELVO_ID(from_email)),
                                    attr(self, ZELVO_ID(default_domain))));
        zelvo::set_item(message, ZELVO_STR("To"),
                        call_method(self, ZELVO_ID(convert_to_address), attr(self, ZELVO_ID(to_email)),
                                    attr(self, ZELVO_ID(default_domain))));
        zelvo::set_item(message, ZELVO_STR("Subject"), attr(self, ZELVO_ID(subject)));
        // The body has to be set first. add_alternative then turns the message into
        // multipart/alternative with this plain text as its first part, and add_attachment wraps
        // the result in multipart/mixed. The standard library refuses to add an alternative once
        // the message is mixed, so attachments come last.
        call_method(message, ZELVO_ID(set_content), attr(self, ZELVO_ID(body)));
        if (truth(attr(self, ZELVO_ID(html_email)))) {
            static PyObject *const names = keyword_names({"subtype"});
            call_with_keywords(attr(message, ZELVO_ID(add_alternative)), names, attr(self, ZELVO_ID(html_body)),
                               ZELVO_STR("html"));
        }
        py::object attachments = attr(self, ZELVO_ID(attachments));
        if (truth(attachments)) zelvo::for_each(attachments, [&](py::handle path) { attach(message, path); });
        return message;
    }
};

struct GetContent {
    static constexpr const char *signature = "get_content(self)";
    static constexpr const char *doc = "get message body";
    static py::object call(zelvo::ArgsOf<GetContent> a) { return attr(a.get<"self">(), ZELVO_ID(body)); }
};

// Send uses this only to test that there is someone to write to; the addresses for delivery come
// from the To header of the composed message.
struct Recipients {
    static constexpr const char *signature = "recipients(self)";
    static constexpr const char *doc = "recipients list\n\nReturns to_email as it was given.";
    static py::object call(zelvo::ArgsOf<Recipients> a) { return attr(a.get<"self">(), ZELVO_ID(to_email)); }
};

// ---- EmailMsg: sending --------------------------------------------------------------------------

// A login is refused on a connection that STARTTLS did not protect, unless the user allows it.
void check_login_protected(py::handle ssl, py::handle username, py::handle password) {
    // The test for a login matches the one in Send: both a user name and a password are needed.
    // With only one of them no login takes place, so there is nothing to refuse.
    if (truth(ssl) || !truth(username) || !truth(password)) return;
    // Read only when a login would really go out without STARTTLS. With the option unset the
    // fallback is False, so a user name and password with ssl off lead to the error below.
    if (truth(configured(state.cfg_smtp_allow_plaintext_login, Py_False))) return;
    zelvo::raise(PyExc_ValueError,
                 "Refusing to send SMTP credentials over a connection without TLS: turn STARTTLS on "
                 "(ssl=True or email.smtp.ssl), or set email.smtp.allow_plaintext_login to true");
}

// Everything that can fail locally comes before the connection: the recipient test, the settings,
// the host and login checks, and composing the message. Keep that order, so that a wrong setting
// or address is reported without contacting a server.
struct Send {
    static constexpr const char *signature =
        "send(self, host=None, port=None, ssl=None, timeout=None, username=None, password=None)";
    static constexpr const char *doc =
        "send message\n"
        "\n"
        "Sends the message over one SMTP connection.  Each setting is taken from its\n"
        "argument, else from configuration (email.smtp.host, .port, .ssl, .timeout,\n"
        "default 30 seconds, .username, .password).  With ssl true the connection is\n"
        "upgraded by STARTTLS, verifying the server's certificate and host name; a\n"
        "login needs that protection unless email.smtp.allow_plaintext_login is true.";

    static py::object call(zelvo::ArgsOf<Send> a) {
        py::handle self = a.get<"self">();
        if (!truth(call_method(self, ZELVO_ID(recipients)))) zelvo::raise(PyExc_ValueError, "Recipient list is empty.");

        // Each setting from its argument when that is true (ssl: when it is not None), else from
        // configuration, read now, in this order.
        auto given_or = [](py::handle argument, auto &&configured_value) {
            // The test is for truth, so 0 and "" count as not given: port=0 or timeout=0 falls
            // through to configuration. The configured value is passed as a callable so that the
            // option is read only when it is needed.
            return truth(argument) ? borrow(argument.ptr()) : configured_value();
        };
        py::object host = given_or(a.get<"host">(), [] { return configured(state.cfg_smtp_host); });
        py::object port = given_or(a.get<"port">(), [] { return configured(state.cfg_smtp_port); });
        py::handle ssl_argument = a.get<"ssl">();
        // Tested against None rather than for truth, so an explicit ssl=False overrides a
        // configuration that turns STARTTLS on.
        py::object ssl =
            !ssl_argument.is_none() ? borrow(ssl_argument.ptr()) : configured(state.cfg_smtp_ssl, Py_False);
        py::object timeout = given_or(a.get<"timeout">(), [] {
            return configured(state.cfg_smtp_timeout, state.default_smtp_timeout.get());
        });
        py::object username = given_or(a.get<"username">(), [] { return configured(state.cfg_smtp_username); });
        py::object password = given_or(a.get<"password">(), [] { return configured(state.cfg_smtp_password); });
        // Only the host is required. A port that is still unset is passed on, and smtplib puts its
        // default port in place of a false one.
        if (!truth(host)) zelvo::raise(PyExc_ValueError, "Must provide SMTP host information");
        check_login_protected(ssl, username, password);

        state.logger.debug(zelvo::format("Sending messaging to %S:%S", host.ptr(), port.ptr()));
        // Composed before the connection is opened, so a bare name without a domain or an
        // unreadable attachment raises here, and slow file reads do not hold a connection open.
        py::object message = call_method(self, ZELVO_ID(message));

        static PyObject *const connect_names = keyword_names({"host", "port", "timeout"});
        // Given a host, the SMTP constructor connects at once, so connection errors and timeouts
        // surface on this line. The with block below then sends QUIT and closes the connection
        // when it is left, also after an error.
        py::object client = call_with_keywords(attr(state.smtplib.get(), ZELVO_ID(SMTP)), connect_names, host, port, timeout);
        // Nothing after the block reads what it set: a suppressed error ends the statement as in Python.
        (void)zelvo::with_context(client, [&](py::handle server) {
            call_method(server, ZELVO_ID(ehlo));
            if (truth(ssl)) {
                // The module binds no `ssl` of its own: the standard module is imported when used.
                py::object context = call_method(zelvo::import("ssl"), ZELVO_ID(create_default_context));
                static PyObject *const context_names = keyword_names({"context"});
                // Must come before the login so that the user name and password travel encrypted.
                // If the server does not offer STARTTLS, smtplib raises and the login is not
                // reached. The greeting before the upgrade is discarded by smtplib, which greets
                // the server again when the next command needs it.
                call_with_keywords(attr(server, ZELVO_ID(starttls)), context_names, context);
            }
            if (truth(username) && truth(password)) call_method(server, ZELVO_ID(login), username, password);
            // No sender or recipients are passed, so smtplib takes them from the headers of the
            // message. The From and To values set in Message therefore decide the delivery as well
            // as what is displayed.
            call_method(server, ZELVO_ID(send_message), message);
        });

        state.logger.debug(ZELVO_STR("---------- Email Content ----------\n\n"));
        // Logs the same object that was sent, not a newly composed one, so the attachments are not
        // read again. An error that leaves the block above skips this.
        state.logger.debug(zelvo::steal(PyObject_Str(message.ptr())));
        return zelvo::none();
    }
};

// ---- EmailMsg: properties and text --------------------------------------------------------------

struct GetMailbody {
    static constexpr const char *signature = "mailbody(self)";
    static constexpr const char *doc = "mailbody property getter";
    static py::object call(zelvo::ArgsOf<GetMailbody> a) { return attr(a.get<"self">(), ZELVO_ID(body)); }
};

// Writes the attribute that get_content() returns and message() reads, so a new body takes effect
// the next time the message is composed or sent. The HTML body is a separate attribute and stays
// as it was.
struct SetMailbody {
    static constexpr const char *signature = "mailbody(self, value)";
    static constexpr const char *doc = "mailbody property setter";
    static py::object call(zelvo::ArgsOf<SetMailbody> a) {
        set_attr(a.get<"self">(), ZELVO_ID(body), a.get<"value">());
        return zelvo::none();
    }
};

struct GetMailsubject {
    static constexpr const char *signature = "mailsubject(self)";
    static constexpr const char *doc = "mailsubject property getter";
    static py::object call(zelvo::ArgsOf<GetMailsubject> a) { return attr(a.get<"self">(), ZELVO_ID(subject)); }
};

// Shares the subject attribute with the constructor; the header is written from it each time
// message() runs, so messages composed earlier keep their old subject.
struct SetMailsubject {
    static constexpr const char *signature = "mailsubject(self, value)";
    static constexpr const char *doc = "mailsubject property setter";
    static py::object call(zelvo::ArgsOf<SetMailsubject> a) {
        set_attr(a.get<"self">(), ZELVO_ID(subject), a.get<"value">());
        return zelvo::none();
    }
};

// Turning the object into text composes the full message. It therefore opens the attachment files,
// may log a missing one, and raises the same errors as message(), for example for a bare name
// without a domain.
struct Str {
    static constexpr const char *signature = "__str__(self)";
    static py::object call(zelvo::ArgsOf<Str> a) {
        return zelvo::steal(PyObject_Str(call_method(a.get<"self">(), ZELVO_ID(message)).ptr()));
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "E-mail messages: EmailMsg composes a MIME message - completed addresses, an HTML alternative,\n"
    "text attachments - and sends it over SMTP with settings from the call, else from configuration.\n"
    "\n"
    "Importing this module lets header lines of the standard library's e-mail policies grow to 998\n"
    "characters, for the whole process.\n";

void body(zelvo::Module m) {
    using zelvo::import;
    using zelvo::import_from;
    m.set("__doc__", zelvo::str(module_doc));
    // These names have to be bound before the logger is set up below, which fetches logging from
    // the module, and before any use of the os and smtplib lookups.
    for (const char *name : {"os", "socket", "logging", "smtplib"}) m.set(name, import(name));
    m.set("EmailMessage", import_from("email.message", "EmailMessage"));
    m.set("Address", import_from("email.headerregistry", "Address"));
    m.set("MIMEText", import_from("email.mime.text", "MIMEText"));
    m.set("cfg", import_from("zelvo.configuration", "configuration"));
    py::object policy = import_from("email._policybase", "Policy");
    m.set("Policy", policy);
    // Set on the base class, so policies without a value of their own inherit it, including those
    // that already exist; a policy that sets its own limit keeps it. With the usual limit of 78,
    // longer headers would be folded over several lines.
    set_attr(policy, ZELVO_ID(max_line_length), zelvo::integer(998));
    m.set_logger(m.get("logging"));

    // The values from here to the default domain are the keys handed to cfg.get. Since the lookups
    // read these module names at each use, rebinding one redirects where a setting is read from.
    m.set("CFG_SMTP_HOST", zelvo::str("email.smtp.host"));
    m.set("CFG_SMTP_PORT", zelvo::str("email.smtp.port"));
    m.set("CFG_SMTP_SSL", zelvo::str("email.smtp.ssl"));
    m.set("CFG_SMTP_TIMEOUT", zelvo::str("email.smtp.timeout"));
    m.set("CFG_SMTP_USERNAME", zelvo::str("email.smtp.username"));
    m.set("CFG_SMTP_PASSWORD", zelvo::str("email.smtp.password"));
    m.set("CFG_SMTP_ALLOW_PLAINTEXT_LOGIN", zelvo::str("email.smtp.allow_plaintext_login"));
    m.set("CFG_DEFAULT_DOMAIN", zelvo::str("email.default_domain"));
    m.set("DEFAULT_SMTP_TIMEOUT", zelvo::integer(30));

    // message, recipients and convert_to_address are called by name on the instance, so they must
    // stay registered here for send() to work. convert_to_address is static because it takes only
    // the value and the domain; as a plain method it would receive the instance as its value.
    m.set("EmailMsg", zelvo::ClassBuilder("EmailMsg", zelvo::tuple_of(), email_msg_doc)
                          .method<Init>()
                          .staticmethod<ConvertToAddress>()
                          .method<Message>()
                          .method<GetContent>()
                          .method<Recipients>()
                          .method<Send>()
                          .property<GetMailbody, SetMailbody>()
                          .property<GetMailsubject, SetMailsubject>()
                          .method<Str>()
                          .build());
}

}  // namespace

ZELVO_MODULE(email, body)
