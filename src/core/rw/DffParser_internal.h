#pragma once
// Readers shared by the two halves of the DFF parser (DffParser.cpp: model, frames,
// statistics; DffParser_geometry.cpp: geometry, materials, Bin Mesh).

#include <optional>
#include <string>
#include <vector>

#include "core/rw/DffParser.h"
#include "core/rw/RwStream.h"

namespace zedireve::core::rw::dff_detail {

// The whole remaining payload with trailing NUL bytes removed; inner NULs stay.
void parse_string_chunk_text(RwCursor& cursor, std::string& out);

// The container's first child when it is a Struct; empty otherwise.
std::optional<RwCursor> read_struct_child(RwCursor& container);

void add_warning(std::vector<DffWarning>& warnings, std::uint8_t severity, const char* message);

// Fills a value-initialised geometry from a Geometry payload. False after a fatal problem
// (one severity-1 warning appended); the caller then drops the geometry.
bool parse_geometry_chunk(RwCursor payload, const RwChunkHeader& header, DffGeometry& geometry,
                          std::vector<DffWarning>& warnings);

}  // namespace zedireve::core::rw::dff_detail
