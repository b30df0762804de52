// The two halves of the extension module _kovard.
#pragma once

#include <pybind11/pybind11.h>

namespace kovard::python {

// Database: the records of a results database and the samples of its channels.
void BindReader(pybind11::module_& m);
// DispatchObject: an automation object called by DISPID, and its creation by ProgID.
void BindDispatch(pybind11::module_& m);

}  // namespace kovard::python
