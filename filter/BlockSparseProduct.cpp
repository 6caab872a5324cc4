#include "filter/BlockSparseProduct.h"

namespace kf {

void BlockSparseProduct::findBlocks(const Eigen::MatrixXd& M) {
  const int b = blockSize_;
  const int rows = static_cast<int>(M.rows()) / b;
  const int cols = static_cast<int>(M.cols()) / b;
  blocks_.resize(rows);
  for (int r = 0; r < rows; ++r) {
    blocks_[r].clear();
    for (int c = 0; c < cols; ++c)
      if (!(M.block(r * b, c * b, b, b).array() == 0.0).all()) blocks_[r].push_back(c);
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
  findBlocks(M);
  multiplyByTranspose(P, M, partial_);        // P·Mᵀ
  transposed_ = partial_.transpose();          // M·Pᵀ
  multiplyByTranspose(transposed_, M, partial_);  // M·Pᵀ·Mᵀ = (M·P·Mᵀ)ᵀ
  out = partial_.transpose();
}

}  // namespace kf
