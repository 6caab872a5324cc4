// M·P·Mᵀ and the second-order extension of a step's Jacobians over the
// non-zero blocks of M, against the dense products.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "filter/BlockSparseProduct.h"

namespace {

Eigen::MatrixXd randomMatrix(int rows, int cols, std::mt19937& generator) {
  std::normal_distribution<double> normal;
  Eigen::MatrixXd m(rows, cols);
  for (int i = 0; i < rows * cols; ++i) m.data()[i] = normal(generator);
  return m;
}

// Sizes, block sizes and the share of blocks kept; 10 is no multiple of 3.
struct Case {
  int n, block;
  double density;
};
constexpr Case kCases[] = {{147, 3, 0.05}, {147, 3, 1.0}, {12, 4, 0.3}, {10, 3, 0.5}};

// Zeroes each block of m with probability 1 - density, the diagonal ones too
// unless keepDiagonal.
void zeroBlocks(Eigen::MatrixXd& m, const Case& c, bool keepDiagonal, std::mt19937& generator) {
  std::uniform_real_distribution<double> uniform;
  for (int r = 0; r + c.block <= m.rows(); r += c.block)
    for (int k = 0; k + c.block <= m.cols(); k += c.block)
      if (uniform(generator) > c.density && !(keepDiagonal && r == k)) m.block(r, k, c.block, c.block).setZero();
}

TEST(BlockSparseProduct, EqualsTheDenseProduct) {
  std::mt19937 generator(17);
  for (const Case& c : kCases) {
    Eigen::MatrixXd M = randomMatrix(c.n, c.n, generator);
    // Zero most blocks; single zero entries inside a kept block stay.
    zeroBlocks(M, c, true, generator);
    M(0, 1) = 0.0;
    const Eigen::MatrixXd A = randomMatrix(c.n, c.n, generator);
    const Eigen::MatrixXd P = A * A.transpose() + 0.1 * randomMatrix(c.n, c.n, generator);  // not symmetric
    kf::BlockSparseProduct product(c.block);
    Eigen::MatrixXd out;
    product.sandwich(M, P, out);
    const Eigen::MatrixXd dense = M * P * M.transpose();
    EXPECT_LT((out - dense).cwiseAbs().maxCoeff(), 1e-12 * dense.cwiseAbs().maxCoeff()) << c.n << " " << c.density;
  }
}

TEST(BlockSparseProduct, FindsTheNonZeroBlocks) {
  Eigen::MatrixXd M = Eigen::MatrixXd::Zero(9, 9);
  M(0, 0) = 1.0;
  M(4, 8) = 2.0;
  M(7, 7) = -1e-300;
  kf::BlockSparseProduct product(3);
  Eigen::MatrixXd out;
  product.sandwich(M, Eigen::MatrixXd::Identity(9, 9), out);
  ASSERT_EQ(product.blocks().size(), 3u);
  EXPECT_EQ(product.blocks()[0], std::vector<int>{0});
  EXPECT_EQ(product.blocks()[1], std::vector<int>{2});
  EXPECT_EQ(product.blocks()[2], std::vector<int>{2});
}

TEST(BlockSparseProduct, SecondOrderExtensionEqualsTheDenseForm) {
  std::mt19937 generator(23);
  for (const Case& c : kCases) {
    // F near the identity, as a step's Jacobian is; block row 1 is zero (an
    // element the step resets) while block row 0 still reads its column.
    Eigen::MatrixXd F = Eigen::MatrixXd::Identity(c.n, c.n) + 0.1 * randomMatrix(c.n, c.n, generator);
    zeroBlocks(F, c, true, generator);
    F.middleRows(c.block, c.block).setZero();
    F.block(0, c.block, c.block, c.block).setConstant(0.2);
    Eigen::MatrixXd G = randomMatrix(c.n, c.n, generator);
    zeroBlocks(G, c, false, generator);
    const Eigen::MatrixXd zeroRowsOfG = G.middleRows(c.block, c.block);
    Eigen::MatrixXd A = F - Eigen::MatrixXd::Identity(c.n, c.n);
    Eigen::MatrixXd expectedF = F + 0.5 * A * A, expectedG = G + 0.5 * A * G;
    expectedF.middleRows(c.block, c.block).setZero();
    expectedG.middleRows(c.block, c.block) = zeroRowsOfG;

    kf::BlockSparseProduct product(c.block);
    Eigen::MatrixXd sparseF = F, sparseG = G;
    product.extendToSecondOrder(sparseF, sparseG);
    Eigen::MatrixXd denseF = F, denseG = G;
    kf::extendToSecondOrder(denseF, denseG);
    for (const auto& [what, gotF, gotG] : {std::tuple{"block-sparse", sparseF, sparseG}, std::tuple{"dense", denseF, denseG}}) {
      EXPECT_LT((gotF - expectedF).cwiseAbs().maxCoeff(), 1e-12) << what << " " << c.n << " " << c.density;
      EXPECT_LT((gotG - expectedG).cwiseAbs().maxCoeff(), 1e-12) << what << " " << c.n << " " << c.density;
      EXPECT_EQ(gotF.middleRows(c.block, c.block).norm(), 0.0) << what;
    }
  }
}

}  // namespace
