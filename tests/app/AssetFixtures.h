#pragma once
// Model and dictionary fixtures for the asset loader tests, written with the
// tests' chunk and TXD writers.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/AssetLoader.h"
#include "core/rw/DffFixtures.h"
#include "support/TxdWriter.h"

namespace zedireve::test::asset {

// A 1 x 1 8888 texture that decodes.
inline TxdTextureSpec usable_texture(std::string name) {
    TxdTextureSpec s;
    s.name = std::move(name);
    s.flags = 0x01;
    s.levels = {{10, 20, 30, 255}};
    return s;
}

// A texture of a console platform: listed, never decoded.
inline TxdTextureSpec console_texture(std::string name) {
    TxdTextureSpec s = usable_texture(std::move(name));
    s.platform_id = 6;
    return s;
}

inline constexpr const char* kConsoleReason = "Unsupported non-PC TextureNative platform ID (6).";

// A clump with one geometry whose materials name the given textures, in order.
inline Bytes model_of(dff::GeometryFixture g, const std::vector<std::string>& textures) {
    std::vector<dff::MaterialFixture> materials;
    for (const std::string& t : textures) {
        dff::MaterialFixture m;
        m.textured = 1;
        m.texture = t;
        materials.push_back(m);
    }
    if (materials.empty()) materials.emplace_back();
    g.children = {dff::material_list(materials)};
    return dff::clump({dff::frame_list({{}}), dff::geometry_list({dff::geometry(g)}), dff::atomic(0, 0)});
}

// A clump with one quad whose materials name the given textures, in order.
inline Bytes model_with_textures(const std::vector<std::string>& textures) {
    return model_of(dff::quad(), textures);
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Source names of a session's dictionaries, in search order.
inline std::vector<std::string> txd_names(const app::LoadedDffSession& s) {
    std::vector<std::string> out;
    for (const auto& t : s.txds) out.push_back(t ? t->source_name : "(null)");
    return out;
}

}  // namespace zedireve::test::asset
