#pragma once
// The value rules the new interface applies to what the page and the settings file send: truth,
// text form, whole number and map, as `py_value::truth`, `str`, `whole_number` and `dict`.
// They live in core so that the update client reads its records by the same rules.

#include "core/py_value.h"

namespace ky::webdesk {

namespace py_value = ky::py_value;

}  // namespace ky::webdesk
