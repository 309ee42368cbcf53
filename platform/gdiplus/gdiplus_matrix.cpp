/*
 * Builds, combines and applies 2D affine transforms held as six doubles, with points as row
 * vectors. The operations that take a MatrixOrder build a small matrix and hand it to Combine,
 * which uses Product to put it before or after the current one. Parameters and results pass
 * through as REAL, while the products stay in double, so long chains lose little precision.
 * Operations that can reject their input check it before changing anything.
 */
#include "platform/gdiplus/gdiplus_matrix.h"

#include <cmath>

namespace Gdiplus {

Matrix::Matrix(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy)
    : m_{m11, m12, m21, m22, dx, dy} {}

// With no points or a rectangle of zero width or height the matrix stays the identity from its
// member initialiser.
Matrix::Matrix(const RectF& rect, const PointF* dstplg) {
    if (!dstplg || rect.Width == 0 || rect.Height == 0)
        return;
    const double m11 = (dstplg[1].X - dstplg[0].X) / double(rect.Width);
    const double m12 = (dstplg[1].Y - dstplg[0].Y) / double(rect.Width);
    const double m21 = (dstplg[2].X - dstplg[0].X) / double(rect.Height);
    const double m22 = (dstplg[2].Y - dstplg[0].Y) / double(rect.Height);
    m_[0] = m11, m_[1] = m12, m_[2] = m21, m_[3] = m22;
    // The offset is solved so that the rectangle's own corner lands on dstplg[0]. A rectangle at
    // 10, 20 scaled by 2 across and 1 down onto a corner at 0, 0 gets the offset -20, -20.
    m_[4] = dstplg[0].X - rect.X * m11 - rect.Y * m21;
    m_[5] = dstplg[0].Y - rect.X * m12 - rect.Y * m22;
}

Matrix Matrix::Product(const Matrix& a, const Matrix& b) {
    const double* x = a.m_;
    const double* y = b.m_;
    Matrix r;
    r.m_[0] = x[0] * y[0] + x[1] * y[2];
    r.m_[1] = x[0] * y[1] + x[1] * y[3];
    r.m_[2] = x[2] * y[0] + x[3] * y[2];
    r.m_[3] = x[2] * y[1] + x[3] * y[3];
    r.m_[4] = x[4] * y[0] + x[5] * y[2] + y[4];
    r.m_[5] = x[4] * y[1] + x[5] * y[3] + y[5];
    return r;
}

// Order matters: on a translation by 10, a prepended scale by 2 takes x = 1 to 12, an appended one
// to 22.
void Matrix::Combine(const Matrix& op, MatrixOrder order) {
    *this = order == MatrixOrderPrepend ? Product(op, *this) : Product(*this, op);
}

Status Matrix::GetElements(REAL* m) const {
    if (!m)
        return InvalidParameter;
    // The caller's array needs room for six REALs.
    for (int i = 0; i < 6; ++i)
        m[i] = REAL(m_[i]);
    return Ok;
}

Status Matrix::SetElements(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy) {
    *this = Matrix(m11, m12, m21, m22, dx, dy);
    return Ok;
}

Status Matrix::Reset() {
    *this = Matrix();
    return Ok;
}

Status Matrix::Multiply(const Matrix* matrix, MatrixOrder order) {
    if (!matrix)
        return InvalidParameter;
    Combine(*matrix, order);
    return Ok;
}

Status Matrix::Translate(REAL dx, REAL dy, MatrixOrder order) {
    Combine(Matrix(1, 0, 0, 1, dx, dy), order);
    return Ok;
}

Status Matrix::Scale(REAL sx, REAL sy, MatrixOrder order) {
    Combine(Matrix(sx, 0, 0, sy, 0, 0), order);
    return Ok;
}

Status Matrix::Rotate(REAL degrees, MatrixOrder order) {
    const double rad = double(degrees) * M_PI / 180.0;
    Matrix r;
    r.m_[0] = std::cos(rad), r.m_[1] = std::sin(rad);
    r.m_[2] = -std::sin(rad), r.m_[3] = std::cos(rad);
    Combine(r, order);
    return Ok;
}

Status Matrix::RotateAt(REAL degrees, const PointF& center, MatrixOrder order) {
    // This inner matrix is built by appending, so its steps run as written: centre to origin,
    // turn, back. Only the finished whole follows the caller's order.
    Matrix r(1, 0, 0, 1, -center.X, -center.Y);
    r.Rotate(degrees, MatrixOrderAppend);
    r.Translate(center.X, center.Y, MatrixOrderAppend);
    Combine(r, order);
    return Ok;
}

Status Matrix::Shear(REAL shearX, REAL shearY, MatrixOrder order) {
    Combine(Matrix(1, shearY, shearX, 1, 0, 0), order);
    return Ok;
}

Status Matrix::Invert() {
    const double det = m_[0] * m_[3] - m_[1] * m_[2];
    if (det == 0 || !std::isfinite(det))
        return InvalidParameter;
    Matrix r;
    r.m_[0] = m_[3] / det;
    r.m_[1] = -m_[1] / det;
    r.m_[2] = -m_[2] / det;
    r.m_[3] = m_[0] / det;
    // Uses the inverted linear part just computed: scale 2 with offset 10 gives 0.5 and -5, taking
    // 12 back to 1.
    r.m_[4] = -(m_[4] * r.m_[0] + m_[5] * r.m_[2]);
    r.m_[5] = -(m_[4] * r.m_[1] + m_[5] * r.m_[3]);
    *this = r;
    return Ok;
}

Status Matrix::TransformPoints(PointF* points, INT count) const {
    if (!points || count < 0)
        return InvalidParameter;
    for (INT i = 0; i < count; ++i) {
        double x = points[i].X, y = points[i].Y;
        Apply(x, y);
        points[i] = PointF(REAL(x), REAL(y));
    }
    return Ok;
}

Status Matrix::TransformPoints(Point* points, INT count) const {
    if (!points || count < 0)
        return InvalidParameter;
    for (INT i = 0; i < count; ++i) {
        double x = points[i].X, y = points[i].Y;
        Apply(x, y);
        // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        points[i] = Point(INT(std::lround(x)), INT(std::lround(y)));
    }
    return Ok;
}

Status Matrix::TransformVectors(PointF* points, INT count) const {
    if (!points || count < 0)
        return InvalidParameter;
    for (INT i = 0; i < count; ++i) {
        const double x = points[i].X, y = points[i].Y;
        // The offset is left out, since a vector is a difference between points.
        points[i] = PointF(REAL(x * m_[0] + y * m_[2]), REAL(x * m_[1] + y * m_[3]));
    }
    return Ok;
}

BOOL Matrix::IsIdentity() const {
    // An exact test: after Rotate(360) the sine is a tiny nonzero value and this fails, while
    // Equals tolerates it.
    return m_[0] == 1 && m_[1] == 0 && m_[2] == 0 && m_[3] == 1 && m_[4] == 0 && m_[5] == 0;
}

BOOL Matrix::IsInvertible() const {
    const double det = m_[0] * m_[3] - m_[1] * m_[2];
    return det != 0 && std::isfinite(det);
}

BOOL Matrix::Equals(const Matrix* other) const {
    if (!other)
        return FALSE;
    for (int i = 0; i < 6; ++i)
        if (std::fabs(m_[i] - other->m_[i]) > 1e-6)
            return FALSE;
    return TRUE;
}

}  // namespace Gdiplus
