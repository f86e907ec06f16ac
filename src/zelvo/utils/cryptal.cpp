// zelvo.utils.cryptal: secret strings.  A `SecretString` keeps a secret in its encoded form, prints
// one "*" per stored character and decodes only when its `plaintext` is asked for.  Encoding and
// decoding belong to a representer class - plain text, the obscuring cipher (the default) or
// Fernet tokens - chosen by the caller, by configuration (`[secrets] <prefix>.representer`) or by
// default; the keyed representers read their key from `[secrets] <prefix>.key`, else fall back to
// the deployment's `DEFAULT_KEY` (zelvo/utils/cryptal_settings.py).
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup uuid{"uuid"};
    zelvo::Lookup base64{"base64"};
    zelvo::Lookup import_from_name{"import_from_name"};
    zelvo::Lookup isclass{"isclass"};
    zelvo::Lookup fernet{"Fernet"};
    zelvo::Logger logger;
    zelvo::Lookup cnf_sec{"CNF_SEC"};
    zelvo::Lookup cnf_ss_rep{"CNF_SS_REP"};
    zelvo::Lookup cnf_ss_key{"CNF_SS_KEY"};
    zelvo::Lookup cfg{"cfg"};
    zelvo::Lookup secret_string{"SecretString"};
    zelvo::Lookup base_representer{"BaseSecretStringRepresenter"};
    zelvo::Lookup plain_text_representer{"PlainTextSecretStringRepresenter"};
    zelvo::Lookup obscuring_representer{"ObscuringSecretStringRepresenter"};
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held debug_level;  // logging.DEBUG, read from logging when the module body runs
};
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::attr;
using zelvo::call_method;
using zelvo::call_with_keywords;
using zelvo::keyword_names;
using zelvo::none;
using zelvo::str_format;

// text.format(sec=CNF_SEC, sstr=prefix, key=CNF_SS_KEY): the messages that name a key setting.
py::object format_key_setting(PyObject *text, py::handle prefix) {
    static PyObject *const names = keyword_names({"sec", "sstr", "key"});
    return call_with_keywords(attr(text, ZELVO_ID(format)), names, state.cnf_sec.get(), prefix,
                              state.cnf_ss_key.get());
}

// Raises a new instance of the exception class `type` with `message`.
[[noreturn]] void raise_new(PyObject *type, py::handle message) {
    zelvo::raise_instance(zelvo::call(py::handle(type), message));
}

// "*" repeated `n` times.
py::object asterisks(Py_ssize_t n) { return zelvo::steal(PySequence_Repeat(ZELVO_STR("*"), n)); }

// cfg.get(CNF_SEC, {}).get(prefix, {}).get(entry): a setting under a prefix, read now.
py::object setting(py::handle prefix, py::handle entry) {
    py::object section = call_method(state.cfg.get(), ZELVO_ID(get), state.cnf_sec.get(), zelvo::new_dict());
    py::object settings = call_method(section, ZELVO_ID(get), prefix, zelvo::new_dict());
    return call_method(settings, ZELVO_ID(get), entry);
}

// isinstance(obj, SecretString), with the module's SecretString looked up now; an instance of a
// real subclass is one without asking the class.
bool is_secret_string(py::handle obj) {
    py::object cls = state.secret_string.get();
    PyTypeObject *type = zelvo::as_type(cls);
    if (type != nullptr && PyObject_TypeCheck(obj.ptr(), type)) return true;
    return zelvo::isinstance(obj, cls);
}

// The stored text of the secret string that the representer `self` contains.
py::object contained_data(py::handle self) { return attr(attr(self, ZELVO_ID(obj)), ZELVO_ID(data)); }

// `bytes_or_text.decode("utf-8")` / `.encode("utf-8")`
py::object decode_utf8(py::handle raw) { return call_method(raw, ZELVO_ID(decode), ZELVO_STR("utf-8")); }
py::object encode_utf8(py::handle text) { return call_method(text, ZELVO_ID(encode), ZELVO_STR("utf-8")); }

// ---- URL-safe Base64 ----------------------------------------------------------------------------

// The URL- and file-safe alphabet of RFC 4648 section 5.
constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `bytes` in URL-safe Base64 with "=" padding, as text: what base64.urlsafe_b64encode(bytes).decode()
// gives.
py::object urlsafe_b64encode_text(const std::string &bytes) {
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    const auto byte = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(bytes[i]) : 0U; };
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(b64_alphabet[(group >> 18) & 0x3F]);
        out.push_back(b64_alphabet[(group >> 12) & 0x3F]);
        out.push_back(i + 1 < n ? b64_alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back(i + 2 < n ? b64_alphabet[group & 0x3F] : '=');
    }
    return zelvo::steal(PyUnicode_DecodeASCII(out.data(), static_cast<Py_ssize_t>(out.size()), "strict"));
}

// The value of a URL-safe Base64 digit, or -1.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The bytes of a stored text in the form that urlsafe_b64encode writes (URL-safe digits in groups
// of four, "=" only as the padding of the last group), into `bytes`; false for any other text,
// which base64.urlsafe_b64decode then reads with its own rules and errors.
bool urlsafe_b64decode_canonical(py::handle text, std::string &bytes) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    std::string_view in;
    if (!zelvo::TextView(text).ascii(in)) return false;
    const std::size_t n = in.size();
    if (n % 4 != 0) return false;
    bytes.clear();
    bytes.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
        int v[4];
        for (int j = 0; j < 4 - pad; ++j)
            if ((v[j] = b64_value(in[i + j])) < 0) return false;
        for (int j = 4 - pad; j < 4; ++j) v[j] = 0;
        const unsigned group = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                               (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        bytes.push_back(static_cast<char>(group >> 16));
        if (pad < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (pad < 1) bytes.push_back(static_cast<char>(group & 0xFF));
    }
    return true;
}

// ---- The obscuring cipher -----------------------------------------------------------------------

// The code points of a text as the cipher reads them: straight from a str, else `ord` of each item
// of any other iterable (so a key that is no text fails with the interpreter's TypeError).
class CodePoints {
public:
    explicit CodePoints(py::handle text) {
        if (PyUnicode_Check(text.ptr())) {
            text_.emplace(text);
            size_ = text_->size();
            return;
        }
        py::object ord = zelvo::global(ZELVO_ID(ord));
        zelvo::for_each(text, [&](py::handle item) {
            const long point = PyLong_AsLong(zelvo::call(ord, item).ptr());
            if (point == -1 && PyErr_Occurred()) zelvo::throw_python();
            points_.push_back(static_cast<Py_UCS4>(point));
        });
        size_ = static_cast<Py_ssize_t>(points_.size());
    }

    Py_ssize_t size() const { return size_; }
    Py_UCS4 operator[](Py_ssize_t i) const {
        return text_ ? (*text_)[i] : points_[static_cast<std::size_t>(i)];
    }

private:
    std::optional<zelvo::TextView> text_;  // a str's characters, read in place
    std::vector<Py_UCS4> points_;
    Py_ssize_t size_ = 0;
};

// The key, taken when the first character needs it: an empty key fails as `i % len(key)` does.
CodePoints key_points(py::handle key) {
    CodePoints points(key);
    if (points.size() == 0) zelvo::raise(PyExc_ZeroDivisionError, zelvo::compat::modulo_by_zero_message);
    return points;
}

// Refuses a plain-text character that the stored form cannot keep; the secret is not quoted.
[[noreturn]] void raise_unencodable(Py_ssize_t position) {
    zelvo::raise(PyExc_ValueError,
                 "ObscuringSecretStringRepresenter can only encode characters U+0000 to U+00FF; "
                 "the secret has another at position %zd (FernetSecretStringRepresenter keeps any text)",
                 position);
}

// The UTF-8 bytes of the substituted text: each character plus the key character at its position
// (the key repeats), modulo 256.
std::string obscure(py::handle plain_text, py::handle key) {
    CodePoints plain(plain_text);
    std::string utf8;
    if (plain.size() > 0) {
        CodePoints k = key_points(key);
        utf8.reserve(static_cast<std::size_t>(plain.size()) * 2);
        for (Py_ssize_t i = 0; i < plain.size(); ++i) {
            const Py_UCS4 c = plain[i];
            if (c > 0xFF) raise_unencodable(i);
            const unsigned s = (c + k[i % k.size()]) % 256;
            if (s < 0x80) {
                utf8.push_back(static_cast<char>(s));
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (s >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (s & 0x3F)));
            }
        }
    }
    return utf8;
}

// The plain text of a substituted text: each character plus 256 minus the key character at its
// position, reduced to 0..255 (also when negative, for key characters above U+00FF).
py::object reveal(py::handle substituted_text, py::handle key) {
    CodePoints substituted(substituted_text);
    const Py_ssize_t n = substituted.size();
    std::string latin1;  // one byte per plain-text character, U+0000 to U+00FF
    if (n > 0) {
        CodePoints k = key_points(key);
        latin1.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const long long value = static_cast<long long>(substituted[i]) + 256 - k[i % k.size()];
            latin1.push_back(static_cast<char>(((value % 256) + 256) % 256));
        }
    }
    return zelvo::steal(PyUnicode_DecodeLatin1(latin1.data(), static_cast<Py_ssize_t>(latin1.size()), nullptr));
}

// ---- BaseSecretStringContainer ------------------------------------------------------------------

struct ContainerInit {
    static constexpr const char *signature = "__init__(self, obj)";

    static py::object call(zelvo::ArgsOf<ContainerInit> a) {
        py::handle self = a.get<"self">(), obj = a.get<"obj">();
        if (!is_secret_string(obj)) {
            py::handle type = zelvo::type_handle(Py_TYPE(obj.ptr()));
            raise_new(PyExc_Exception, str_format(ZELVO_STR("Object of type SecretString expected, but type {} given."), type));
        }
        zelvo::set_attr(self, ZELVO_ID(obj), obj);
        return none();
    }
};

// ---- BaseSecretStringRepresenter ----------------------------------------------------------------

struct UuidKeygen {
    static constexpr const char *signature = "keygen(cls)";
    static constexpr const char *doc = "Return a new random key: the text of a random version-4 UUID.";

    static py::object call(zelvo::ArgsOf<UuidKeygen>) {
        return zelvo::steal(PyObject_Str(call_method(state.uuid.get(), ZELVO_ID(uuid4)).ptr()));
    }
};

struct RepresenterInit {
    static constexpr const char *signature = "__init__(self, obj, prefix=CNF_STR)";

    static py::object call(zelvo::ArgsOf<RepresenterInit> a) {
        zelvo::super_call(a.owner(), a.get<"self">(), ZELVO_ID(__init__), nullptr, a.get<"obj">());
        zelvo::set_attr(a.get<"self">(), ZELVO_ID(prefix), a.get<"prefix">());
        return none();
    }
};

struct Key {
    static constexpr const char *signature = "key(self)";

    // The configured key under this representer's prefix, else DEFAULT_KEY (read through the
    // object) after a debug message.
    static py::object call(zelvo::ArgsOf<Key> a) {
        py::handle self = a.get<"self">();
        py::object prefix = attr(self, ZELVO_ID(prefix));
        py::object key = setting(prefix, state.cnf_ss_key.get());
        if (zelvo::truth(key)) return key;
        py::object logger = state.logger.get();
        // The message is made only for a logger that would take it.
        if (zelvo::truth(call_method(logger, ZELVO_ID(isEnabledFor), state.debug_level.get()))) {
            call_method(logger, ZELVO_ID(debug),
                        format_key_setting(ZELVO_STR("Using a default key as Zelvo configuration under [{sec}] "
                                                     "{sstr}.{key} was not specified."),
                                           prefix));
        }
        return attr(self, ZELVO_ID(DEFAULT_KEY));
    }
};

constexpr const char *key_doc = "The key configured under [secrets] <prefix>.key, else DEFAULT_KEY.";

[[noreturn]] void raise_not_implemented(py::handle self, PyObject *text) {
    py::object name = attr(attr(self, ZELVO_ID(__class__)), ZELVO_ID(__name__));
    raise_new(PyExc_NotImplementedError, str_format(text, name));
}

struct AbstractEncode {
    static constexpr const char *signature = "encode(self)";
    static constexpr const char *doc = "Return the stored text for the plain text held by the secret string.";

    static py::object call(zelvo::ArgsOf<AbstractEncode> a) {
        raise_not_implemented(a.get<"self">(), ZELVO_STR("{} does not implement encode."));
    }
};

struct AbstractDecode {
    static constexpr const char *signature = "decode(self)";
    static constexpr const char *doc = "Return the plain text for the stored text of the secret string.";

    static py::object call(zelvo::ArgsOf<AbstractDecode> a) {
        raise_not_implemented(a.get<"self">(), ZELVO_STR("{} does not implement decode."));
    }
};

// ---- PlainTextSecretStringRepresenter -----------------------------------------------------------

struct PlainEncode {
    static constexpr const char *signature = "encode(self)";
    static constexpr const char *doc = "The stored text is the plain text itself.";
    static py::object call(zelvo::ArgsOf<PlainEncode> a) { return contained_data(a.get<"self">()); }
};

struct PlainDecode {
    static constexpr const char *signature = "decode(self)";
    static constexpr const char *doc = "The plain text is the stored text itself.";
    static py::object call(zelvo::ArgsOf<PlainDecode> a) { return contained_data(a.get<"self">()); }
};

// ---- ObscuringSecretStringRepresenter -----------------------------------------------------------

struct ObscuringEncode {
    static constexpr const char *signature = "encode(self)";
    static constexpr const char *doc =
        "Shift each character by the key character at its position (modulo 256) and\n"
        "write the UTF-8 of the result in URL-safe Base64.  Raises ValueError for a\n"
        "character above U+00FF, which this encoding cannot keep.";

    static py::object call(zelvo::ArgsOf<ObscuringEncode> a) {
        py::object key = attr(a.get<"self">(), ZELVO_ID(key));
        return urlsafe_b64encode_text(obscure(contained_data(a.get<"self">()), key));
    }
};

struct ObscuringDecode {
    static constexpr const char *signature = "decode(self)";
    static constexpr const char *doc = "Read URL-safe Base64, then UTF-8, then undo the keyed shift.";

    static py::object call(zelvo::ArgsOf<ObscuringDecode> a) {
        py::object data = contained_data(a.get<"self">());
        py::object key = attr(a.get<"self">(), ZELVO_ID(key));
        std::string bytes;
        if (!urlsafe_b64decode_canonical(data, bytes)) {
            py::object raw = call_method(state.base64.get(), ZELVO_ID(urlsafe_b64decode), data);
            return reveal(decode_utf8(raw), key);
        }
        py::object substituted =
            zelvo::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
        return reveal(substituted, key);
    }
};

// ---- FernetSecretStringRepresenter --------------------------------------------------------------

struct FernetKeygen {
    static constexpr const char *signature = "keygen(cls)";
    static constexpr const char *doc = "Return a new Fernet key as text.";

    static py::object call(zelvo::ArgsOf<FernetKeygen> a) {
        call_method(a.get<"cls">(), ZELVO_ID(_verify_runnable));
        return decode_utf8(call_method(state.fernet.get(), ZELVO_ID(generate_key)));
    }
};

struct VerifyRunnable {
    static constexpr const char *signature = "_verify_runnable(cls)";
    static constexpr const char *doc = "Raise ImportError when the cryptography package is missing.";

    static py::object call(zelvo::ArgsOf<VerifyRunnable>) {
        if (!zelvo::truth(state.fernet.get()))
            zelvo::raise(PyExc_ImportError,
                         "FernetSecretStringRepresenter can only be used when the following commands are "
                         "executed : \npip install cryptography");
        return none();
    }
};

struct FernetKey {
    static constexpr const char *signature = "key(self)";

    static py::object call(zelvo::ArgsOf<FernetKey> a) {
        py::handle self = a.get<"self">();
        zelvo::SuperAttribute base = zelvo::super_lookup(a.owner(), self, ZELVO_ID(key));
        py::object key = base.unbound ? zelvo::call(base.value, self) : base.value;
        if (!zelvo::compare(key, attr(self, ZELVO_ID(DEFAULT_KEY)), Py_EQ)) return key;
        raise_new(PyExc_Exception,
                  format_key_setting(ZELVO_STR("A key must be specified as Zelvo configuration under [{sec}] "
                                               "{sstr}.{key}.\nThis key may be generated with the 'zelvo secret "
                                               "keygen' command"),
                                     attr(self, ZELVO_ID(prefix))));
    }
};

constexpr const char *fernet_key_doc = "The key configured under [secrets] <prefix>.key; the fall-back key is refused.";

// Fernet(key).<operation>(obj.data) between UTF-8 texts, with this representer's key; the package
// is checked first, so that its absence is reported even when no key is configured.
py::object fernet_apply(py::handle self, PyObject *operation) {
    call_method(self, ZELVO_ID(_verify_runnable));
    py::object fernet = zelvo::call(state.fernet.get(), encode_utf8(attr(self, ZELVO_ID(key))));
    return decode_utf8(call_method(fernet, operation, encode_utf8(contained_data(self))));
}

struct FernetEncode {
    static constexpr const char *signature = "encode(self)";
    static constexpr const char *doc = "Return the Fernet token (text) of the plain text.";

    static py::object call(zelvo::ArgsOf<FernetEncode> a) { return fernet_apply(a.get<"self">(), ZELVO_ID(encrypt)); }
};

struct FernetDecode {
    static constexpr const char *signature = "decode(self)";
    static constexpr const char *doc = "Return the plain text of the Fernet token; a token of any age is accepted.";

    static py::object call(zelvo::ArgsOf<FernetDecode> a) { return fernet_apply(a.get<"self">(), ZELVO_ID(decrypt)); }
};

// ---- to_plaintext -------------------------------------------------------------------------------

struct ToPlaintext {
    static constexpr const char *signature = "to_plaintext(str_or_secret_str)";
    static constexpr const char *doc =
        "Return the plain text of a SecretString, a text unchanged, and str() of anything else.";

    static py::object call(zelvo::ArgsOf<ToPlaintext> a) {
        py::handle value = a.get<"str_or_secret_str">();
        if (is_secret_string(value)) return attr(value, ZELVO_ID(plaintext));
        if (PyUnicode_Check(value.ptr())) return zelvo::borrow(value.ptr());
        return zelvo::steal(PyObject_Str(value.ptr()));
    }
};

// ---- SecretString -------------------------------------------------------------------------------

constexpr const char *secret_string_doc =
    "A string whose stored text is the encoded form of a secret.\n"
    "\n"
    "    It prints as one '*' per stored character; `plaintext` decodes it.  The\n"
    "    representer class is the one passed, else the one named in configuration\n"
    "    under [secrets] <prefix>.representer, else ObscuringSecretStringRepresenter.\n"
    "    ";

struct GetCls {
    static constexpr const char *signature = "_get_cls(cls_or_cls_name)";
    static constexpr const char *doc = "Turn a configured representer into a class: a dotted name is imported.";

    static py::object call(zelvo::ArgsOf<GetCls> a) {
        py::handle value = a.get<"cls_or_cls_name">();
        if (!zelvo::truth(value)) return none();
        if (PyUnicode_Check(value.ptr()) && zelvo::contains(value, ZELVO_STR(".")))
            return zelvo::call(state.import_from_name.get(), value);
        if (zelvo::truth(zelvo::call(state.isclass.get(), value))) return zelvo::borrow(value.ptr());
        state.logger.warning(str_format(ZELVO_STR("Could not convert {} to a class."), value));
        return none();
    }
};

struct ValidateRep {
    static constexpr const char *signature = "_validate_rep(cls, rep_cls)";
    static constexpr const char *doc = "Raise unless rep_cls is false or a representer class.";

    static py::object call(zelvo::ArgsOf<ValidateRep> a) {
        py::handle rep_cls = a.get<"rep_cls">();
        if (!zelvo::truth(rep_cls)) return none();
        py::object base = state.base_representer.get();
        if (zelvo::check_status(PyObject_IsSubclass(rep_cls.ptr(), base.ptr())) == 1) return none();
        raise_new(PyExc_Exception,
                  str_format(ZELVO_STR("Representer class {} must inherit from "
                                   "zelvo.utils.cryptal.BaseSecretStringRepresenter."),
                         rep_cls));
    }
};

struct GetRep {
    static constexpr const char *signature = "_get_rep(cls, representer_cls, prefix)";
    static constexpr const char *doc =
        "Choose the representer class: the one passed, else the one configured, else\n"
        "ObscuringSecretStringRepresenter.  The passed and the configured one are both checked.";

    static py::object call(zelvo::ArgsOf<GetRep> a) {
        py::handle cls = a.get<"cls">(), representer_cls = a.get<"representer_cls">(), prefix = a.get<"prefix">();
        call_method(cls, ZELVO_ID(_validate_rep), representer_cls);
        py::object configured = call_method(cls, ZELVO_ID(_get_cls), setting(prefix, state.cnf_ss_rep.get()));
        call_method(cls, ZELVO_ID(_validate_rep), configured);
        if (zelvo::truth(representer_cls)) return zelvo::borrow(representer_cls.ptr());
        if (zelvo::truth(configured)) return configured;
        return state.obscuring_representer.get();
    }
};

// owner._get_rep(representer_cls=..., prefix=...), through the class or the instance given.
py::object choose_representer(py::handle owner, py::handle representer_cls, py::handle prefix) {
    static PyObject *const names = keyword_names({"representer_cls", "prefix"});
    return call_with_keywords(attr(owner, ZELVO_ID(_get_rep)), names, representer_cls, prefix);
}

// cls(text, representer_cls=..., prefix=...)
py::object make_secret(py::handle cls, py::handle text, py::handle representer_cls, py::handle prefix) {
    static PyObject *const names = keyword_names({"representer_cls", "prefix"});
    return call_with_keywords(cls, names, text, representer_cls, prefix);
}

// representer_cls(secret, prefix=...)
py::object make_representer(py::handle representer_cls, py::handle secret, py::handle prefix) {
    static PyObject *const names = keyword_names({"prefix"});
    return call_with_keywords(representer_cls, names, secret, prefix);
}

struct FromPlaintext {
    static constexpr const char *signature = "from_plaintext(cls, plaintext, representer_cls=None, prefix=CNF_STR)";
    static constexpr const char *doc = "Return a secret string of this class that holds plaintext, encoded.";

    static py::object call(zelvo::ArgsOf<FromPlaintext> a) {
        py::handle cls = a.get<"cls">(), plaintext = a.get<"plaintext">();
        py::handle representer_cls = a.get<"representer_cls">(), prefix = a.get<"prefix">();
        py::object plain = make_secret(cls, plaintext, state.plain_text_representer.get(), prefix);
        py::object chosen = choose_representer(cls, representer_cls, prefix);
        py::object encoded = call_method(make_representer(chosen, plain, prefix), ZELVO_ID(encode));
        return make_secret(cls, encoded, chosen, prefix);
    }
};

struct SecretKeygen {
    static constexpr const char *signature = "keygen(cls, representer_cls=None, prefix=CNF_STR)";
    static constexpr const char *doc = "Return a new key made by the representer class that would be chosen.";

    static py::object call(zelvo::ArgsOf<SecretKeygen> a) {
        py::object chosen = choose_representer(a.get<"cls">(), a.get<"representer_cls">(), a.get<"prefix">());
        return call_method(chosen, ZELVO_ID(keygen));
    }
};

// The validation decode failed.  An ImportError (a representer that cannot run) and errors outside
// the Exception family pass unchanged; anything else becomes the wrong-format error, which shows
// the stored text only as asterisks: it may be a plain password put there by mistake.
[[noreturn]] void raise_wrong_format(py::handle self, py::handle representer_cls) {
    zelvo::Caught error;
    if (error.matches(PyExc_ImportError) || !error.matches(PyExc_Exception)) error.rethrow();
    py::object masked = asterisks(zelvo::length(attr(self, ZELVO_ID(data))));
    py::object message =
        str_format(ZELVO_STR("The secret string '{}' has the wrong format.\nIt cannot be decoded with representer {}."),
               masked, attr(representer_cls, ZELVO_ID(__name__)));
    zelvo::raise_from(zelvo::call(py::handle(PyExc_Exception), message), error.get());
}

struct SecretInit {
    static constexpr const char *signature = "__init__(self, secret_string, representer_cls=None, prefix=CNF_STR)";

    static py::object call(zelvo::ArgsOf<SecretInit> a) {
        py::handle self = a.get<"self">(), secret_string = a.get<"secret_string">();
        py::handle representer_cls = a.get<"representer_cls">(), prefix = a.get<"prefix">();
        zelvo::super_call(a.owner(), self, ZELVO_ID(__init__), nullptr, secret_string);
        py::object chosen = choose_representer(self, representer_cls, prefix);
        zelvo::set_attr(self, ZELVO_ID(representer_cls), chosen);
        zelvo::set_attr(self, ZELVO_ID(representer), make_representer(chosen, self, prefix));
        // One decode proves that the stored text is in the representer's format.
        PyObject *plain = PyObject_GetAttr(self.ptr(), ZELVO_ID(plaintext));
        if (plain == nullptr) raise_wrong_format(self, chosen);
        Py_DECREF(plain);
        return none();
    }
};

struct SecretStr {
    static constexpr const char *signature = "__str__(self)";
    static constexpr const char *doc = "One '*' per stored character: the secret never shows.";

    static py::object call(zelvo::ArgsOf<SecretStr> a) {
        return asterisks(zelvo::length(attr(a.get<"self">(), ZELVO_ID(data))));
    }
};

struct SecretDir {
    static constexpr const char *signature = "__dir__(self)";

    // The default listing followed by that of the stored text, duplicates kept.
    static py::object call(zelvo::ArgsOf<SecretDir> a) {
        py::object own = zelvo::super_call(a.owner(), a.get<"self">(), ZELVO_ID(__dir__), nullptr);
        py::object text = zelvo::steal(PyObject_Dir(attr(a.get<"self">(), ZELVO_ID(data)).ptr()));
        return zelvo::steal(PyNumber_Add(own.ptr(), text.ptr()));
    }
};

struct Plaintext {
    static constexpr const char *signature = "plaintext(self)";
    static py::object call(zelvo::ArgsOf<Plaintext> a) {
        return call_method(attr(a.get<"self">(), ZELVO_ID(representer)), ZELVO_ID(decode));
    }
};

// ---- The module body ----------------------------------------------------------------------------

// `from cryptography.fernet import Fernet`, or None when the package cannot be imported.
py::object optional_fernet() {
    try {
        return zelvo::import_from("cryptography.fernet", "Fernet");
    } catch (const zelvo::PythonError &) {
        zelvo::expect_error(PyExc_ImportError);
        return none();
    }
}

constexpr const char *module_doc =
    "Secret strings: a SecretString keeps a secret in its encoded form, prints one '*' per stored\n"
    "character, and decodes only when its plaintext is asked for.\n"
    "\n"
    "Encoding belongs to a representer class - plain text, the obscuring cipher (the default) or\n"
    "Fernet tokens - passed by the caller, else named in configuration under\n"
    "[secrets] <prefix>.representer; a keyed representer reads its key from [secrets] <prefix>.key.\n";

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    using zelvo::ClassBuilder;
    using zelvo::import;
    using zelvo::tuple_of;
    m.set("uuid", import("uuid"));
    m.set("base64", import("base64"));
    py::object logging = import("logging");
    m.set("logging", logging);
    m.set("import_from_name", zelvo::import_relative("import_utils", "import_from_name"));
    m.set("UserString", zelvo::import_from("collections", "UserString"));
    m.set("isclass", zelvo::import_from("inspect", "isclass"));
    m.set("Fernet", optional_fernet());
    m.set_logger(logging);
    state.debug_level.set(attr(logging, ZELVO_ID(DEBUG)));
    m.set("__all__", zelvo::text_list({"SecretString", "to_plaintext", "FernetSecretStringRepresenter"}));
    m.set("CNF_SEC", zelvo::str("secrets"));
    m.set("CNF_STR", zelvo::str("string"));
    m.set("CNF_SS_REP", zelvo::str("representer"));
    m.set("CNF_SS_KEY", zelvo::str("key"));
    m.set("cfg", zelvo::import_from("zelvo.configuration", "configuration"));
    // The fall-back key is a setting of the deployment, shipped beside this module.
    py::object default_key = zelvo::import_relative("cryptal_settings", "DEFAULT_KEY");

    py::object container = ClassBuilder("BaseSecretStringContainer", tuple_of(),
                                        "Holds the SecretString that a representer works on, as `obj`.")
                               .method<ContainerInit>()
                               .build();
    m.set("BaseSecretStringContainer", container);

    py::object base = ClassBuilder("BaseSecretStringRepresenter", tuple_of(container),
                                   "Base of the representers: how a secret's stored text relates to its plain\n"
                                   "    text, under which key.")
                          .attr("DEFAULT_KEY", default_key)
                          .attr("LOGGED_KEY_WARNING", py::handle(Py_False))
                          .classmethod<UuidKeygen>()
                          .method<RepresenterInit>()
                          .property<Key>(key_doc)
                          .method<AbstractEncode>()
                          .method<AbstractDecode>()
                          .build();
    m.set("BaseSecretStringRepresenter", base);

    m.set("PlainTextSecretStringRepresenter",
          ClassBuilder("PlainTextSecretStringRepresenter", tuple_of(base), "Stores a secret as its plain text.")
              .method<PlainEncode>()
              .method<PlainDecode>()
              .build());
    m.set("ObscuringSecretStringRepresenter",
          ClassBuilder("ObscuringSecretStringRepresenter", tuple_of(base),
                       "Stores a secret as a keyed shift of its characters in URL-safe Base64 (the\n"
                       "    default; it obscures, but it is not encryption).")
              .method<ObscuringEncode>()
              .method<ObscuringDecode>()
              .build());
    m.set("FernetSecretStringRepresenter",
          ClassBuilder("FernetSecretStringRepresenter", tuple_of(base),
                       "Stores a secret as a Fernet token (needs the cryptography package and a\n"
                       "    configured key).")
              .classmethod<FernetKeygen>()
              .classmethod<VerifyRunnable>()
              .property<FernetKey>(fernet_key_doc)
              .method<FernetEncode>()
              .method<FernetDecode>()
              .build());

    m.def<ToPlaintext>();

    // __repr__ is __str__ itself.
    py::object str_function = zelvo::make_function<SecretStr>();
    zelvo::set_qualname(str_function, ZELVO_STR("SecretString.__str__"));
    m.set("SecretString", ClassBuilder("SecretString", tuple_of(m.get("UserString")), secret_string_doc)
                              .staticmethod<GetCls>()
                              .classmethod<ValidateRep>()
                              .classmethod<GetRep>()
                              .classmethod<FromPlaintext>()
                              .classmethod<SecretKeygen>()
                              .method<SecretInit>()
                              .attr("__str__", str_function)
                              .method<SecretDir>()
                              .attr("__repr__", str_function)
                              .property<Plaintext>("The plain text, decoded at each access.")
                              .build());
}

}  // namespace

ZELVO_MODULE(cryptal, body)
