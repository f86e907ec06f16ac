// zelvo.utils.xferkit.plugins.localhost.ftp.xferkit: the FTP sub-plug-in of the localhost
// file-transfer plug-in.  Its class `Xferkit` copies files to and from FTP servers under a time
// limit, and lists, inspects, renames, deletes and changes the mode of remote files, all named by
// URLs.  Every operation runs in its own FTP session: split the URL, look up the credentials,
// connect, log in, run the requests, QUIT.
#include <zelvo/zelvo.hpp>
#include <zelvo/closure.hpp>
#include <zelvo/module.hpp>

#include <array>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup os{"os"};
    zelvo::Lookup re{"re"};
    zelvo::Lookup time{"time"};
    zelvo::Lookup libstat{"libstat"};
    zelvo::Lookup datetime{"datetime"};
    zelvo::Lookup ftp{"FTP"};
    zelvo::Lookup urlsplit{"urlsplit"};
    zelvo::Lookup urlunsplit{"urlunsplit"};
    zelvo::Lookup attr_dict{"AttrDict"};
    zelvo::Lookup time_limit_exceeded{"TimeLimitExceededOnFileTransfer"};
    zelvo::Logger logger;
    zelvo::Lookup filemode_to_mode{"filemode_to_mode"};
    zelvo::Lookup open{"open"};
    zelvo::Lookup pattern_recent{"STAT_DIR_FORMAT_SCAN_PATTERN_RECENT"};
    zelvo::Lookup pattern_not_recent{"STAT_DIR_FORMAT_SCAN_PATTERN_NOT_RECENT"};
    zelvo::Lookup datetime_recent{"DATETIME_PAT_RECENT"};
    zelvo::Lookup datetime_not_recent{"DATETIME_PAT_NOT_RECENT"};
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held quote;     // urllib.parse.quote, for the paths of entry URLs
    zelvo::Held calendar;  // for timegm: listing dates are read as UTC
    // The block callbacks of copyfile, copied with each call's state, and the type of that state.
    zelvo::Held upload_cb;
    zelvo::Held download_cb;
    zelvo::Held copy_type;
};
inline State state;

constexpr const char *module_doc =
    "FTP file utilities for Linux servers: the FTP sub-plug-in of the localhost file-transfer plug-in.\n"
    "\n"
    "Xferkit copies files to and from FTP servers under a time limit, and lists, inspects, renames,\n"
    "deletes and changes the mode of remote files named by URLs.  Every operation of the base class\n"
    "that FTP does not support is overridden in this class to raise NotImplementedError.\n";

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::attr;
using zelvo::call;
using zelvo::call_method;
using zelvo::call_with_keywords;
using zelvo::keyword_names;
using zelvo::str_format;
using zelvo::truth;


// `raise cls()`, for a class named in the module namespace.
[[noreturn]] void raise_new(const zelvo::Lookup &cls) {
    py::object exc = call(cls.get());
    if (!PyExceptionInstance_Check(exc.ptr())) zelvo::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    zelvo::raise_instance(exc);
}

// `raise Exception(text)`
[[noreturn]] void raise_exception(py::handle text) { zelvo::raise_message(PyExc_Exception, text); }

py::object now() { return call(attr(state.time.get(), ZELVO_ID(time))); }

// ---- The operation frame ------------------------------------------------------------------------

// One remote URL, split by the base class: server name, port (0 when the URL names none) and the
// path after the leading-slash rule.
struct Remote {
    py::object server_name, port, path;
};

// self.validate_and_parse_url(url, operation): exactly three items.
std::array<py::object, 3> split_url(py::handle self, py::handle url, PyObject *operation) {
    return zelvo::unpack<3>(call_method(self, ZELVO_ID(validate_and_parse_url), url, operation));
}

py::object port_or_default(const py::object &parsed_port) {
    return truth(parsed_port) ? parsed_port : zelvo::integer(0);
}

// One leading "/" goes when `strip_leading_slash` is true.
py::object strip_slash(const py::object &path, py::handle strip_leading_slash) {
    if (!truth(strip_leading_slash) || !truth(path)) return path;
    if (!zelvo::compare(zelvo::get_item(path, zelvo::integer(0)), ZELVO_STR("/"), Py_EQ)) return path;
    py::object rest = zelvo::steal(PySlice_New(zelvo::integer(1).ptr(), nullptr, nullptr));
    return zelvo::get_item(path, rest);
}

Remote split_remote(py::handle self, py::handle url, PyObject *operation, py::handle strip_leading_slash) {
    auto [server_name, parsed_port, path] = split_url(self, url, operation);
    return {server_name, port_or_default(parsed_port), strip_slash(path, strip_leading_slash)};
}

// The user name and password that self.get_auth(server_name) gives: exactly two items.
struct Credentials {
    py::object username, password;
};

Credentials credentials(py::handle self, py::handle server_name) {
    auto [username, password] = zelvo::unpack_pair(call_method(self, ZELVO_ID(get_auth), server_name));
    return {username, password};
}

// What an operation on one server knows before its session opens: the remote URL split and the
// credentials looked up.  Everything the operation reads after its session was set here.
struct Frame {
    Remote remote;
    Credentials login;
};

Frame frame_for(py::handle self, py::handle target, PyObject *operation, py::handle strip_leading_slash) {
    Remote remote = split_remote(self, target, operation, strip_leading_slash);
    Credentials login = credentials(self, remote.server_name);
    return {remote, login};
}

// A new FTP session (the module's `FTP`, looked up now), connected and logged in, for
// `fn(ftp_sess)`; left (QUIT, then close) however `fn` ends.  When `fn` fails, a failure of leaving
// (the server's late reply to an aborted transfer, read in place of the reply to QUIT) does not
// replace its error.  False when the session's `__exit__` swallowed an error: a session class put
// in the module's place may do that, and the operation then goes on from the end of its `with`, as
// Python would, reading only what was set before the session opened.
template <class Fn>
bool in_session(const Frame &frame, py::handle timeout_seconds, bool log_connect, Fn &&fn) {
    py::object session = call(state.ftp.get());
    const Remote &remote = frame.remote;
    return zelvo::with_context(
        session,
        [&](py::handle ftp_sess) {
            if (log_connect)
                state.logger.debug(str_format(ZELVO_STR("Connecting to ftp host {} port {} with timeout {} ..."),
                                              remote.server_name, remote.port, timeout_seconds));
            static PyObject *const connect_names = keyword_names({"host", "port", "timeout"});
            call_with_keywords(attr(ftp_sess, ZELVO_ID(connect)), connect_names, remote.server_name, remote.port,
                               timeout_seconds);
            static PyObject *const login_names = keyword_names({"user", "passwd"});
            call_with_keywords(attr(ftp_sess, ZELVO_ID(login)), login_names, frame.login.username,
                               frame.login.password);
            fn(ftp_sess);
        },
        zelvo::ExitError::is_dropped);
}

// ---- filemode_to_mode ---------------------------------------------------------------------------

struct FilemodeToMode {
    static constexpr const char *signature = "filemode_to_mode(filemode)";
    static constexpr const char *doc =
        " Convert a filemode string to an os.stat.st_mode style number.\n"
        "\n"
        "    >>> import stat\n"
        "    >>> stat.filemode(filemode_to_mode('-rw-r--r--'))\n"
        "    '-rw-r--r--'\n";

    // Each character ORs in the bits of the first entry of its row of stat's file-mode table that
    // names it.
    static py::object call(zelvo::ArgsOf<FilemodeToMode> a) {
        py::handle filemode = a.get<"filemode">();
        py::object table = attr(state.libstat.get(), ZELVO_ID(_filemode_table));
        py::object mode = zelvo::integer(0);
        const Py_ssize_t n = zelvo::length(filemode);
        for (Py_ssize_t idx = 0; idx < n; ++idx) {
            py::object row = zelvo::get_item(table, zelvo::integer(idx));
            py::object character = zelvo::get_item(filemode, zelvo::integer(idx));
            py::object it = zelvo::steal(PyObject_GetIter(row.ptr()));
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                py::object entry = zelvo::steal(raw);
                auto [bits, entry_character] = zelvo::unpack_pair(entry);
                if (zelvo::compare(entry_character, character, Py_EQ)) {
                    mode = zelvo::steal(PyNumber_Or(mode.ptr(), bits.ptr()));
                    break;
                }
            }
            if (PyErr_Occurred()) zelvo::throw_python();
        }
        return mode;
    }
};

// ---- copyfile -----------------------------------------------------------------------------------

// What one copy shares with its block callback, which carries it where the collector sees it.  The
// callback is made once the local file is open and the clock has started, so everything it reads
// is set.
struct Copy {
    static constexpr const char *type_name = "zelvo.utils.xferkit.plugins.localhost.ftp.xferkit.copy";

    py::object self;
    py::object timeout_seconds;
    py::object start_time;
    py::object file_to_transfer;  // written to on a download
    Py_ssize_t progress_skipcount = 0;

    template <class Visit> void references(Visit &&visit) {
        visit(self);
        visit(timeout_seconds);
        visit(start_time);
        visit(file_to_transfer);
    }
};

// The copy's state, for a block callback, which reads `check_for_timeout` first.
Copy &copy_of(const zelvo::Args &a) { return zelvo::closure_state<Copy>(a, "check_for_timeout"); }

// Counts one block; every PROGRESS_IGNORE_COUNT + 1 blocks, reads the clock and stops the copy
// once it has run longer than its limit.
void check_for_timeout(Copy &copy) {
    ++copy.progress_skipcount;
    py::object limit = attr(copy.self, ZELVO_ID(PROGRESS_IGNORE_COUNT));
    if (!zelvo::compare(zelvo::integer(copy.progress_skipcount), limit, Py_GT)) return;
    copy.progress_skipcount = 0;
    py::object elapsed_time = zelvo::steal(PyNumber_Subtract(now().ptr(), copy.start_time.ptr()));
    if (zelvo::compare(elapsed_time, copy.timeout_seconds, Py_GT)) raise_new(state.time_limit_exceeded);
}

struct UploadCb {
    static constexpr const char *signature = "upload_cb(data)";
    static py::object call(zelvo::ArgsOf<UploadCb> a) {
        check_for_timeout(copy_of(a));
        return zelvo::none();
    }
};

struct DownloadCb {
    static constexpr const char *signature = "download_cb(data)";
    static py::object call(zelvo::ArgsOf<DownloadCb> a) {
        Copy &copy = copy_of(a);
        check_for_timeout(copy);
        call_method(copy.file_to_transfer, ZELVO_ID(write), a.get<"data">());
        return zelvo::none();
    }
};

// The block callback of one copy: a copy of the prototype ("Xferkit.copyfile.<locals>.upload_cb"
// or "...download_cb") carrying the copy's state.
py::object callback_for(const zelvo::Held &prototype, Copy copy) {
    return zelvo::nested_function(prototype.get(), zelvo::new_closure<Copy>(state.copy_type, std::move(copy)));
}

// The paths and limits of one copy, and the session it runs in.
struct Transfer {
    py::handle self, session, timeout_seconds;
    py::object start_time, from_path, to_path;
};

void upload(const Transfer &t) {
    state.logger.debug(
        str_format(ZELVO_STR("Copying local file {} to remote location {} ..."), t.from_path, t.to_path));
    py::object local = call(state.open.get(), t.from_path, ZELVO_STR("rb"));
    // A file object whose __exit__ swallowed an error ends the copy there: nothing follows in it.
    (void)zelvo::with_context(local, [&](py::handle file_to_transfer) {
        py::object callback = callback_for(
            state.upload_cb,
            Copy{zelvo::borrow(t.self.ptr()), zelvo::borrow(t.timeout_seconds.ptr()), t.start_time,
                 zelvo::borrow(file_to_transfer.ptr())});
        static PyObject *const names = keyword_names({"cmd", "fp", "callback"});
        call_with_keywords(attr(t.session, ZELVO_ID(storbinary)), names, str_format(ZELVO_STR("STOR {}"), t.to_path),
                           file_to_transfer, callback);
    });
}

// ---- The local file of a download ----

// Where a download writes: a new file beside the destination, renamed over it once the transfer
// has succeeded and removed when it fails, so that a failure keeps what the destination held.  A
// destination that is not a regular file (a device, a pipe, a directory), and one beside which no
// new file can be made, is opened as it is: its own error then names it.
struct Destination {
    py::object file;        // the open local file
    py::object final_path;  // the destination, its symbolic links resolved
    py::object temp_path;   // the file written, or null when that is the destination itself
};

py::object os_path() { return attr(state.os.get(), ZELVO_ID(path)); }

// open(to_path, "wb"), the destination itself.
Destination open_in_place(const py::object &to_path, const py::object &final_path) {
    return {call(state.open.get(), to_path, ZELVO_STR("wb")), final_path, {}};
}

Destination open_destination(const py::object &to_path) {
    py::object os = state.os.get(), path = os_path();
    py::object final_path = to_path;
    if (truth(call_method(path, ZELVO_ID(islink), final_path))) final_path = call_method(path, ZELVO_ID(realpath), final_path);
    const bool exists = truth(call_method(path, ZELVO_ID(exists), final_path));
    auto [directory, name] = zelvo::unpack_pair(call_method(path, ZELVO_ID(split), final_path));
    if ((exists && !truth(call_method(path, ZELVO_ID(isfile), final_path))) || !truth(name))
        return open_in_place(to_path, final_path);
    // Opening for appending fails as opening for writing would (a read-only file), and changes nothing.
    if (exists) call_method(call(state.open.get(), to_path, ZELVO_STR("ab")), ZELVO_ID(close));

    py::object token = call_method(call_method(os, ZELVO_ID(urandom), zelvo::integer(6)), ZELVO_ID(hex));
    py::object temp_name = zelvo::format(".%U.%U.part", name.ptr(), token.ptr());
    py::object temp_path = call_method(path, ZELVO_ID(join), directory, temp_name);
    py::object flags = zelvo::steal(PyNumber_Or(attr(os, ZELVO_ID(O_WRONLY)).ptr(),
                                                zelvo::steal(PyNumber_Or(attr(os, ZELVO_ID(O_CREAT)).ptr(),
                                                                         attr(os, ZELVO_ID(O_EXCL)).ptr()))
                                                    .ptr()));
    py::object fd = zelvo::try_call(attr(os, ZELVO_ID(open)), temp_path, flags, zelvo::integer(0666));
    if (!fd) {
        // No new file beside the destination: a directory on its path is missing or is a file, or
        // the directory takes no new entries.  The destination is opened as it is, as a plain
        // open(to_path, "wb") would: an error names it, never the file of our own making.
        zelvo::expect_error(PyExc_OSError);
        return open_in_place(to_path, final_path);
    }
    py::object file = zelvo::try_call(state.open.get(), fd, ZELVO_STR("wb"));
    if (!file) {
        zelvo::Caught error;
        zelvo::try_call(attr(os, ZELVO_ID(close)), fd);
        zelvo::try_call(attr(os, ZELVO_ID(unlink)), temp_path);
        PyErr_Clear();
        error.rethrow();
    }
    if (exists) {  // the replacement keeps the permission bits of the file it replaces
        py::object mode = attr(call_method(os, ZELVO_ID(stat), final_path), ZELVO_ID(st_mode));
        py::object bits = call_method(state.libstat.get(), ZELVO_ID(S_IMODE), mode);
        if (!zelvo::try_call(attr(os, ZELVO_ID(chmod)), temp_path, bits)) zelvo::expect_error(PyExc_OSError);
    }
    return {file, final_path, temp_path};
}

void download(const Transfer &t) {
    state.logger.debug(
        str_format(ZELVO_STR("Copying remote file {} to local location {} ..."), t.from_path, t.to_path));
    Destination destination = open_destination(t.to_path);
    try {
        // A file object whose __exit__ swallowed an error ends the statement normally, and the
        // file written so far takes the destination's place, as the same code in Python would do.
        (void)zelvo::with_context(destination.file, [&](py::handle file_to_transfer) {
            py::object callback = callback_for(
                state.download_cb,
                Copy{zelvo::borrow(t.self.ptr()), zelvo::borrow(t.timeout_seconds.ptr()), t.start_time,
                     zelvo::borrow(file_to_transfer.ptr())});
            static PyObject *const names = keyword_names({"cmd", "callback"});
            call_with_keywords(attr(t.session, ZELVO_ID(retrbinary)), names,
                               str_format(ZELVO_STR("RETR {}"), t.from_path), callback);
        });
    } catch (const zelvo::PythonError &) {
        if (destination.temp_path) {
            zelvo::Caught error;
            if (!zelvo::try_call(attr(state.os.get(), ZELVO_ID(unlink)), destination.temp_path)) PyErr_Clear();
            error.rethrow();
        }
        throw;
    }
    if (destination.temp_path)
        call_method(state.os.get(), ZELVO_ID(replace), destination.temp_path, destination.final_path);
}

struct Copyfile {
    static constexpr const char *signature =
        "copyfile(self, source, destination, timeout_seconds, *args, upload, strip_leading_slash=True, **kwargs)";
    static constexpr const char *doc =
        "Copy one file between the local file system and an FTP server.\n"
        "\n"
        "With upload true, source is a local file and destination a remote URL (FTP STOR);\n"
        "otherwise source is a remote URL and destination a local file (FTP RETR).\n"
        "timeout_seconds is the socket time-out and the limit on the transfer: the clock is\n"
        "read every PROGRESS_IGNORE_COUNT + 1 blocks, and TimeLimitExceededOnFileTransfer\n"
        "stops a copy that has run longer.";

    static py::object call(zelvo::ArgsOf<Copyfile> a) {
        py::handle self = a.get<"self">(), source = a.get<"source">(), destination = a.get<"destination">();
        py::handle timeout_seconds = a.get<"timeout_seconds">(), strip_leading_slash = a.get<"strip_leading_slash">();
        const bool uploading = truth(a.get<"upload">());
        // The source is split before the destination; only the remote URL gives a server, a port
        // and a path under the leading-slash rule, the local one only its path.
        py::object local_path;
        auto split_both = [&]() -> Remote {
            if (uploading) {
                local_path = std::move(split_url(self, source, ZELVO_ID(copyfile))[2]);
                return split_remote(self, destination, ZELVO_ID(copyfile), strip_leading_slash);
            }
            Remote remote = split_remote(self, source, ZELVO_ID(copyfile), strip_leading_slash);
            local_path = std::move(split_url(self, destination, ZELVO_ID(copyfile))[2]);
            return remote;
        };
        const Remote remote = split_both();
        const Frame frame{remote, credentials(self, remote.server_name)};
        const py::object &from_path = uploading ? local_path : frame.remote.path;
        const py::object &to_path = uploading ? frame.remote.path : local_path;

        (void)in_session(frame, timeout_seconds, true, [&](py::handle session) {
            Transfer transfer{self, session, timeout_seconds, now(), from_path, to_path};
            if (uploading)
                upload(transfer);
            else
                download(transfer);
        });
        return zelvo::none();
    }
};

// ---- _normalize_filename and dir ----------------------------------------------------------------

struct NormalizeFilename {
    static constexpr const char *signature = "_normalize_filename(self, filename, parent_path)";
    static constexpr const char *doc =
        "The absolute path of the listed name filename under the directory parent_path;\n"
        "a name listed with a trailing '/' (a directory) keeps it.";

    static py::object call(zelvo::ArgsOf<NormalizeFilename> a) {
        py::handle filename = a.get<"filename">(), parent_path = a.get<"parent_path">();
        py::object path = os_path();
        py::object stripped = call_method(filename, ZELVO_ID(rstrip), ZELVO_STR("/"));
        py::object normalized_filename = call_method(path, ZELVO_ID(basename), stripped);
        if (!truth(normalized_filename)) return zelvo::borrow(filename.ptr());
        py::object joined = call_method(path, ZELVO_ID(join), ZELVO_STR("/"), parent_path, normalized_filename);
        if (zelvo::compare(stripped, filename, Py_EQ)) return joined;
        return zelvo::steal(PyNumber_Add(joined.ptr(), ZELVO_STR("/")));
    }
};

struct Dir {
    static constexpr const char *signature = "dir(self, target, timeout_seconds, *args, strip_leading_slash=True, **kwargs)";
    static constexpr const char *doc =
        "The URLs of the entries of the remote directory target (FTP NLST), in the server's order.";

    static py::object call(zelvo::ArgsOf<Dir> a) {
        py::handle self = a.get<"self">(), target = a.get<"target">();
        Frame frame = frame_for(self, target, ZELVO_ID(dir), a.get<"strip_leading_slash">());
        py::object files;
        (void)in_session(frame, a.get<"timeout_seconds">(), false, [&](py::handle session) {
            files = call_method(session, ZELVO_ID(nlst), frame.remote.path);
        });
        // scheme, netloc, path, query, fragment: the entry's path replaces the target's
        std::array<py::object, 5> split = zelvo::unpack<5>(zelvo::call(state.urlsplit.get(), target));
        if (!files) zelvo::raise_unbound_local("files");  // the session swallowed the listing's error
        py::object normalize = attr(self, ZELVO_ID(_normalize_filename));
        py::object urlunsplit = state.urlunsplit.get();
        py::object entries = zelvo::new_list();
        zelvo::for_each(files, [&](py::handle filename) {
            static PyObject *const names = keyword_names({"filename", "parent_path"});
            py::object entry_path = call_with_keywords(normalize, names, filename, frame.remote.path);
            // Quoted, so that the URL parses back to the listed name ("a#b.txt", "100%.txt").
            py::object quoted = zelvo::call(state.quote.get(), entry_path);
            py::object parts = zelvo::tuple_of(split[0], split[1], quoted, split[3], split[4]);
            zelvo::check_status(PyList_Append(entries.ptr(), zelvo::call(urlunsplit, parts).ptr()));
        });
        return entries;
    }
};

// ---- stat ---------------------------------------------------------------------------------------

// int(text), or the text itself when it does not read as an integer.
py::object int_or_text(py::handle text) {
    py::object number = zelvo::try_call(zelvo::type_handle(&PyLong_Type), text);
    if (number) return number;
    zelvo::expect_error(PyExc_ValueError);
    return zelvo::borrow(text.ptr());
}

py::object group_of(const py::object &match, PyObject *name) { return call_method(match, ZELVO_ID(group), name); }

// Seconds since the epoch of `text` read with the date format `pattern`, as UTC.
py::object utc_seconds(const py::object &datetime, const py::object &text, const py::object &pattern) {
    py::object parsed = call_method(attr(datetime, ZELVO_ID(datetime)), ZELVO_ID(strptime), text, pattern);
    return call_method(state.calendar.get(), ZELVO_ID(timegm), call_method(parsed, ZELVO_ID(timetuple)));
}

// Seconds since the epoch of the listing's date columns, read as UTC.  A recent line names no
// year: it is the current year, or the one before when that date would lie more than a day ahead
// (a server's clock or time zone may be up to a day ahead of ours; a line from December seen in
// January is from last year).
py::object modification_time(const py::object &match, bool recent) {
    py::object datetime = state.datetime.get();
    if (!recent) {
        static PyObject *const names = keyword_names({"month", "day", "year"});
        py::object mod_time_str =
            call_with_keywords(attr(ZELVO_STR("{month} {day} {year}"), ZELVO_ID(format)), names,
                               group_of(match, ZELVO_ID(month)), group_of(match, ZELVO_ID(day)),
                               group_of(match, ZELVO_ID(year)));
        return utc_seconds(datetime, mod_time_str, state.datetime_not_recent.get());
    }
    py::object pattern = state.datetime_recent.get();
    auto seconds_in = [&](py::handle year) {
        static PyObject *const names = keyword_names({"month", "day", "hour", "minute", "year"});
        py::object mod_time_str = call_with_keywords(
            attr(ZELVO_STR("{month} {day} {hour}:{minute} {year}"), ZELVO_ID(format)), names,
            group_of(match, ZELVO_ID(month)), group_of(match, ZELVO_ID(day)), group_of(match, ZELVO_ID(hour)),
            group_of(match, ZELVO_ID(minute)), year);
        return utc_seconds(datetime, mod_time_str, pattern);
    };
    py::object year = attr(call_method(attr(datetime, ZELVO_ID(date)), ZELVO_ID(today)), ZELVO_ID(year));
    py::object seconds = seconds_in(year);
    py::object tomorrow = zelvo::steal(PyNumber_Add(now().ptr(), zelvo::integer(Py_ssize_t{24} * 60 * 60).ptr()));
    if (!zelvo::compare(seconds, tomorrow, Py_GT)) return seconds;
    return seconds_in(zelvo::steal(PyNumber_Subtract(year.ptr(), zelvo::integer(1).ptr())));
}

py::object match_line(const zelvo::Lookup &pattern, const py::object &line) {
    py::object text = pattern.get();
    state.logger.debug(
        zelvo::steal(PyNumber_Remainder(ZELVO_STR("Checking for files matching pattern %s"), text.ptr())));
    return call_method(state.re.get(), ZELVO_ID(match), text, line);
}

struct Stat {
    static constexpr const char *signature = "stat(self, target, timeout_seconds, *args, strip_leading_slash=True, **kwargs)";
    static constexpr const char *doc =
        "The status of the remote file target, read from its long listing (FTP LIST):\n"
        "an AttrDict with st_mode, st_nlink, st_uid, st_gid, st_size and st_mtime.";

    static py::object call(zelvo::ArgsOf<Stat> a) {
        py::object dir_output = zelvo::new_list();
        py::object dir_output_callback = attr(dir_output, ZELVO_ID(append));
        Frame frame = frame_for(a.get<"self">(), a.get<"target">(), ZELVO_ID(stat), a.get<"strip_leading_slash">());
        // A session that swallowed the listing's error leaves the lines received so far.
        (void)in_session(frame, a.get<"timeout_seconds">(), false, [&](py::handle session) {
            call_method(session, ZELVO_ID(dir), frame.remote.path, dir_output_callback);
        });
        const py::object &path = frame.remote.path, &server_name = frame.remote.server_name;

        const Py_ssize_t lines = zelvo::size(dir_output);
        if (lines > 1) raise_exception(ZELVO_STR("More than one result was found, did you request a stat of a directory ?"));
        if (lines == 0) {
            static PyObject *const names = keyword_names({"filename", "server_name"});
            raise_exception(call_with_keywords(attr(ZELVO_STR("File {filename} not found on server {server_name}."),
                                                    ZELVO_ID(format)),
                                               names, path, server_name));
        }
        state.logger.debug(dir_output);
        py::object line = zelvo::item(dir_output, 0);
        bool recent = true;
        py::object stat_match = match_line(state.pattern_recent, line);
        if (stat_match.is_none()) {
            recent = false;
            stat_match = match_line(state.pattern_not_recent, line);
            if (stat_match.is_none())
                raise_exception(str_format(ZELVO_STR("File {} was not found on remote server {}."), path, server_name));
        }

        py::handle int_type = zelvo::type_handle(&PyLong_Type);
        py::object record = zelvo::call(state.attr_dict.get());
        zelvo::set_attr(record, ZELVO_ID(st_mode), zelvo::call(state.filemode_to_mode.get(), group_of(stat_match, ZELVO_ID(mode))));
        zelvo::set_attr(record, ZELVO_ID(st_nlink), zelvo::call(int_type, group_of(stat_match, ZELVO_ID(num_links))));
        zelvo::set_attr(record, ZELVO_ID(st_uid), int_or_text(group_of(stat_match, ZELVO_ID(owner))));
        py::object group = group_of(stat_match, ZELVO_ID(group));
        // A listing without a group column leaves the group unknown: the empty text.
        zelvo::set_attr(record, ZELVO_ID(st_gid), group.is_none() ? zelvo::str("") : int_or_text(group));
        zelvo::set_attr(record, ZELVO_ID(st_size), zelvo::call(int_type, group_of(stat_match, ZELVO_ID(size))));
        zelvo::set_attr(record, ZELVO_ID(st_mtime), modification_time(stat_match, recent));
        return record;
    }
};

// ---- chmod, deletefile, renamefile, getspace ----------------------------------------------------

struct Chmod {
    static constexpr const char *signature =
        "chmod(self, target, mode, timeout_seconds, *args, strip_leading_slash=True, **kwargs)";
    static constexpr const char *doc = "Change the permission bits of the remote file target to mode (SITE CHMOD).";

    static py::object call(zelvo::ArgsOf<Chmod> a) {
        py::handle mode = a.get<"mode">();
        // The octal text of a negative number would carry its sign into the command.
        if (PyLong_Check(mode.ptr()) && zelvo::compare(mode, zelvo::integer(0), Py_LT))
            zelvo::raise(PyExc_ValueError, "mode must be a non-negative integer, not %R", mode.ptr());
        Frame frame = frame_for(a.get<"self">(), a.get<"target">(), ZELVO_ID(chmod), a.get<"strip_leading_slash">());
        (void)in_session(frame, a.get<"timeout_seconds">(), false, [&](py::handle session) {
            // oct(mode)[2:]: the octal digits alone
            py::object octal = zelvo::steal(PyNumber_ToBase(mode.ptr(), 8));
            py::object digits = zelvo::steal(PySequence_GetSlice(octal.ptr(), 2, PY_SSIZE_T_MAX));
            static PyObject *const names = keyword_names({"mode", "filename"});
            py::object command = call_with_keywords(attr(ZELVO_STR("SITE CHMOD {mode} {filename}"), ZELVO_ID(format)),
                                                    names, digits, frame.remote.path);
            call_method(session, ZELVO_ID(voidcmd), command);
        });
        return zelvo::none();
    }
};

struct Deletefile {
    static constexpr const char *signature =
        "deletefile(self, target, timeout_seconds, *args, strip_leading_slash=True, **kwargs)";
    static constexpr const char *doc = "Delete the remote file target (FTP DELE).";

    static py::object call(zelvo::ArgsOf<Deletefile> a) {
        Frame frame = frame_for(a.get<"self">(), a.get<"target">(), ZELVO_ID(deletefile), a.get<"strip_leading_slash">());
        (void)in_session(frame, a.get<"timeout_seconds">(), false, [&](py::handle session) {
            static PyObject *const names = keyword_names({"filename"});
            call_with_keywords(attr(session, ZELVO_ID(delete)), names, frame.remote.path);
        });
        return zelvo::none();
    }
};

struct Renamefile {
    static constexpr const char *signature =
        "renamefile(self, source, destination, timeout_seconds, *args, strip_leading_slash=True, **kwargs)";
    static constexpr const char *doc =
        "Rename the remote file source to destination, on the same server and port (FTP RNFR, RNTO).";

    static py::object call(zelvo::ArgsOf<Renamefile> a) {
        py::handle self = a.get<"self">(), strip_leading_slash = a.get<"strip_leading_slash">();
        Remote from = split_remote(self, a.get<"source">(), ZELVO_ID(renamefile), strip_leading_slash);
        Remote to = split_remote(self, a.get<"destination">(), ZELVO_ID(renamefile), strip_leading_slash);
        if (zelvo::compare(from.server_name, to.server_name, Py_NE))
            raise_exception(str_format(
                ZELVO_STR("xferkit module {} requires from/to files to be renamed to have the same server."),
                attr(self, ZELVO_ID(__module__))));
        if (zelvo::compare(from.port, to.port, Py_NE))
            raise_exception(str_format(
                ZELVO_STR("xferkit module {} requires from/to files to be renamed to have the same port."),
                attr(self, ZELVO_ID(__module__))));
        Frame frame{from, credentials(self, from.server_name)};
        (void)in_session(frame, a.get<"timeout_seconds">(), false, [&](py::handle session) {
            static PyObject *const names = keyword_names({"fromname", "toname"});
            call_with_keywords(attr(session, ZELVO_ID(rename)), names, from.path, to.path);
        });
        return zelvo::none();
    }
};

struct Getspace {
    static constexpr const char *signature = "getspace(self, target, timeout_seconds, *args, **kwargs)";
    static constexpr const char *doc = "Not offered over FTP: raises NotImplementedError.";

    static py::object call(zelvo::ArgsOf<Getspace> a) {
        zelvo::raise_message(PyExc_NotImplementedError,
                             str_format(ZELVO_STR("The xferkit module {} does not implement getspace."),
                                        attr(a.get<"self">(), ZELVO_ID(__module__))));
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(zelvo::Module m) {
    using zelvo::import;
    using zelvo::import_from;
    m.set("__doc__", zelvo::str(module_doc));
    m.set("os", import("os"));
    m.set("re", import("re"));
    m.set("time", import("time"));
    m.set("libstat", import("stat"));
    m.set("datetime", import("datetime"));
    py::object logging = import("logging");
    m.set("logging", logging);
    m.set("FTP", import_from("ftplib", "FTP"));
    m.set("urlsplit", import_from("urllib.parse", "urlsplit"));
    m.set("urlunsplit", import_from("urllib.parse", "urlunsplit"));
    state.quote.set(import_from("urllib.parse", "quote"));
    state.calendar.set(import("calendar"));
    m.set("AttrDict", import_from("zelvo.datastructures", "AttrDict"));
    m.set("TimeLimitExceededOnFileTransfer",
          import_from("zelvo.utils.xferkit.exceptions", "TimeLimitExceededOnFileTransfer"));
    py::object base = import_from("zelvo.utils.xferkit.plugins.localhost", "Xferkit");
    m.set("XferkitLinuxBase", base);
    m.set_logger(logging);

    m.set("DATETIME_PAT_RECENT", zelvo::str("%b %d %H:%M %Y"));
    m.set("STAT_DIR_FORMAT_SCAN_PATTERN_RECENT",
          zelvo::str(R"(\s*(?P<mode>\S+)\s+(?P<num_links>\d+)\s+(?P<owner>\w+)(\s+(?P<group>\w+))?\s+(?P<size>\d+))"
                     R"(\s+(?P<month>[A-Za-z]{3})\s+(?P<day>\d+)\s+(?P<hour>\d+):(?P<minute>\d+)\s*(?P<filename>\S+)\s*$)"));
    m.set("DATETIME_PAT_NOT_RECENT", zelvo::str("%b %d %Y"));
    m.set("STAT_DIR_FORMAT_SCAN_PATTERN_NOT_RECENT",
          zelvo::str(R"(\s*(?P<mode>\S+)\s+(?P<num_links>\d+)\s+(?P<owner>\w+)\s+(?P<group>\w+)\s+(?P<size>\d+))"
                     R"(\s+(?P<month>[A-Za-z]{3})\s+(?P<day>\d+)\s+(?P<year>\d{4})\s*(?P<filename>\S+)\s*$)"));

    m.def<FilemodeToMode>();

    state.copy_type.set(zelvo::make_closure_type<Copy>());
    state.upload_cb.set(zelvo::make_nested_prototype<UploadCb>("Xferkit.copyfile.<locals>.upload_cb"));
    state.download_cb.set(zelvo::make_nested_prototype<DownloadCb>("Xferkit.copyfile.<locals>.download_cb"));

    m.set("Xferkit", zelvo::ClassBuilder("Xferkit", zelvo::tuple_of(base))
                         .attr("PROGRESS_IGNORE_COUNT", zelvo::integer(30))
                         .method<Copyfile>()
                         .method<NormalizeFilename>()
                         .method<Dir>()
                         .method<Stat>()
                         .method<Chmod>()
                         .method<Deletefile>()
                         .method<Renamefile>()
                         .method<Getspace>()
                         .build());
}

}  // namespace

ZELVO_MODULE(xferkit, body)
