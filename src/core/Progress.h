#pragma once
// The one progress-and-cancel contract of the long jobs: the validator's
// payload pass, the rebuild and its verification, the extraction and the
// comparison.
//
//   progress   (current counted from 1, total, name of the entry or item), on
//              the job's own thread, in item order; may be empty
//   cancel     the address of a flag, read with one atomic load before each
//              item; null never cancels
//   stopped    a job that its flag stopped says so with `canceled` on what it
//              returns: the report or result of the jobs that keep what they
//              did, the error of the rebuild, which keeps nothing

#include <cstdint>
#include <functional>
#include <string_view>

#include "fs/Wait.h"

namespace zedireve::core {

using ProgressCallback = std::function<void(std::uint64_t current, std::uint64_t total, std::string_view name)>;

}  // namespace zedireve::core
