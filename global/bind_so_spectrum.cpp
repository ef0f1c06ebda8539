// Registration of this family's Python surface; not built yet.
#include "module/bindings.hpp"

namespace zentravolix {

void bind_so_spectrum(py::module_&) {}

}  // namespace zentravolix
