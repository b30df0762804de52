/*
 * Defines the Python module and fills it through both binders.
 */
#include "bindings.h"

PYBIND11_MODULE(_kovard, m) {
  m.doc() = "Results databases of Kovard (the low-level half of the package kovard).";
  kovard::python::BindReader(m);
  kovard::python::BindDispatch(m);
}
