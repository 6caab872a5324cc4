#pragma once

// M·P·Mᵀ for a square M most of whose b x b blocks are zero, as the
// prediction Jacobians of a state with many independent elements are: only
// the non-zero blocks of M enter the product. For a finite P the result equals
// the dense product up to the order of the additions. Holds its scratch
// matrices and block lists; one object per thread.

#include <vector>

#include <Eigen/Core>

namespace kf {

class BlockSparseProduct {
 public:
  explicit BlockSparseProduct(int blockSize) : blockSize_(blockSize) {}

  // out := M·P·Mᵀ. P is square with as many rows as M has columns; out must
  // not be P. Dimensions that are not multiples of the block size, or a
  // non-square M, take the dense product.
  void sandwich(const Eigen::MatrixXd& M, const Eigen::MatrixXd& P, Eigen::MatrixXd& out);

  // The second-order extension of a merged prediction step's Jacobians: with
  // A := F − I, F := F + ½·A·A and G := G + ½·A·G, over the non-zero blocks
  // of F. Block rows where F is zero (a step that resets an element, and so
  // does every shorter step) stay as they are. G has as many rows as F.
  // Dimensions that are not multiples of the block size take the dense form.
  // Afterwards blocks() lists the blocks of F − I.
  void extendToSecondOrder(Eigen::MatrixXd& F, Eigen::MatrixXd& G);

  // Non-zero blocks of the last M, per block row.
  const std::vector<std::vector<int>>& blocks() const { return blocks_; }

 private:
  void findBlocks(const Eigen::MatrixXd& M, std::vector<std::vector<int>>& blocks) const;
  // out := X·Mᵀ over the non-zero blocks of M.
  void multiplyByTranspose(const Eigen::MatrixXd& X, const Eigen::MatrixXd& M, Eigen::MatrixXd& out) const;

  int blockSize_;
  std::vector<std::vector<int>> blocks_, gBlocks_;
  Eigen::MatrixXd partial_, transposed_, extraF_, extraG_;
};

// Dense form of BlockSparseProduct::extendToSecondOrder, zero rows of F
// left as they are.
void extendToSecondOrder(Eigen::MatrixXd& F, Eigen::MatrixXd& G);

}  // namespace kf
