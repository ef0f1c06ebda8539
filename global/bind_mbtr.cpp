// Registration of this family's Python surface; not built yet.
#include "module/bindings.hpp"

namespace zentravolix {

void bind_mbtr(py::module_&) {}

}  // namespace zentravolix
