// The entry points the units of the engine offer each other: the decorator
// (decorator.cpp) makes the accessors (accessors.cpp) and the generated
// `__init__` (instance.cpp) and `__eq__` (equality.cpp) of each model class.
#pragma once

#include "tables.hpp"

namespace tessaril {

// decorator.cpp
Ref make_model_function(Context* ctx);
// accessors.cpp
[[nodiscard]] int init_accessor_types();
Ref field_property(Tables* t, PyObject* name, PyObject* cast, PyObject* optional);
Ref make_compound_property_class(Tables* t);
Ref make_multi_value_property_class(Tables* t);
// instance.cpp
Ref make_model_init(Tables* t);
// equality.cpp
Ref make_model_eq(Tables* t);

}  // namespace tessaril
