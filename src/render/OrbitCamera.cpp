/*
 * Provides the vector helpers and the orbit camera for a +Z-up scene. The eye sits on a sphere
 * around the target, placed by yaw, pitch and distance. orbit, zoom and pan change those values,
 * and view_matrix and projection_matrix turn the camera into row-vector Mat4f values. The clip
 * planes scale with distance, so near and far follow the zoom.
 */
#include "render/OrbitCamera.h"

#include <algorithm>
#include <cmath>

namespace zedireve::render {

using core::rw::Mat4f;
using core::rw::Vec3f;

Vec3f operator+(Vec3f a, Vec3f b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f operator-(Vec3f a, Vec3f b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3f operator*(Vec3f a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec3f a, Vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3f cross(Vec3f a, Vec3f b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// This covers a zero-length input, such as the eye sitting exactly on the target.
Vec3f normalize_or_z(Vec3f v) {
    const float len = std::sqrt(dot(v, v));
    if (len > 1e-6f) return v * (1.0f / len);
    return {0.0f, 0.0f, 1.0f};
}

// For example, yaw 0, pitch 0 and distance 5 give the target plus (5, 0, 0); yaw 90 gives the
// target plus (0, 5, 0).
Vec3f OrbitCamera::eye_position() const {
    const float y = yaw_degrees * kDegToRad;
    const float p = pitch_degrees * kDegToRad;
    return target + Vec3f{std::cos(p) * std::cos(y), std::cos(p) * std::sin(y), std::sin(p)} * distance;
}

void OrbitCamera::orbit(float yaw_delta_degrees, float pitch_delta_degrees) {
    yaw_degrees += yaw_delta_degrees;
    // Keeping pitch inside ±89 means forward is never parallel to +Z, where forward × Z would
    // vanish in pan and view_matrix.
    pitch_degrees = std::min(std::max(pitch_degrees + pitch_delta_degrees, -89.0f), 89.0f);
}

void OrbitCamera::zoom(float wheel_steps) {
    // For example, two steps from distance 5 give 5 × 0.7744 = 3.872, and one step of -1 gives
    // about 5.68.
    distance *= std::pow(0.88f, wheel_steps);
    distance = std::min(std::max(distance, 0.1f), 2000.0f);
}

void OrbitCamera::pan(float dx_pixels, float dy_pixels, int viewport_height_pixels) {
    const Vec3f forward = normalize_or_z(target - eye_position());
    const Vec3f right = normalize_or_z(cross(forward, {0.0f, 0.0f, 1.0f}));
    const Vec3f up = cross(right, forward);
    // For example, distance 10 on a 500-pixel viewport moves 0.02 units per pixel. Viewports
    // shorter than 100 pixels count as 100.
    const float scale = distance / static_cast<float>(std::max(viewport_height_pixels, 100));
    // Dragging right moves the target left along the right vector, so the scene appears to follow
    // the pointer.
    target = target - right * (dx_pixels * scale) + up * (dy_pixels * scale);
}

ClipPlanes clip_planes(float distance) {
    // Near is 0.5 % of the distance but at least 0.02, and far is 25 times the distance but at
    // least 200. Distance 5 gives 0.025 and 200; distance 100 gives 0.5 and 2500.
    return {std::max(0.02f, 0.005f * distance), std::max(200.0f, 25.0f * distance)};
}

// Elements are indexed row * 4 + col in the row-major Mat4f layout.
Mat4f multiply(const Mat4f& a, const Mat4f& b) {
    Mat4f r;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a.m[row * 4 + k] * b.m[k * 4 + col];
            r.m[row * 4 + col] = sum;
        }
    }
    return r;
}

Mat4f translation_matrix(Vec3f t) {
    Mat4f r;
    r.m[12] = t.x;
    r.m[13] = t.y;
    r.m[14] = t.z;
    return r;
}

Mat4f projection_matrix(const OrbitCamera& camera, int width, int height) {
    const float aspect = static_cast<float>(width) / static_cast<float>(std::max(height, 1));
    const ClipPlanes planes = clip_planes(camera.distance);
    const float n = planes.near_plane;
    const float f_plane = planes.far_plane;
    // f is the cotangent of half the vertical field of view; a 45-degree fov gives about 2.414.
    const float f = 1.0f / std::tan(camera.fov_degrees * kDegToRad * 0.5f);
    Mat4f p;
    p.m.fill(0.0f);
    // With a near-zero aspect, such as a width of 0, the horizontal scale stays f instead of
    // blowing up.
    p.m[0] = aspect > 1e-4f ? f / aspect : f;
    p.m[5] = f;
    p.m[10] = (n + f_plane) / (n - f_plane);
    p.m[11] = -1.0f;
    p.m[14] = 2.0f * n * f_plane / (n - f_plane);
    return p;
}

Mat4f view_matrix(const OrbitCamera& camera) {
    const Vec3f eye = camera.eye_position();
    const Vec3f f = normalize_or_z(camera.target - eye);
    const Vec3f s = normalize_or_z(cross(f, {0.0f, 0.0f, 1.0f}));
    const Vec3f u = cross(s, f);
    // The basis vectors s, u and -f fill the columns of the first three rows, and the eye's
    // translation goes in the last row, matching the row-vector convention.
    return Mat4f{{s.x, u.x, -f.x, 0.0f,  //
                  s.y, u.y, -f.y, 0.0f,  //
                  s.z, u.z, -f.z, 0.0f,  //
                  -dot(s, eye), -dot(u, eye), dot(f, eye), 1.0f}};
}

}  // namespace zedireve::render
