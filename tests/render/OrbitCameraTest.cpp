// The orbit camera, its matrices and the camera fit, as numbers.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "render/DffRenderer.h"
#include "render/OrbitCamera.h"

namespace zedireve::render {

using core::rw::Mat4f;
using core::rw::Vec3f;
namespace {

// Tolerance for values that pass through trigonometry.
constexpr float kEps = 1e-4f;

// Field of view and any other field keep the OrbitCamera defaults.
OrbitCamera camera_at(float yaw, float pitch, float distance, Vec3f target = {}) {
    OrbitCamera c;
    c.yaw_degrees = yaw;
    c.pitch_degrees = pitch;
    c.distance = distance;
    c.target = target;
    return c;
}

// Row vector (x, y, z, 1) times m.
std::array<float, 4> transform(const Mat4f& m, Vec3f p) {
    // Matrices are row-major and points are row vectors, so result column col sums in[k] ×
    // m[k*4+col], and a translation sits in m[12..14].
    std::array<float, 4> r{};
    const float in[4] = {p.x, p.y, p.z, 1.0f};
    for (int col = 0; col < 4; ++col) {
        for (int k = 0; k < 4; ++k) r[col] += in[k] * m.m[k * 4 + col];
    }
    return r;
}

void expect_vec(Vec3f actual, Vec3f expected, float eps = kEps) {
    EXPECT_NEAR(actual.x, expected.x, eps);
    EXPECT_NEAR(actual.y, expected.y, eps);
    EXPECT_NEAR(actual.z, expected.z, eps);
}

// Each case starts from a camera, applies one operation and lists the target, distance, yaw and
// pitch expected afterwards. The field of view must never change.
TEST(OrbitCamera, OperationsTable) {
    struct Case {
        std::string name;
        OrbitCamera start;
        std::function<void(OrbitCamera&)> act;
        Vec3f target;
        float distance, yaw, pitch;
    };
    const OrbitCamera bench;  // yaw -35, pitch 22, distance 5
    const OrbitCamera front = camera_at(0, 0, 5);
    // In the pan cases the target moves by pixels × distance / max(height, 100): 100 pixels at
    // distance 5 moves 5 units in a 100 or 50 high view, and 2.5 units in a 200 high one. A
    // horizontal drag goes against screen right (-Y here), and a vertical drag goes along up (+Z).
    // Yaw adds up without wrapping (-35 + 720 = 685), while pitch stops at ±89.
    const std::vector<Case> cases = {
        {"pitch clamps up", bench, [](OrbitCamera& c) { c.orbit(0, 100); }, {}, 5, -35, 89},
        {"pitch clamps down", bench, [](OrbitCamera& c) { c.orbit(0, -200); }, {}, 5, -35, -89},
        {"yaw never wraps", bench, [](OrbitCamera& c) { c.orbit(720, 0); }, {}, 5, 685, 22},
        {"one step closer", bench, [](OrbitCamera& c) { c.zoom(1); }, {}, 4.4f, -35, 22},
        {"zoom out stops at 2000", camera_at(-35, 22, 1900), [](OrbitCamera& c) { c.zoom(-1); }, {}, 2000, -35, 22},
        {"zoom in stops at 0.1", bench, [](OrbitCamera& c) { c.zoom(200); }, {}, 0.1f, -35, 22},
        {"drag right moves target against right", front, [](OrbitCamera& c) { c.pan(100, 0, 100); }, {0, -5, 0}, 5, 0, 0},
        {"drag down moves target along up", front, [](OrbitCamera& c) { c.pan(0, 100, 100); }, {0, 0, 5}, 5, 0, 0},
        {"low viewport pans as 100 high", front, [](OrbitCamera& c) { c.pan(100, 0, 50); }, {0, -5, 0}, 5, 0, 0},
        {"tall viewport pans less", front, [](OrbitCamera& c) { c.pan(100, 0, 200); }, {0, -2.5f, 0}, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrbitCamera cam = c.start;
        c.act(cam);
        expect_vec(cam.target, c.target);
        EXPECT_NEAR(cam.distance, c.distance, kEps);
        EXPECT_NEAR(cam.yaw_degrees, c.yaw, kEps);
        EXPECT_NEAR(cam.pitch_degrees, c.pitch, kEps);
        EXPECT_EQ(cam.fov_degrees, c.start.fov_degrees);
    }
}

// The eye sits at target + distance × (cos pitch cos yaw, cos pitch sin yaw, sin pitch), so yaw 90
// puts it on +Y and pitch 90 on +Z.
TEST(OrbitCamera, EyeCirclesTheTarget) {
    expect_vec(camera_at(0, 0, 5).eye_position(), {5, 0, 0});
    expect_vec(camera_at(90, 0, 2, {1, 1, 1}).eye_position(), {1, 3, 1});
    expect_vec(camera_at(0, 90, 2, {1, 1, 1}).eye_position(), {1, 1, 3});
    // A pan at another yaw keeps the eye-to-target offset.
    OrbitCamera c = camera_at(-35, 22, 7, {1, 2, 3});
    // Pan moves the eye together with the target, so their offset stays the same.
    const Vec3f before = c.eye_position() - c.target;
    c.pan(13, -4, 480);
    expect_vec(c.eye_position() - c.target, before);
}

// Vectors too short to normalise, including length 1e-7, give +Z instead of a division by almost
// zero. (0, 3, 4) has length 5.
TEST(OrbitCamera, NormalizeFallsBackToUp) {
    expect_vec(normalize_or_z({0, 0, 0}), {0, 0, 1});
    expect_vec(normalize_or_z({1e-7f, 0, 0}), {0, 0, 1});
    expect_vec(normalize_or_z({0, 3, 4}), {0, 0.6f, 0.8f});
}

// The distances used in these tests fit near = max(0.02, distance / 200) and far = max(200, 25 ×
// distance): 1 gives 0.02 and 200, 40 gives 0.2 and 1000, and 1000 gives 5 and 25000.
TEST(RenderMatrices, ClipPlanesFollowTheDistance) {
    const ClipPlanes near_cam = clip_planes(1);
    EXPECT_FLOAT_EQ(near_cam.near_plane, 0.02f);
    EXPECT_FLOAT_EQ(near_cam.far_plane, 200.0f);
    const ClipPlanes far_cam = clip_planes(1000);
    EXPECT_FLOAT_EQ(far_cam.near_plane, 5.0f);
    EXPECT_FLOAT_EQ(far_cam.far_plane, 25000.0f);
}

TEST(RenderMatrices, ProjectionElements) {
    OrbitCamera c = camera_at(0, 0, 40);  // near 0.2, far 1000
    c.fov_degrees = 90;                    // f = 1
    const Mat4f p = projection_matrix(c, 200, 100);
    const float n = 0.2f, f = 1000.0f;
    // This is the usual perspective matrix in row order. m[0] = f / aspect, and the aspect is 200
    // / 100 = 2, giving 0.5. m[11] = -1 copies -z into w.
    const std::array<float, 16> expected = {0.5f, 0, 0, 0,  //
                                            0, 1, 0, 0,     //
                                            0, 0, (n + f) / (n - f), -1,
                                            0, 0, 2 * n * f / (n - f), 0};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(p.m[i], expected[i], 1e-5f) << "element " << i;

    // The near and far planes land on NDC depth -1 and +1.
    const auto at_near = transform(p, {0, 0, -n});
    const auto at_far = transform(p, {0, 0, -f});
    EXPECT_NEAR(at_near[2] / at_near[3], -1.0f, 1e-4f);
    // The far plane gets a looser tolerance because the float division at depth 1000 loses more
    // precision.
    EXPECT_NEAR(at_far[2] / at_far[3], 1.0f, 1e-3f);

    // Aspect from a zero height counts it as 1; a zero width falls back to f.
    EXPECT_NEAR(projection_matrix(c, 300, 0).m[0], 1.0f / 300.0f, 1e-7f);
    EXPECT_FLOAT_EQ(projection_matrix(c, 0, 100).m[0], 1.0f);
}

TEST(RenderMatrices, ViewLooksFromEyeToTarget) {
    // Yaw 0, pitch 0: eye on +X, screen right is +Y and up is +Z.
    const Mat4f v = view_matrix(camera_at(0, 0, 5));
    // In a row-vector view the rows are the images of world X, Y and Z. X, towards the eye, maps
    // to view +Z; Y maps to view X (right); Z maps to view Y (up). The last row puts the target 5
    // units down -Z.
    const std::array<float, 16> expected = {0, 0, 1, 0,  //
                                            1, 0, 0, 0,  //
                                            0, 1, 0, 0,  //
                                            0, 0, -5, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(v.m[i], expected[i], 1e-6f) << "element " << i;

    const OrbitCamera c = camera_at(-35, 22, 7, {1, 2, 3});
    const Mat4f v2 = view_matrix(c);
    const auto eye = transform(v2, c.eye_position());
    const auto target = transform(v2, c.target);
    expect_vec({eye[0], eye[1], eye[2]}, {0, 0, 0});
    // The eye lands on the view origin and the target straight ahead at -distance.
    expect_vec({target[0], target[1], target[2]}, {0, 0, -7});
}

TEST(RenderMatrices, ModelThenViewProjectionInRowOrder) {
    const OrbitCamera c = camera_at(0, 0, 5);
    // With row vectors the product applies left to right: view first, then projection.
    const Mat4f vp = multiply(view_matrix(c), projection_matrix(c, 100, 100));
    // f is the focal factor for the default 45-degree field of view.
    const float f = 1.0f / std::tan(45.0f * kDegToRad * 0.5f);

    // +Y is screen right and +Z screen up, scaled by f / distance.
    const auto right = transform(vp, {0, 1, 0});
    const auto up = transform(vp, {0, 0, 1});
    EXPECT_NEAR(right[0] / right[3], f / 5, 1e-5f);
    EXPECT_NEAR(right[1] / right[3], 0, 1e-5f);
    EXPECT_NEAR(up[1] / up[3], f / 5, 1e-5f);

    // M x VP places first, then views: a mesh at +10 X shifted back by the centring.
    const Mat4f placed = translation_matrix({10, 0, 0});
    // Placing the mesh at +10 and then shifting it by -10 cancels out, so this model matrix leaves
    // points where they were.
    const Mat4f model = multiply(placed, translation_matrix({-10, 0, 0}));
    const auto through_mvp = transform(multiply(model, vp), {0, 1, 0});
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(through_mvp[i], right[i], 1e-5f);
    const auto shifted = transform(multiply(placed, vp), {0, 0, 0});
    const auto direct = transform(vp, {10, 0, 0});
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(shifted[i], direct[i], 1e-4f);
}

// Fitting always resets yaw to -35 and pitch to 22. The distance is radius / sin(fov/2) × 1.15,
// with the radius raised to at least 0.25, then capped at 1000 and raised to at least 0.5. For
// example, radius 2 at fov 45 gives 2 / 0.3827 × 1.15 ≈ 6.01. Invalid bounds reset the target to
// the origin, the distance to 5 and the fov to 45.
TEST(FitCamera, FramesTheBounds) {
    struct Case {
        std::string name;
        bool valid;
        Vec3f center;
        float radius, fov;
        bool center_model;
        Vec3f target;
        float distance, fov_after;
    };
    const float s225 = std::sin(22.5f * kDegToRad);
    const std::vector<Case> cases = {
        {"no model resets", false, {3, 3, 3}, 9, 60, true, {0, 0, 0}, 5, 45},
        {"tiny radius counts as 0.25", true, {0, 0, 0}, 0.1f, 45, true, {0, 0, 0}, 0.25f / s225 * 1.15f, 45},
        {"huge radius capped at 1000", true, {0, 0, 0}, 1000, 45, true, {0, 0, 0}, 1000, 45},
        {"wide fov raised to 0.5", true, {0, 0, 0}, 0.1f, 170, true, {0, 0, 0}, 0.5f, 170},
        {"centred aims at origin", true, {10, 0, 0}, 2, 45, true, {0, 0, 0}, 2 / s225 * 1.15f, 45},
        {"uncentred aims at bounds", true, {10, 0, 0}, 2, 45, false, {10, 0, 0}, 2 / s225 * 1.15f, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DffRenderer r;
        r.bounds.valid = c.valid;
        r.bounds.center = c.center;
        r.bounds.radius = c.radius;
        DffViewSettings settings;
        settings.center_model = c.center_model;
        // The starting camera has every field away from the fitted values, so each reset shows in
        // the results.
        OrbitCamera cam = camera_at(80, -40, 33, {7, 7, 7});
        cam.fov_degrees = c.fov;
        r.fit_camera(cam, settings);
        expect_vec(cam.target, c.target);
        EXPECT_NEAR(cam.distance, c.distance, 1e-3f);
        EXPECT_FLOAT_EQ(cam.yaw_degrees, -35);
        EXPECT_FLOAT_EQ(cam.pitch_degrees, 22);
        EXPECT_FLOAT_EQ(cam.fov_degrees, c.fov_after);
    }
}

}  // namespace
}  // namespace zedireve::render
