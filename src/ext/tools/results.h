// A run's results folder (OUTPUT/MODEL/results) keeps whatever an earlier run
// wrote there: files of the same names are overwritten, others stay. The
// writers of the folder say so once per run.
#pragma once

#include "ext/frame/api.h"

namespace vx::results {

// Called by each writer of the results folder of the run directory
// `output_dir`/`model_name` before it writes: the first one of a run warns
// (RuntimeWarning) when the folder already holds files, naming the folder and
// how many files it holds; the later writers of the same run stay silent.
void note_earlier_files(py::handle output_dir, py::handle model_name);

// Called when a run's results are complete (the report writer's end): the
// next writer into the folder belongs to a new run and checks it again.
void run_written(py::handle output_dir, py::handle model_name);

}  // namespace vx::results
