// Interned strings, made once per process from a list of (member, text)
// pairs written as an X-macro:
//
//   #define MY_NAMES(X) X(cast, "cast") X(name, "name")
//   struct MyNames { TS_NAME_MEMBERS(MY_NAMES) };
//   ... if (TS_INTERN_NAMES(my_names, MY_NAMES) < 0) return -1;
//
// Names already made are kept, so a failed load can try again.
#pragma once

#include "ref.hpp"

#define TS_NAME_MEMBER_(member, text) PyObject* member;
#define TS_NAME_MEMBERS(LIST) LIST(TS_NAME_MEMBER_)

#define TS_INTERN_ONE_(member, text) \
    if (!names_.member && !(names_.member = PyUnicode_InternFromString(text))) return -1;
// 0, or -1 with an exception set.
#define TS_INTERN_NAMES(names, LIST) \
    ([&]() -> int {                  \
        auto& names_ = (names);      \
        LIST(TS_INTERN_ONE_)         \
        return 0;                    \
    }())
