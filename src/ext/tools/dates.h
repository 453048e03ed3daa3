// Checks of the run's date list (Constants.DATES) shared by the entries that
// read it.
#pragma once

#include "ext/frame/api.h"

namespace vx {

// Refuses a list of dates that holds one date twice: ValueError naming the
// date and both positions. A text, or items that cannot be hashed, are left
// to the step that reads them.
void refuse_repeated_dates(py::handle dates);

// The date list as a new list, refused unless it is a list (any iterable) of
// date texts "YYYYMMDD" naming calendar dates (numpy texts included): a text
// or a non-iterable in place of the list, or an item that is no text, with
// TypeError; a text of another form ("2024-03-02", "20240230") with
// ValueError; each naming the value, and an item's position.
py::list listed_dates(py::handle dates);

// Where recency weights are set they rise from the first date of the list to
// the last: refuses a list whose dates are not in increasing order, with
// ValueError naming the first pair out of order. A list whose items are not
// all date texts is left to the checks and steps that read them.
void refuse_unordered_dates(py::handle dates);

// Whether a settings mapping sets recency weights: its "recency_method" is
// true. A mapping that lacks the key, or whose lookup fails, counts as not
// setting them (the step that reads it names what is missing).
bool sets_recency(py::handle params);

}  // namespace vx
