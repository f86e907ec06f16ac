// zelvo.utils.locations: `location_deepcopy` and the location-aware merges, which keep a locations
// tree in step with its data.
#include "locations.hpp"

namespace locations {

namespace {

// ---- location_deepcopy --------------------------------------------------------------------------

// A Location stays a Location with its position, any other mutable mapping becomes a plain dict;
// keys and everything that is no mutable mapping are shared with the original.
py::object deepcopy(py::handle d) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    py::object location = state.location.get();
    py::object copy;
    if (zelvo::isinstance(d, location)) {
        copy = zelvo::call(location);
        for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)})
            set_attr(copy, name, zelvo::attr(d, name));
    } else if (state.is_mutable_mapping(d)) {
        copy = new_dict();
    } else {
        return zelvo::borrow(d.ptr());
    }
    for_each_item(d, [&](py::handle key, py::handle value) {
        set_item(copy, key,
                 state.location_deepcopy([&] { return deepcopy(value); },
                                         [&](py::handle function) { return zelvo::call(function, value); }));
    });
    return copy;
}

struct LocationDeepcopy {
    static constexpr const char *signature = "location_deepcopy(d)";
    static py::object call(zelvo::ArgsOf<LocationDeepcopy> a) { return deepcopy(a.get<"d">()); }
};

// ---- The location-aware merges ------------------------------------------------------------------

// Both merges refuse, before changing anything, data that are not two mutable mappings.
void require_two_mutable_mappings(py::handle data, py::handle new_data, const char *function) {
    if (!state.is_mutable_mapping(data) || !state.is_mutable_mapping(new_data))
        zelvo::raise(PyExc_TypeError, "%s takes two dicts", function);
}

// A pair whose value is a mutable mapping while `data` holds one under the same key: merged in
// place, not assigned back.  `token` is the caller's snapshot for the test of the value.
bool merges_in_place(py::handle data, py::handle key, py::handle value, zelvo::AbcToken &token) {
    return state.is_mutable_mapping(value, token) && state.is_mutable_mapping(zelvo::mapping_get(data, key, Py_None));
}

// The incoming value with its location entry, entered under `key` in place of what was there.
void take_over(py::handle data, py::handle locations, py::handle new_locations, py::handle key, py::handle value) {
    set_item(locations, key, zelvo::mapping_get_or_new_dict(new_locations, key));
    set_item(data, key, value);
}

// Extends the list under `name` in `data` by the marker's list in place; the incoming item
// entries are renumbered to follow the largest index recorded for the list.
void extend_list(py::handle data, py::handle new_data, py::handle locations, py::handle new_locations,
                 py::handle marker, py::handle name) {
    py::object recorded = zelvo::call_method(locations, ZELVO_ID(setdefault), name, new_dict());
    py::object max_idx = zelvo::integer(-1);
    if (zelvo::truth(recorded)) max_idx = zelvo::call(state.max.get(), zelvo::call_method(recorded, ZELVO_ID(keys)));
    py::object one = zelvo::integer(1);
    for_each_item(zelvo::mapping_get(new_locations, marker, new_dict()), [&](py::handle i, py::handle entry) {
        py::object shifted = zelvo::steal(PyNumber_Add(max_idx.ptr(), i.ptr()));
        shifted = zelvo::steal(PyNumber_Add(shifted.ptr(), one.ptr()));
        set_item(get_item(locations, name), shifted, entry);
    });
    py::object extend = zelvo::attr(get_item(data, name), ZELVO_ID(extend));
    zelvo::call(extend, get_item(new_data, marker));
}

py::object location_update(py::handle data, py::handle new_data, py::handle locations, py::handle new_locations,
                           py::handle list_extend) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    require_two_mutable_mappings(data, new_data, "recursive_location_update");
    zelvo::for_each_mapping_item(new_data, [&](py::handle key, py::handle value) {
        zelvo::AbcToken token;  // the value's tests, mapping then sequence, share one snapshot
        if (merges_in_place(data, key, value, token)) {
            // The arguments are read in the order a Python call reads them.
            py::object held = get_item(data, key);
            py::object entry = zelvo::mapping_get_or_new_dict(locations, key);
            py::object new_entry = zelvo::mapping_get_or_new_dict(new_locations, key);
            state.recursive_location_update(
                [&] { return location_update(held, value, entry, new_entry, list_extend); },
                [&](py::handle function) {
                    static PyObject *const names = keyword_names({"list_extend"});
                    return zelvo::call_with_keywords(function, names, held, value, entry, new_entry, list_extend);
                });
            return;
        }
        py::object target = zelvo::borrow(key.ptr());
        py::object list_name = state.marker.name(key, value, list_extend, state.is_mutable_sequence, token);
        if (list_name) {
            if (state.is_mutable_sequence(zelvo::mapping_get(data, list_name, Py_None))) {
                extend_list(data, new_data, locations, new_locations, key, list_name);
                return;
            }
            // The marker's list replaces what `data` holds under the name; its entry moves from
            // the marker key to the name in the incoming tree too.
            set_item(new_locations, list_name, zelvo::call_method(new_locations, ZELVO_ID(pop), key, new_dict()));
            target = list_name;
        }
        take_over(data, locations, new_locations, target, value);
    });
    return zelvo::borrow(data.ptr());
}

struct RecursiveLocationUpdate {
    static constexpr const char *signature =
        "recursive_location_update(data, new_data, locations, new_locations, list_extend=False)";
    static py::object call(zelvo::ArgsOf<RecursiveLocationUpdate> a) {
        return location_update(a.get<"data">(), a.get<"new_data">(), a.get<"locations">(), a.get<"new_locations">(),
                               a.get<"list_extend">());
    }
};

py::object location_setdefault(py::handle data, py::handle new_data, py::handle locations, py::handle new_locations) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    require_two_mutable_mappings(data, new_data, "recursive_location_setdefault");
    zelvo::for_each_mapping_item(new_data, [&](py::handle key, py::handle value) {
        zelvo::AbcToken token;
        if (merges_in_place(data, key, value, token)) {
            py::object held = get_item(data, key);
            py::object entry = get_item(locations, key);
            py::object new_entry = get_item(new_locations, key);
            state.recursive_location_setdefault(
                [&] { return location_setdefault(held, value, entry, new_entry); },
                [&](py::handle function) { return zelvo::call(function, held, value, entry, new_entry); });
            return;
        }
        if (zelvo::contains(data, key)) return;  // the value held and its entry stay
        set_item(locations, key, get_item(new_locations, key));
        set_item(data, key, value);
    });
    return zelvo::borrow(data.ptr());
}

struct RecursiveLocationSetdefault {
    static constexpr const char *signature = "recursive_location_setdefault(data, new_data, locations, new_locations)";
    static py::object call(zelvo::ArgsOf<RecursiveLocationSetdefault> a) {
        return location_setdefault(a.get<"data">(), a.get<"new_data">(), a.get<"locations">(),
                                   a.get<"new_locations">());
    }
};

}  // namespace

void define_merges(const zelvo::Module &m) {
    state.location_deepcopy.set(m.def<LocationDeepcopy>());
    state.recursive_location_update.set(m.def<RecursiveLocationUpdate>());
    state.recursive_location_setdefault.set(m.def<RecursiveLocationSetdefault>());
}

}  // namespace locations
