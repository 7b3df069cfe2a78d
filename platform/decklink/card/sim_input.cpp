// Capture side of the simulated card: not offered yet, so QueryInterface for
// the input interface fails.
#include "sim.h"

namespace dlsim {

IDeckLinkInput *make_input(device *) {
    return nullptr;
}

} // namespace dlsim
