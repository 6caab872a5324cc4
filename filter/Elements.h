#pragma once

// State elements: typed pieces of a filter state that move on their own
// manifold. The error-state filter only ever asks an element for
//   box-plus   applyIncrement(δ, out):      out = this ⊞ δ
//   box-minus  differenceTo(other, out):    out = this ⊟ other
//   Jacobian   differenceJacobian(other, J): J = ∂((this ⊞ ε) ⊟ other)/∂ε at ε = 0
// Increments and differences are plain arrays of D doubles. Elements take no
// locks; one element is used by one thread at a time (scratch members make
// even the difference operations write to the element).

#include <array>
#include <iostream>
#include <random>
#include <string>

#include <Eigen/Core>

#include "filter/PropertyHandler.h"
#include "filter/Rotation.h"

namespace kf {

template <typename Derived, typename Value, int D_, int E_>
class ElementBase {
 public:
  static constexpr int D = D_;  // tangent dimension
  static constexpr int E = E_;  // tangent dimension of one entry (arrays)
  using ValueType = Value;

  ElementBase() = default;
  ElementBase(const ElementBase&) = default;
  ElementBase& operator=(const ElementBase&) = default;
  virtual ~ElementBase() = default;

  // out may be this element itself.
  virtual void applyIncrement(const double* increment, Derived& out) const = 0;
  virtual void differenceTo(const Derived& other, double* out) const = 0;
  virtual void differenceJacobian(const Derived& other, Eigen::MatrixXd& out) const = 0;
  virtual void printValue() const = 0;
  virtual void resetToIdentity() = 0;
  // Fresh mt19937 seeded with `seed` per draw group; seed advances by one per generator.
  virtual void randomize(int& seed) = 0;
  virtual void normalizeValue() = 0;
  virtual Value& valueAt(unsigned index) = 0;
  virtual const Value& valueAtConst(unsigned index) const = 0;
  virtual void registerCoefficients(PropertyHandler& handler, const std::string& prefix) = 0;

  // Middle part of every parameter key the element registers; states set it.
  std::string name;
};

// N doubles; box-plus is addition.
template <int N>
class VectorElement : public ElementBase<VectorElement<N>, Eigen::Matrix<double, N, 1>, N, N> {
 public:
  using Vector = Eigen::Matrix<double, N, 1>;

  VectorElement() : value(Vector::Zero()) {}

  void applyIncrement(const double* increment, VectorElement& out) const override {
    out.value = value + Eigen::Map<const Vector>(increment);
  }
  void differenceTo(const VectorElement& other, double* out) const override {
    Eigen::Map<Vector> result(out);
    result = value - other.value;
  }
  // Writes the identity at the matrix's current size (callers size it N×N).
  void differenceJacobian(const VectorElement&, Eigen::MatrixXd& out) const override { out.setIdentity(); }
  void printValue() const override { std::cout << value << std::endl; }
  void resetToIdentity() override { value.setZero(); }
  void randomize(int& seed) override {
    std::mt19937 generator(static_cast<std::mt19937::result_type>(seed));
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int i = 0; i < N; ++i) value(i) = normal(generator);
    ++seed;
  }
  void normalizeValue() override {}
  Vector& valueAt(unsigned) override { return value; }
  const Vector& valueAtConst(unsigned) const override { return value; }
  void registerCoefficients(PropertyHandler& handler, const std::string& prefix) override {
    for (int i = 0; i < N; ++i)
      handler.doubleRegister.registerVariable(prefix + this->name + "_" + std::to_string(i), &value(i));
  }

  Vector value;
};

// Unit rotation quaternion; box-plus q ⊗ exp(δ), box-minus log(other* ⊗ q).
class QuaternionElement : public ElementBase<QuaternionElement, Quaternion, 3, 3> {
 public:
  QuaternionElement() : value(Quaternion::Identity()) {}

  void applyIncrement(const double* increment, QuaternionElement& out) const override;
  void differenceTo(const QuaternionElement& other, double* out) const override;
  // Resizes out to 3×3: the inverse of Γ(this ⊟ other).
  void differenceJacobian(const QuaternionElement& other, Eigen::MatrixXd& out) const override;
  void printValue() const override;  // "w x y z"
  void resetToIdentity() override { value = Quaternion::Identity(); }
  void randomize(int& seed) override;
  void normalizeValue() override;
  Quaternion& valueAt(unsigned) override { return value; }
  const Quaternion& valueAtConst(unsigned) const override { return value; }
  void registerCoefficients(PropertyHandler& handler, const std::string& prefix) override {
    handler.doubleRegister.registerQuaternion(prefix + name, value);
  }

  Quaternion value;
};

// Unit vector n(q) held as a unit quaternion q, which also fixes the tangent
// basis t1(q), t2(q) in which increments and differences are expressed.
class NormalVectorElement : public ElementBase<NormalVectorElement, NormalVectorElement, 2, 2> {
 public:
  NormalVectorElement() : q(Quaternion::Identity()) {}
  explicit NormalVectorElement(const Quaternion& quaternion) : q(quaternion) {}

  void applyIncrement(const double* increment, NormalVectorElement& out) const override;
  void differenceTo(const NormalVectorElement& other, double* out) const override;
  // Resizes out to 2×2.
  void differenceJacobian(const NormalVectorElement& other, Eigen::MatrixXd& out) const override;
  void printValue() const override;  // the direction n(q)
  void resetToIdentity() override { q = Quaternion::Identity(); }
  void randomize(int& seed) override;
  void normalizeValue() override;
  NormalVectorElement& valueAt(unsigned) override { return *this; }
  const NormalVectorElement& valueAtConst(unsigned) const override { return *this; }
  void registerCoefficients(PropertyHandler& handler, const std::string& prefix) override {
    handler.doubleRegister.registerQuaternion(prefix + name, q);
  }

  Eigen::Vector3d direction() const { return directionOf(q); }
  Eigen::Vector3d tangent1() const { return tangent1Of(q); }
  Eigen::Vector3d tangent2() const { return tangent2Of(q); }
  // Derivative of n with respect to this element's increment: [t2, -t1].
  Eigen::Matrix<double, 3, 2> directionDerivative() const;
  // Points n along v by the rotation that turns e_z onto v; a vector shorter
  // than 1e-6 gives the identity, -e_z the half turn about e_x.
  void setDirection(const Eigen::Vector3d& v);

  Quaternion q;
};

// rotationBetweenUnitVectorsJacobian(n(q_A), n(q_B)).
Eigen::Matrix3d directionRotationJacobian(const NormalVectorElement& a, const NormalVectorElement& b);

// N entries of one element type; entry i owns tangent rows E·i .. E·i + E - 1.
template <typename T, int N>
class ArrayElement : public ElementBase<ArrayElement<T, N>, typename T::ValueType, N * T::D, T::D> {
 public:
  using Entry = T;
  using Value = typename T::ValueType;
  static constexpr int EntryD = T::D;
  static constexpr int count = N;

  ArrayElement() : scratch_(EntryD, EntryD) {
    for (auto& entry : array) entry.name.clear();
  }

  void applyIncrement(const double* increment, ArrayElement& out) const override {
    for (int i = 0; i < N; ++i) array[i].applyIncrement(increment + EntryD * i, out.array[i]);
  }
  void differenceTo(const ArrayElement& other, double* out) const override {
    for (int i = 0; i < N; ++i) array[i].differenceTo(other.array[i], out + EntryD * i);
  }
  // Block diagonal by entry, at the matrix's current size (callers make it D×D).
  void differenceJacobian(const ArrayElement& other, Eigen::MatrixXd& out) const override {
    out.setZero();
    for (int i = 0; i < N; ++i) {
      array[i].differenceJacobian(other.array[i], scratch_);
      out.block(EntryD * i, EntryD * i, EntryD, EntryD) = scratch_.topLeftCorner(EntryD, EntryD);
    }
  }
  void printValue() const override {
    for (const auto& entry : array) entry.printValue();
  }
  void resetToIdentity() override {
    for (auto& entry : array) entry.resetToIdentity();
  }
  void randomize(int& seed) override {
    for (auto& entry : array) entry.randomize(seed);
  }
  void normalizeValue() override {
    for (auto& entry : array) entry.normalizeValue();
  }
  Value& valueAt(unsigned index) override { return array[index].valueAt(0); }
  const Value& valueAtConst(unsigned index) const override { return array[index].valueAtConst(0); }
  void registerCoefficients(PropertyHandler& handler, const std::string& prefix) override {
    for (int i = 0; i < N; ++i) array[i].registerCoefficients(handler, prefix + this->name + "_" + std::to_string(i));
  }

  std::array<T, N> array;

 private:
  mutable Eigen::MatrixXd scratch_;  // one entry's Jacobian at a time
};

// Data carried with a state but not estimated: tangent dimension 0; box-plus
// copies the element (name and data) into the output, everything else is a no-op.
template <typename Derived>
class AuxiliaryBase : public ElementBase<Derived, Derived, 0, 0> {
 public:
  void applyIncrement(const double*, Derived& out) const override {
    const auto& self = static_cast<const Derived&>(*this);
    if (&out != &self) out = self;
  }
  void differenceTo(const Derived&, double*) const override {}
  void differenceJacobian(const Derived&, Eigen::MatrixXd&) const override {}
  void printValue() const override {}
  void resetToIdentity() override {}
  void randomize(int&) override {}
  void normalizeValue() override {}
  Derived& valueAt(unsigned) override { return static_cast<Derived&>(*this); }
  const Derived& valueAtConst(unsigned) const override { return static_cast<const Derived&>(*this); }
  void registerCoefficients(PropertyHandler&, const std::string&) override {}
};

}  // namespace kf
