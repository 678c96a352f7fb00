#pragma once
// The viewport's orbit camera (+Z up) and the matrices built from it. Matrices
// are row-vector Mat4f (translation in the last row), handed to OpenGL as stored.

#include "core/rw/DffParser.h"

namespace zedireve::render {

inline constexpr float kDegToRad = 0.017453292f;

struct OrbitCamera {
    core::rw::Vec3f target;       // the point looked at
    float distance = 5.0f;        // eye to target, world units
    float yaw_degrees = -35.0f;   // around +Z from +X towards +Y; unbounded
    float pitch_degrees = 22.0f;  // above the XY plane; orbit keeps it in -89..89
    float fov_degrees = 45.0f;    // vertical field of view

    core::rw::Vec3f eye_position() const;
    void orbit(float yaw_delta_degrees, float pitch_delta_degrees);
    // Moves the target in the view plane; the step per pixel grows with the distance.
    void pan(float dx_pixels, float dy_pixels, int viewport_height_pixels);
    // Each positive step brings the eye 12 % closer; distance stays in 0.1..2000.
    void zoom(float wheel_steps);
};

core::rw::Vec3f operator+(core::rw::Vec3f a, core::rw::Vec3f b);
core::rw::Vec3f operator-(core::rw::Vec3f a, core::rw::Vec3f b);
core::rw::Vec3f operator*(core::rw::Vec3f a, float s);
float dot(core::rw::Vec3f a, core::rw::Vec3f b);
core::rw::Vec3f cross(core::rw::Vec3f a, core::rw::Vec3f b);
// v / |v|, or (0, 0, 1) when |v| is not above 1e-6.
core::rw::Vec3f normalize_or_z(core::rw::Vec3f v);

struct ClipPlanes {
    float near_plane = 0.0f;
    float far_plane = 0.0f;
};
ClipPlanes clip_planes(float distance);

// a x b: a point goes through a first, then b.
core::rw::Mat4f multiply(const core::rw::Mat4f& a, const core::rw::Mat4f& b);
core::rw::Mat4f translation_matrix(core::rw::Vec3f t);
// Standard OpenGL perspective for a target of width x height pixels.
core::rw::Mat4f projection_matrix(const OrbitCamera& camera, int width, int height);
// Look-at from the camera's eye to its target with +Z up.
core::rw::Mat4f view_matrix(const OrbitCamera& camera);

}  // namespace zedireve::render
