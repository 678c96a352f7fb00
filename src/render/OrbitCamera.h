#pragma once
// The viewport's orbit camera (+Z up) and the matrices built from it. Matrices
// are row-vector Mat4f (translation in the last row), handed to OpenGL as stored.

#include "core/rw/DffParser.h"

namespace zedireve::render {

using core::rw::Mat4f;
using core::rw::Vec3f;

inline constexpr float kDegToRad = 0.017453292f;

struct OrbitCamera {
    Vec3f target;                 // the point looked at
    float distance = 5.0f;        // eye to target, world units
    float yaw_degrees = -35.0f;   // around +Z from +X towards +Y; unbounded
    float pitch_degrees = 22.0f;  // above the XY plane; orbit keeps it in -89..89
    float fov_degrees = 45.0f;    // vertical field of view

    Vec3f eye_position() const;
    void orbit(float yaw_delta_degrees, float pitch_delta_degrees);
    // Moves the target in the view plane; the step per pixel grows with the distance.
    void pan(float dx_pixels, float dy_pixels, int viewport_height_pixels);
    // Each positive step brings the eye 12 % closer; distance stays in 0.1..2000.
    void zoom(float wheel_steps);
};

Vec3f operator+(Vec3f a, Vec3f b);
Vec3f operator-(Vec3f a, Vec3f b);
Vec3f operator*(Vec3f a, float s);
float dot(Vec3f a, Vec3f b);
Vec3f cross(Vec3f a, Vec3f b);
// v / |v|, or (0, 0, 1) when |v| is not above 1e-6.
Vec3f normalize_or_z(Vec3f v);

struct ClipPlanes {
    float near_plane = 0.0f;
    float far_plane = 0.0f;
};
ClipPlanes clip_planes(float distance);

// a x b: a point goes through a first, then b.
Mat4f multiply(const Mat4f& a, const Mat4f& b);
Mat4f translation_matrix(Vec3f t);
// Standard OpenGL perspective for a target of width x height pixels.
Mat4f projection_matrix(const OrbitCamera& camera, int width, int height);
// Look-at from the camera's eye to its target with +Z up.
Mat4f view_matrix(const OrbitCamera& camera);

}  // namespace zedireve::render
