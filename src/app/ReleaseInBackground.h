#pragma once
// Letting go of a replaced file off the writer's path: a commit or a restore
// hands its hold on the old archive here and returns while the disk frees it.

#include "fs/Identity.h"

namespace zedireve::app {

// Lets go of `hold` on a worker of the process, one at a time; at once in a
// child forked after the worker started.
void release_in_background(fs::FileHold hold);
// Returns once every hold handed over so far is let go.
void wait_for_background_releases();

}  // namespace zedireve::app
