#pragma once
// Background loading of DFF models and TXD dictionaries.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/rw/DffParser.h"
#include "core/rw/TxdParser.h"

namespace zedireve::app {

// The binding of one texture name of a model.
struct TextureBindingInfo {
    std::string texture_name;                         // as the model spells it
    bool resolved = false;                            // a usable texture of that name was found
    std::string txd_name;                             // source name of the supplying dictionary; empty when unresolved
    const core::rw::TxdTexture* texture = nullptr;    // non-owning, points into one of the session's txds
};

// A loaded model with the dictionaries searched for its textures. Moved, never copied.
struct LoadedDffSession {
    core::rw::DffModel model;                                               // the parsed model
    std::vector<std::shared_ptr<const core::rw::TxdDictionary>> txds;       // search order
    std::unordered_map<std::string, TextureBindingInfo> texture_bindings;   // keyed by lower-case texture name
    std::vector<std::string> texture_warnings;                              // of the last resolution
    std::optional<std::filesystem::path> source_archive;                    // set only by entry loads

    LoadedDffSession() = default;
    LoadedDffSession(LoadedDffSession&&) = default;
    LoadedDffSession& operator=(LoadedDffSession&&) = default;
    LoadedDffSession(const LoadedDffSession&) = delete;
    LoadedDffSession& operator=(const LoadedDffSession&) = delete;
};

// Which workspace a completion is for.
enum class AssetLoadKind : std::uint8_t {
    Dff = 0,       // a model load
    Txd = 1,       // a dictionary for the texture browser
    ModelTxd = 2,  // a dictionary to attach to the shown model
};

// The result of one background load; moved, never copied.
struct AssetLoadCompletion {
    AssetLoadKind kind = AssetLoadKind::Dff;               // fixed when the worker begins
    bool success = false;                                  // the load succeeded
    std::string message;                                   // "Loaded DFF: name" or the failure message
    std::string detail;                                    // failure detail; empty on success
    std::optional<LoadedDffSession> session;               // successful model loads only
    std::shared_ptr<const core::rw::TxdDictionary> txd;    // successful dictionary loads only
};

}  // namespace zedireve::app
