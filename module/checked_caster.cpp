/*
 * Builds the TypeError for an unbuilt instance, naming the class by its Python __name__ and, when
 * it has a constructor, the call that builds it.
 */
#include "module/checked_caster.hpp"

#include <string>

namespace zentravolix {

void throw_not_initialised(const py::detail::type_info* type, const char* arguments) {
    const std::string name = py::str(py::handle(reinterpret_cast<PyObject*>(type->type)).attr("__name__"));
    if (arguments == nullptr) {
        throw py::type_error(name + " object was not initialised: it has no constructor");
    }
    throw py::type_error(name + " object was not initialised: build it with " + name + arguments);
}

}  // namespace zentravolix
