// What the Python modules share about their interface: docstrings that
// carry the signature, and argument conversions whose refusals name the
// argument and say what it takes (a TypeError for the wrong kind of value,
// a ValueError for a value out of range), in place of pybind11's cast
// errors.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace dorvak_python {

namespace py = pybind11;

// A docstring whose first line Python reads as the signature
// (inspect.signature, help(), stubtest): "name(parameters)", a line "--",
// then the text. The modules turn pybind11's own signature line off, since
// it names C++ types ("object") and is not one inspect can read. Methods
// name their first parameter self (not $self: a pybind11 method's
// function is bound to a capsule, not to the instance).
#define DORVAK_SIGNATURE(signature) signature "\n--\n\n"

inline std::string TypeName(const py::handle& obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

inline std::string Repr(const py::handle& obj) { return py::repr(obj).cast<std::string>(); }

// An integer (int or a NumPy integer; not a bool, not a float) in lo .. hi.
inline long long Integer(const py::handle& obj, const std::string& name, long long lo, long long hi) {
  if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    throw py::type_error(name + " must be an integer, not " + TypeName(obj));
  }
  const py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!value) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || v < lo || v > hi) {
    throw py::value_error(name + " must lie in " + std::to_string(lo) + " .. " + std::to_string(hi) + ", not " +
                          Repr(obj));
  }
  return v;
}

// A number (int, float or a NumPy number; not a bool, not a string).
inline double Real(const py::handle& obj, const std::string& name) {
  if (PyBool_Check(obj.ptr()) || !(PyFloat_Check(obj.ptr()) || PyIndex_Check(obj.ptr()) ||
                                   PyObject_HasAttrString(obj.ptr(), "__float__"))) {
    throw py::type_error(name + " must be a number, not " + TypeName(obj));
  }
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// True or False: a bool, a NumPy bool, or an integer taken for its truth
// value (0 and 1 have always been accepted).
inline bool Flag(const py::handle& obj, const std::string& name) {
  if (PyBool_Check(obj.ptr()) || PyIndex_Check(obj.ptr()) || TypeName(obj) == "bool_") {
    const int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  throw py::type_error(name + " must be True or False, not " + TypeName(obj));
}

// A str.
inline std::string Text(const py::handle& obj, const std::string& name) {
  if (!PyUnicode_Check(obj.ptr())) throw py::type_error(name + " must be a str, not " + TypeName(obj));
  return obj.cast<std::string>();
}

// A path: str, bytes or os.PathLike, as the system takes it (encoded as
// os.fsencode does, so that any file name the system has works). A NUL
// byte would end the path early at the system call, so that another file
// would be read, replaced or removed: a ValueError before anything is
// touched, as Python's open() does.
inline std::string Path(const py::handle& obj, const std::string& name) {
  if (!PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr()) && !PyObject_HasAttrString(obj.ptr(), "__fspath__")) {
    throw py::type_error(name + " must be a path (str, bytes or os.PathLike), not " + TypeName(obj));
  }
  const std::string path = py::module_::import("os").attr("fsencode")(obj).cast<std::string>();
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte in " + name);
  return path;
}

// A callable or None.
inline py::object Callback(const py::object& obj, const std::string& name) {
  if (!obj.is_none() && !PyCallable_Check(obj.ptr())) {
    throw py::type_error(name + " must be callable or None, not " + TypeName(obj));
  }
  return obj;
}

// Any conversion left to pybind11 that fails still reaches the caller as a
// TypeError in these words, never with pybind11's own text.
inline void TranslateCastErrors() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const py::cast_error&) {
      PyErr_SetString(PyExc_TypeError, "an argument or a value has a type this function does not take");
    }
  });
}

}  // namespace dorvak_python
