#pragma once
// A rebuild plan's entry whose bytes come from a staged file.

#include <filesystem>
#include <string>

#include "core/ImgBuilder.h"

namespace zedireve::test {

inline core::BuildEntrySpec staged(const std::string& name, const std::filesystem::path& file) {
    core::BuildEntrySpec e;
    e.name = name;
    e.from_external = true;
    e.external_path = file;
    return e;
}

}  // namespace zedireve::test
