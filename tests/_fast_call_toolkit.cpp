// Test-only module: the binding internals' fast-call toolkit on its own, apart from every
// production call. `Accumulator.add` and `twice` are `FastBinding`s in front of pybind11
// bindings of the same functions (`add_checked`, `twice_checked`); `FastCall` and
// `FastProperty` answer from this module's own table of handlers. `fast_answers()` counts the
// calls a fast path answered, so that a test can tell which path ran.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "internal/fast_binding.hpp"
#include "internal/fast_call.hpp"
#include "internal/module_setup.hpp"
#include "internal/unconstructed.hpp"

namespace {

/// A running sum, for a method with a fast path.
struct Accumulator {
  double total = 0.0;  ///< sum of the amounts added so far
};

}  // namespace

LIBTERN_REFUSE_UNCONSTRUCTED(Accumulator)

namespace {

namespace py = pybind11;
namespace internal = libtern::python;

using internal::FastArgument;
using internal::FastCallState;
using internal::FastHandler;
using internal::FastOutcome;

long fastAnswers = 0;

// The one function behind both call paths of each binding.
double add(Accumulator& self, double amount) {
  if (amount < 0.0) {
    throw std::invalid_argument("amount must not be negative");
  }
  self.total += amount;
  return self.total;
}

double twice(double value) { return 2.0 * value; }

internal::FastBinding* addBinding = nullptr;
internal::FastBinding* twiceBinding = nullptr;

// Reads the one float argument named `names` of a fast call, when the fast paths are on.
bool readOneDouble(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const internal::ArgumentNames<1>& names, double& value) {
  PyObject* given[1];
  return internal::fastCallsEnabled() &&
         internal::matchArguments(args, nargs, kwnames, names, given) &&
         internal::plainDouble(given[0], value);
}

PyObject* fastAdd(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const internal::ArgumentNames<1> kNames({"amount"});
  double amount = 0.0;
  if (!readOneDouble(args, nargs, kwnames, kNames, amount)) {
    return addBinding->declineMethod(self, args, nargs, kwnames);
  }
  auto* accumulator = internal::constructedSelf<Accumulator>(self);
  if (accumulator == nullptr) {
    return nullptr;
  }
  ++fastAnswers;
  try {
    return PyFloat_FromDouble(add(*accumulator, amount));
  } catch (...) {
    internal::setErrorFromCurrentException();
    return nullptr;
  }
}

PyObject* fastTwice(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  static const internal::ArgumentNames<1> kNames({"value"});
  double value = 0.0;
  if (!readOneDouble(args, nargs, kwnames, kNames, value)) {
    return twiceBinding->declineFunction(args, nargs, kwnames);
  }
  ++fastAnswers;
  return PyFloat_FromDouble(twice(value));
}

FastOutcome answer(PyObject* value) {
  ++fastAnswers;
  return {true, value};
}

// The receiver's `factor` attribute, or null with the Python error set.
PyObject* factorOf(PyObject* receiver) { return PyObject_GetAttrString(receiver, "factor"); }

const FastHandler kHandlers[] = {
    // A function of a number and an int.
    {"sum", false, 2,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       return answer(PyFloat_FromDouble(a[0].number + static_cast<double>(a[1].integer)));
     }},
    // Answers even ints only and declines the odd ones, which the function then takes.
    {"half", false, 1,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       if (a[0].integer % 2 != 0) {
         return FastOutcome{};
       }
       return answer(PyLong_FromLong(a[0].integer / 2));
     }},
    // A C++ exception, translated as pybind11 translates it (std::out_of_range: IndexError).
    {"item", false, 1,
     [](FastCallState&, PyObject*, const FastArgument* a) {
       const FastOutcome answered = answer(PyLong_FromLong(0));
       if (a[0].integer != 0) {
         Py_DECREF(answered.value);
         throw std::out_of_range("only item 0 exists");
       }
       return answered;
     }},
    // A method: the receiver's factor times the number.
    {"Scaler.scale", true, 1,
     [](FastCallState&, PyObject* receiver, const FastArgument* a) {
       PyObject* factor = factorOf(receiver);
       if (factor == nullptr) {
         return FastOutcome{true, nullptr};
       }
       const double value = PyFloat_AsDouble(factor);
       Py_DECREF(factor);
       if (value == -1.0 && PyErr_Occurred() != nullptr) {
         return FastOutcome{true, nullptr};
       }
       return answer(PyFloat_FromDouble(value * a[0].number));
     }},
    // A property: the receiver's factor.
    {"Scaler.factor", true, 0,
     [](FastCallState&, PyObject* receiver, const FastArgument*) {
       PyObject* factor = factorOf(receiver);
       return factor == nullptr ? FastOutcome{true, nullptr} : answer(factor);
     }},
};

void populate(py::module_& m) {
  py::class_<Accumulator> accumulator(m, "Accumulator");
  accumulator.def(py::init<>())
      .def_readonly("total", &Accumulator::total)
      .def("add_checked", &add, py::arg("amount"), "`add` through pybind11's dispatcher");
  static internal::FastBinding addFast(
      "add",
      py::cpp_function(&add, py::name("add"), py::is_method(accumulator), py::arg("amount"),
                       "Adds `amount` (not negative) and returns the total"),
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastAdd)),
      METH_FASTCALL | METH_KEYWORDS);
  addBinding = &addFast;
  internal::addMethod(accumulator, addFast.def);

  m.def("twice_checked", &twice, py::arg("value"), "`twice` through pybind11's dispatcher");
  static internal::FastBinding twiceFast(
      "twice", py::cpp_function(&twice, py::name("twice"), py::arg("value"), "Twice `value`"),
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastTwice)),
      METH_FASTCALL | METH_KEYWORDS);
  twiceBinding = &twiceFast;
  internal::addFunction(m, twiceFast.def);

  m.def(
      "total_of", [](const Accumulator& a) { return a.total; }, py::arg("accumulator"),
      "The total of `accumulator`, through the caster that refuses unconstructed objects");
  m.def("fast_answers", [] { return fastAnswers; }, "How many calls a fast path answered so far");
  internal::addFastCallTypes(m, kHandlers);
}

}  // namespace

LIBTERN_SINGLE_PHASE_MODULE(_fast_call_toolkit,
                            "The fast-call toolkit of the binding internals, for its tests",
                            populate)
