#pragma once

// Objects made by `Cls.__new__(Cls)` without `__init__` have storage but no constructed C++
// object. pybind11 would hand that storage to any bound member, so every bound class gets a
// caster that looks at the instance's holder flag first and refuses such an object; the fast
// paths find their object through the same test.
// pybind11 is pinned to the exact version this was written and tested against (see
// pyproject.toml and requirements-dev.txt); a new version may change the details below.

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace libtern::python {

namespace py = pybind11;

/// The pybind11 type record of the bound class `T`, or null while `T` is not bound.
template <typename T>
const py::detail::type_info* typeInfo() {
  static const py::detail::type_info* info = nullptr;
  if (info == nullptr) {
    info = py::detail::get_type_info(typeid(T));
  }
  return info;
}

/// True when the C++ object of `inst`, a pybind11 instance, has not been constructed: the
/// object was made by `__new__` without `__init__`, which gives an owning instance with no
/// object in it (pybind11 would allocate raw storage for it on first use). Views made by
/// returning a reference do not own their object and hold no holder, but have one to show.
inline bool isUnconstructed(const py::detail::instance* inst) {
  if (!inst->owned) {
    return false;
  }
  if (inst->simple_layout) {
    return !inst->simple_holder_constructed;
  }
  for (const auto& vh : py::detail::values_and_holders(const_cast<py::detail::instance*>(inst))) {
    if (!vh.holder_constructed()) {
      return true;
    }
  }
  return false;
}

/// True when `obj` is an instance of the bound class `T` (or of a subclass) whose C++ object
/// has not been constructed. False for everything else, other types included.
template <typename T>
bool isUnconstructedInstance(PyObject* obj) {
  const py::detail::type_info* info = typeInfo<T>();
  return info != nullptr && PyObject_TypeCheck(obj, info->type) &&
         isUnconstructed(reinterpret_cast<const py::detail::instance*>(obj));
}

/// Sets TypeError "<type>.__init__() has not been called on this object" for `obj`.
inline void setUnconstructedError(PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "%s.__init__() has not been called on this object",
               Py_TYPE(obj)->tp_name);
}

/// The C++ object of `self`, an instance of the bound class `T` or of a subclass. Returns null
/// with TypeError set when its `__init__` has not run or it is not a `T`.
template <typename T>
T* constructedSelf(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  const py::detail::type_info* info = typeInfo<T>();
  // The common case: exactly the bound class, one C++ value in the instance.
  if (Py_TYPE(self) == info->type && inst->simple_layout) {
    if (isUnconstructed(inst) || inst->simple_value_holder[0] == nullptr) {
      setUnconstructedError(self);
      return nullptr;
    }
    return static_cast<T*>(inst->simple_value_holder[0]);
  }
  py::detail::type_caster_generic caster(info);
  if (!PyObject_TypeCheck(self, info->type) || isUnconstructed(inst) || !caster.load(self, false) ||
      caster.value == nullptr) {
    setUnconstructedError(self);
    return nullptr;
  }
  return static_cast<T*>(caster.value);
}

/// The C++ object of `obj` when it is exactly an instance of the bound class `T` (no subclass)
/// with its object constructed; null otherwise, with no Python error set. For fast argument
/// checks that leave every other case to pybind11's own conversion.
template <typename T>
T* exactInstanceValue(PyObject* obj) {
  const py::detail::type_info* info = typeInfo<T>();
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  if (info == nullptr || Py_TYPE(obj) != info->type || !inst->simple_layout ||
      isUnconstructed(inst)) {
    return nullptr;
  }
  return static_cast<T*>(inst->simple_value_holder[0]);
}

/// The conversion of every bound class of this project: pybind11's own, after refusing an
/// instance whose `__init__` has not run with the TypeError of `setUnconstructedError`.
/// Declared per class with LIBTERN_REFUSE_UNCONSTRUCTED, before the class is first used.
template <typename T>
class ConstructedCaster : public py::detail::type_caster_base<T> {
 public:
  bool load(py::handle src, bool convert) {
    if (src && isUnconstructedInstance<T>(src.ptr())) {
      setUnconstructedError(src.ptr());
      throw py::error_already_set();
    }
    return py::detail::type_caster_base<T>::load(src, convert);
  }
};

}  // namespace libtern::python

/// Makes every conversion of the bound class `Type` refuse objects made without `__init__`.
/// Use at global scope, in every translation unit that binds or converts `Type`.
#define LIBTERN_REFUSE_UNCONSTRUCTED(Type)                                        \
  namespace pybind11::detail {                                                    \
  template <>                                                                     \
  class type_caster<Type> : public ::libtern::python::ConstructedCaster<Type> {}; \
  }
