// dorvakcam.stream() and its types, added to the dorvakcam module.
#pragma once

#include <pybind11/pybind11.h>

namespace dorvak_python {

void RegisterStream(pybind11::module_& m);

}  // namespace dorvak_python
