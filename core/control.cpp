/*
 * Gives a call a private control when Python passed none, and raises the cancel.
 */
#include "core/control.hpp"

namespace zentravolix {

ControlPtr control_or_default(const ControlPtr& control) {
    if (control) {
        return control;
    }
    return std::make_shared<ComputeControl>();
}

void raise_cancelled_error() { throw CancelledError(); }

}  // namespace zentravolix
