// Affine transforms in the row-vector form of Windows drawing code: a point p maps to p * M with
// M = [m11 m12; m21 m22; dx dy]. Operations prepend by default (the new operation is applied to
// points first), as MatrixOrderPrepend says.
#pragma once

#include "platform/gdiplus/gdiplus_types.h"

namespace Gdiplus {

class Matrix {
public:
    Matrix() = default;
    Matrix(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy);
    // Maps rect onto the parallelogram with corners dstplg[0] (top-left), [1] (top-right), [2]
    // (bottom-left).
    Matrix(const RectF& rect, const PointF* dstplg);

    Matrix* Clone() const { return new Matrix(*this); }
    Status GetElements(REAL* m) const;
    Status SetElements(REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy);
    Status Reset();
    Status Multiply(const Matrix* matrix, MatrixOrder order = MatrixOrderPrepend);
    Status Translate(REAL dx, REAL dy, MatrixOrder order = MatrixOrderPrepend);
    Status Scale(REAL sx, REAL sy, MatrixOrder order = MatrixOrderPrepend);
    Status Rotate(REAL degrees, MatrixOrder order = MatrixOrderPrepend);
    Status RotateAt(REAL degrees, const PointF& center, MatrixOrder order = MatrixOrderPrepend);
    Status Shear(REAL shearX, REAL shearY, MatrixOrder order = MatrixOrderPrepend);
    // InvalidParameter for a singular matrix, which is left as it was.
    Status Invert();
    Status TransformPoints(PointF* points, INT count = 1) const;
    Status TransformPoints(Point* points, INT count = 1) const;
    Status TransformVectors(PointF* points, INT count = 1) const;
    REAL OffsetX() const { return REAL(m_[4]); }
    REAL OffsetY() const { return REAL(m_[5]); }
    BOOL IsIdentity() const;
    BOOL IsInvertible() const;
    BOOL Equals(const Matrix* other) const;
    Status GetLastStatus() const { return Ok; }

    // Double-precision access for the drawing code underneath.
    const double* Elements() const { return m_; }
    void Apply(double& x, double& y) const {
        const double nx = x * m_[0] + y * m_[2] + m_[4];
        y = x * m_[1] + y * m_[3] + m_[5];
        x = nx;
    }
    // this = a * b (a applied first).
    static Matrix Product(const Matrix& a, const Matrix& b);

private:
    void Combine(const Matrix& op, MatrixOrder order);
    double m_[6] = {1, 0, 0, 1, 0, 0};
};

}  // namespace Gdiplus
