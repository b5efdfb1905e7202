// The logging interface of `foundation`: `Level`, the lifecycle and filter functions, the
// direct writes and the filtered write.
#include <optional>
#include <string_view>

#include <spdlog/logger.h>

#include "bindings.hpp"
#include "internal/fast_binding.hpp"
#include "internal/unconstructed.hpp"
#include "logging/levels.hpp"
#include "logging/logging.hpp"

namespace libtern::foundation::python {
namespace {

// Writes straight to the logger "core", unfiltered; the text is not a format string.
void log_direct(spdlog::level::level_enum level, const char* message) {
  const auto logger = ::logging::core();
  logger->log(level, spdlog::string_view_t(message != nullptr ? message : ""));
}

void log_debug(const char* message) { log_direct(spdlog::level::debug, message); }
void log_info(const char* message) { log_direct(spdlog::level::info, message); }
void log_warn(const char* message) { log_direct(spdlog::level::warn, message); }
void log_error(const char* message) { log_direct(spdlog::level::err, message); }

void log_filtered(::logging::Level level, const char* filepath, const char* message) {
  if (::logging::is_enabled_for(level, filepath)) {
    ::logging::log_with_source(level, filepath, message != nullptr ? message : "");
  }
}

// _log_filtered: the fast function and pybind11's binding, which takes the declined calls.
libtern::python::FastBinding* logFiltered = nullptr;

// Called without arguments after every filter change, or null (the default): ternlog keeps its
// Python loggers' levels at the lowest level the filters let through. A strong reference, never
// released: at process exit the interpreter is gone.
PyObject* filterListener = nullptr;

// The filter setter `setter`, followed by a call of the listener.
template <typename... Args>
auto notifying(void (*setter)(Args...)) {
  return [setter](Args... args) {
    setter(args...);
    if (filterListener != nullptr) {
      py::handle{filterListener}();
    }
  };
}

// Most filtered log calls are dropped, so a dropped call must cost little more than the call
// itself. With a Level, a str or None path and a str message, the filter decides on the cached
// UTF-8 forms of path and message (free for ASCII text). The message is encoded before the
// filter decides, so text that does not encode (a lone surrogate) is refused by the binding in
// the same way whether the filter would drop it or not. Any other call goes to pybind11's
// binding, so conversions and errors stay pybind11's.
PyObject* fastLogFiltered(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const libtern::python::ArgumentNames<3> kNames({"level", "filepath", "message"});
  PyObject* given[3];
  const ::logging::Level* level = nullptr;
  const char* filepath = nullptr;
  const char* message = nullptr;
  if (libtern::python::fastCallsEnabled() &&
      libtern::python::matchArguments(args, nargs, kwnames, kNames, given) &&
      (level = libtern::python::exactInstanceValue<::logging::Level>(given[0])) != nullptr &&
      PyUnicode_Check(given[2]) &&
      (message = PyUnicode_AsUTF8AndSize(given[2], nullptr)) != nullptr &&
      (given[1] == Py_None || (PyUnicode_Check(given[1]) && (filepath = PyUnicode_AsUTF8AndSize(
                                                                 given[1], nullptr)) != nullptr))) {
    if (::logging::is_enabled_for(*level, filepath)) {
      // The text ends at its first NUL, as the binding's conversion to a C string does.
      ::logging::log_with_source(*level, filepath, std::string_view(message));
    }
    Py_RETURN_NONE;
  }
  // A path or message that does not encode leaves an error behind; pybind11 reports its own.
  PyErr_Clear();
  return logFiltered->declineFunction(args, nargs, kwnames);
}

}  // namespace

void bind_logging(py::module_& m) {
  using ::logging::Level;
  py::enum_<Level>(m, "Level")
      .value("trace", Level::trace)
      .value("debug", Level::debug)
      .value("info", Level::info)
      .value("warn", Level::warn)
      .value("error", Level::error)
      .value("critical", Level::critical)
      .value("off", Level::off);

  m.def("initialize_logging", &::logging::init, "Initialize and enable the logging system");
  m.def("shutdown_logging", &::logging::shutdown,
        "Flush and tear down the logger so that no further log calls touch spdlog");
  m.def("initialize_timer", &::logging::initialize_timer,
        "Initialize the timer for elapsed time logging");

  m.def("set_global_level", notifying(&::logging::set_global_level), py::arg("level"), R"doc(
        Set the global runtime log level. Messages below this level are filtered.

        Args:
            level: The minimum log level to display (e.g., Level.trace, Level.debug, Level.info)
    )doc");
  m.def("set_file_level", notifying(&::logging::set_file_level), py::arg("filename"),
        py::arg("level"),
        R"doc(
        Set the log level for a specific source file (by basename).

        Args:
            filename: The source file basename (e.g., "fused_odometry")
            level: The minimum log level for this file
    )doc");
  m.def("clear_file_level", notifying(&::logging::clear_file_level), py::arg("filename"), R"doc(
        Remove the log level filter for a specific source file.

        Args:
            filename: The source file basename to clear
    )doc");
  m.def("clear_filters", notifying(&::logging::clear_filters), R"doc(
        Clear all file-specific filters and reset global level to INFO.
    )doc");

  // None as a message is rejected by argument conversion (TypeError) instead of reaching
  // the logger as a null text.
  m.def("debug", &log_debug, py::arg("message").none(false), R"doc(
        Log a message with severity level debug
    )doc");
  m.def("info", &log_info, py::arg("message").none(false), R"doc(
        Log a message with severity level info
    )doc");
  m.def("warn", &log_warn, py::arg("message").none(false), R"doc(
        Log a message with severity level warn
    )doc");
  m.def("error", &log_error, py::arg("message").none(false), R"doc(
        Log a message with severity level error
    )doc");

  m.def("set_package_level", notifying(&::logging::set_package_level), py::arg("package"),
        py::arg("level"),
        R"doc(
        Set the log level for all source files whose path contains the given substring.

        Package filters are checked after file-specific filters (set_file_level).
        Use path fragments like "libtern-motion" (C++ module) or "libtern/step/motion"
        (Python package) to match groups of files.

        Args:
            package: A substring to match against the full source file path
            level: The minimum log level for matching files
    )doc");
  m.def("clear_package_level", notifying(&::logging::clear_package_level), py::arg("package"),
        R"doc(
        Remove the log level filter for a package substring.

        Args:
            package: The package substring to clear
    )doc");
  m.def("_lowest_enabled_level", &::logging::lowest_threshold,
        "The lowest level any filter lets through (the global level or a file or package level)");
  m.def(
      "_set_filter_listener",
      [](const std::optional<py::function>& listener) {
        Py_XDECREF(filterListener);
        filterListener = listener ? py::object(*listener).release().ptr() : nullptr;
      },
      py::arg("listener"), "Calls `listener()` after every filter change; None stops that");
  static libtern::python::FastBinding binding(
      "_log_filtered",
      py::cpp_function(&log_filtered, py::name("_log_filtered"), py::scope(m),
                       py::sibling(py::none()), py::arg("level"), py::arg("filepath"),
                       py::arg("message").none(false), R"doc(
        Log a message with file-based filtering (internal use).

        Checks is_enabled_for(level, filepath) before logging, supporting both
        per-file filtering (set_file_level) and package filtering (set_package_level).

        Args:
            level: The log level
            filepath: The full source file path (used for filtering and display)
            message: The log message
    )doc"),
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastLogFiltered)),
      METH_FASTCALL | METH_KEYWORDS);
  logFiltered = &binding;
  libtern::python::addFunction(m, binding.def);
}

}  // namespace libtern::foundation::python
