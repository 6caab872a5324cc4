#include "filter/BlockSparseProduct.h"

#include <algorithm>

namespace kf {

void BlockSparseProduct::findBlocks(const Eigen::MatrixXd& M, std::vector<std::vector<int>>& blocks) const {
  const int b = blockSize_;
  const int rows = static_cast<int>(M.rows()) / b;
  const int cols = static_cast<int>(M.cols()) / b;
  blocks.resize(rows);
  for (int r = 0; r < rows; ++r) {
    blocks[r].clear();
    for (int c = 0; c < cols; ++c)
      if (!(M.block(r * b, c * b, b, b).array() == 0.0).all()) blocks[r].push_back(c);
  }
}

void BlockSparseProduct::multiplyByTranspose(const Eigen::MatrixXd& X, const Eigen::MatrixXd& M,
                                             Eigen::MatrixXd& out) const {
  // Column blocks of the result and of X are contiguous in memory; the lazy
  // product keeps Eigen from setting up a general matrix product per block.
  const int b = blockSize_;
  out.setZero(X.rows(), M.rows());
  if (b == 3) {
    for (int r = 0; r < static_cast<int>(blocks_.size()); ++r)
      for (const int c : blocks_[r])
        out.middleCols<3>(3 * r).noalias() += X.middleCols<3>(3 * c).lazyProduct(M.block<3, 3>(3 * r, 3 * c).transpose());
    return;
  }
  for (int r = 0; r < static_cast<int>(blocks_.size()); ++r)
    for (const int c : blocks_[r])
      out.middleCols(r * b, b).noalias() += X.middleCols(c * b, b) * M.block(r * b, c * b, b, b).transpose();
}

void BlockSparseProduct::sandwich(const Eigen::MatrixXd& M, const Eigen::MatrixXd& P, Eigen::MatrixXd& out) {
  const int b = blockSize_;
  if (b <= 0 || M.rows() != M.cols() || M.rows() % b != 0 || P.rows() != M.cols() || P.cols() != P.rows()) {
    out = M * P * M.transpose();
    return;
  }
  findBlocks(M, blocks_);
  multiplyByTranspose(P, M, partial_);        // P·Mᵀ
  transposed_ = partial_.transpose();          // M·Pᵀ
  multiplyByTranspose(transposed_, M, partial_);  // M·Pᵀ·Mᵀ = (M·P·Mᵀ)ᵀ
  out = partial_.transpose();
}

namespace {

// extraF += A·A and extraG += A·G over the blocks listed for A := F − I
// and for G. B is the block size, or Eigen::Dynamic with b.
template <int B>
void accumulateSecondOrder(const Eigen::MatrixXd& F, const Eigen::MatrixXd& G,
                           const std::vector<std::vector<int>>& blocks,
                           const std::vector<std::vector<int>>& gBlocks, int b, Eigen::MatrixXd& extraF,
                           Eigen::MatrixXd& extraG) {
  using Block = Eigen::Matrix<double, B, B>;
  auto aBlock = [&](int r, int c) {
    Block block = F.block<B, B>(r * b, c * b, b, b);
    if (r == c) block -= Block::Identity(b, b);
    return block;
  };
  for (int r = 0; r < static_cast<int>(blocks.size()); ++r) {
    for (const int c : blocks[r]) {
      const Block a = aBlock(r, c);
      if (blocks[c].empty()) {
        extraF.block<B, B>(r * b, c * b, b, b) -= a;  // A's row c is -I there
      } else {
        for (const int k : blocks[c]) extraF.block<B, B>(r * b, k * b, b, b).noalias() += a * aBlock(c, k);
      }
      for (const int k : gBlocks[c])
        extraG.block<B, B>(r * b, k * b, b, b).noalias() += a * G.block<B, B>(c * b, k * b, b, b);
    }
  }
}

}  // namespace

void BlockSparseProduct::extendToSecondOrder(Eigen::MatrixXd& F, Eigen::MatrixXd& G) {
  const int b = blockSize_;
  const int n = static_cast<int>(F.rows());
  if (b <= 0 || F.cols() != n || n % b != 0 || G.rows() != n || G.cols() % b != 0) {
    kf::extendToSecondOrder(F, G);
    return;
  }
  findBlocks(F, blocks_);
  findBlocks(G, gBlocks_);
  // A's blocks are F's plus the diagonal one of every row that F does not zero.
  for (int r = 0; r < n / b; ++r) {
    std::vector<int>& row = blocks_[r];
    if (!row.empty() && !std::binary_search(row.begin(), row.end(), r))
      row.insert(std::lower_bound(row.begin(), row.end(), r), r);
  }
  extraF_.setZero(n, n);
  extraG_.setZero(n, G.cols());
  if (b == 3)
    accumulateSecondOrder<3>(F, G, blocks_, gBlocks_, b, extraF_, extraG_);
  else
    accumulateSecondOrder<Eigen::Dynamic>(F, G, blocks_, gBlocks_, b, extraF_, extraG_);
  F += 0.5 * extraF_;
  G += 0.5 * extraG_;
}

void extendToSecondOrder(Eigen::MatrixXd& F, Eigen::MatrixXd& G) {
  Eigen::MatrixXd A = F;
  A.diagonal().array() -= 1.0;
  Eigen::MatrixXd extraF = A * A;
  Eigen::MatrixXd extraG = A * G;
  for (Eigen::Index r = 0; r < F.rows(); ++r) {
    if (F.row(r).isZero(0.0)) {
      extraF.row(r).setZero();
      extraG.row(r).setZero();
    }
  }
  F += 0.5 * extraF;
  G += 0.5 * extraG;
}

}  // namespace kf
