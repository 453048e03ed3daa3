// Checks of the run's date list (Constants.DATES) shared by the entries that
// read it.
#pragma once

#include "ext/frame/api.h"

namespace vx {

// Refuses a list of dates that holds one date twice: ValueError naming the
// date and both positions. A text, or items that cannot be hashed, are left
// to the step that reads them.
void refuse_repeated_dates(py::handle dates);

}  // namespace vx
