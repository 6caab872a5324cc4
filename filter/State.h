#pragma once

// A composed filter state: an ordered tuple of named elements treated as one
// point of a manifold of tangent dimension D. Element i owns the tangent
// entries elementStart<i>() .. elementStart<i>() + dim(i) - 1 and the diagonal
// block of that range in D×D matrices.

#include <array>
#include <cassert>
#include <string>
#include <tuple>
#include <utility>

#include <Eigen/Core>

#include "filter/Elements.h"
#include "filter/PropertyHandler.h"

namespace kf {

// N consecutive elements of type E in a state's declaration list.
template <typename E, int N>
struct TH_multiple_elements {};

namespace detail {

template <typename Decl>
struct ExpandDeclaration {
  using type = std::tuple<Decl>;
};

template <typename E, int N, typename... Acc>
struct RepeatElement {
  using type = typename RepeatElement<E, N - 1, Acc..., E>::type;
};
template <typename E, typename... Acc>
struct RepeatElement<E, 0, Acc...> {
  using type = std::tuple<Acc...>;
};

template <typename E, int N>
struct ExpandDeclaration<TH_multiple_elements<E, N>> {
  using type = typename RepeatElement<E, N>::type;
};

template <typename... Tuples>
struct ConcatTuples;
template <>
struct ConcatTuples<> {
  using type = std::tuple<>;
};
template <typename... A>
struct ConcatTuples<std::tuple<A...>> {
  using type = std::tuple<A...>;
};
template <typename... A, typename... B, typename... Rest>
struct ConcatTuples<std::tuple<A...>, std::tuple<B...>, Rest...> {
  using type = typename ConcatTuples<std::tuple<A..., B...>, Rest...>::type;
};

template <typename Tuple>
struct TupleDimensions;
template <typename... Elements>
struct TupleDimensions<std::tuple<Elements...>> {
  static constexpr int total = (0 + ... + Elements::D);
  static constexpr std::array<int, sizeof...(Elements) + 1> starts() {
    std::array<int, sizeof...(Elements) + 1> result{};
    constexpr int dims[] = {Elements::D..., 0};
    for (std::size_t i = 0; i < sizeof...(Elements); ++i) result[i + 1] = result[i] + dims[i];
    return result;
  }
};

}  // namespace detail

template <typename... Declarations>
class State {
 public:
  using Elements = typename detail::ConcatTuples<typename detail::ExpandDeclaration<Declarations>::type...>::type;
  static constexpr int elementCount = static_cast<int>(std::tuple_size_v<Elements>);
  static constexpr int D = detail::TupleDimensions<Elements>::total;
  template <int i>
  using ElementType = std::tuple_element_t<i, Elements>;

  // Every element default-constructed and named "def_" + index.
  State() {
    forEachIndex([this]<int i>() { std::get<i>(elements).name = "def_" + std::to_string(i); });
  }
  // Values (and the names of array entries) copied; own element names empty.
  State(const State& other) : elements(other.elements) {
    forEachIndex([this]<int i>() { std::get<i>(elements).name.clear(); });
  }
  // Names and values copied.
  State& operator=(const State& other) {
    if (this != &other) elements = other.elements;
    return *this;
  }
  virtual ~State() = default;

  template <int i>
  static constexpr int elementStart() {
    return detail::TupleDimensions<Elements>::starts()[i];
  }
  template <int i>
  static constexpr int elementDim() {
    return ElementType<i>::D;
  }

  template <int i>
  ElementType<i>& get() {
    return std::get<i>(elements);
  }
  template <int i>
  const ElementType<i>& get() const {
    return std::get<i>(elements);
  }
  // Shorthand for get<i>().valueAt(index).
  template <int i>
  auto& value(unsigned index = 0) {
    return std::get<i>(elements).valueAt(index);
  }
  template <int i>
  const auto& value(unsigned index = 0) const {
    return std::get<i>(elements).valueAtConst(index);
  }

  // out = this ⊞ increment (D entries); out may be this state.
  void applyIncrement(const Eigen::Ref<const Eigen::VectorXd>& increment, State& out) const {
    assert(increment.size() == D);
    forEachIndex([&]<int i>() {
      std::get<i>(elements).applyIncrement(increment.data() + elementStart<i>(), std::get<i>(out.elements));
    });
  }
  // out = this ⊟ other (D entries).
  void differenceTo(const State& other, Eigen::Ref<Eigen::VectorXd> out) const {
    assert(out.size() == D);
    forEachIndex([&]<int i>() {
      if constexpr (ElementType<i>::D > 0)
        std::get<i>(elements).differenceTo(std::get<i>(other.elements), out.data() + elementStart<i>());
    });
  }
  // out (D×D, sized by the caller) := block diagonal of the element Jacobians.
  void differenceJacobian(const State& other, Eigen::MatrixXd& out) const {
    out.setZero();
    forEachIndex([&]<int i>() {
      constexpr int dim = ElementType<i>::D;
      if constexpr (dim > 0) {
        Eigen::MatrixXd block(dim, dim);
        std::get<i>(elements).differenceJacobian(std::get<i>(other.elements), block);
        out.block(elementStart<i>(), elementStart<i>(), dim, dim) = block;
      }
    });
  }
  void setIdentity() {
    forEachIndex([this]<int i>() { std::get<i>(elements).resetToIdentity(); });
  }
  void normalize() {
    forEachIndex([this]<int i>() { std::get<i>(elements).normalizeValue(); });
  }
  void randomize(int& seed) {
    forEachIndex([&]<int i>() { std::get<i>(elements).randomize(seed); });
  }
  void print() const {
    forEachIndex([this]<int i>() { std::get<i>(elements).printValue(); });
  }
  void registerCoefficients(PropertyHandler& handler, const std::string& prefix) {
    forEachIndex([&]<int i>() { std::get<i>(elements).registerCoefficients(handler, prefix); });
  }
  // Copy-construction rule on an existing state: values copied, own names emptied.
  void copyElements(const State& other) {
    elements = other.elements;
    forEachIndex([this]<int i>() { std::get<i>(elements).name.clear(); });
  }
  // Assignment rule: names and values copied.
  void assignElements(const State& other) { *this = other; }

  Elements elements;

 protected:
  template <typename F>
  static void forEachIndex(F&& f) {
    [&]<int... i>(std::integer_sequence<int, i...>) {
      (f.template operator()<i>(), ...);
    }(std::make_integer_sequence<int, elementCount>{});
  }
};

}  // namespace kf
