#pragma once

// Parameter registry: binds member variables to dotted key names so that one
// INFO file ("filter.info") can overwrite them after their owners were built.
// The registry stores addresses, never values. Registration happens while the
// owners are constructed, reading in readParameterFile; neither runs
// concurrently with filtering, so nothing here takes a lock. Misuse is
// reported on standard output and tolerated.

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <boost/property_tree/ptree_fwd.hpp>

namespace kf {

template <typename T>
class Register {
 public:
  Register() = default;
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;
  virtual ~Register() = default;

  // Binds the variable to the key; an address already bound is re-bound.
  void registerVariable(std::string key, T* variable);
  // key + "_x", "_y", "_z" on coefficients 0, 1, 2.
  void registerVector3(std::string key, Eigen::Vector3d& vector)
    requires std::is_same_v<T, double>;
  // key + "_w", "_x", "_y", "_z" (w first, though stored last).
  void registerQuaternion(std::string key, Eigen::Quaterniond& quaternion)
    requires std::is_same_v<T, double>;
  void removeVariable(T* variable);
  // Removes the first entry (in address order) bound to exactly this key.
  void removeVariableByName(std::string key);
  // Forced to zero after every successful read of a file.
  void registerZeroVariable(T* variable);

  void readFromTree(const boost::property_tree::ptree& tree);

  // Address -> key; ordered by address, so a variable has at most one key.
  std::map<T*, std::string> entries;
  std::unordered_set<T*> zeroVariables;
};

class PropertyHandler {
 public:
  PropertyHandler() = default;
  PropertyHandler(const PropertyHandler&) = delete;
  PropertyHandler& operator=(const PropertyHandler&) = delete;
  // Sub-handlers are not owned and stay alive.
  virtual ~PropertyHandler();

  // Called after every read of a parameter file, successful or not.
  virtual void applyLoadedParameters() {}

  // Keys of the sub-handler are read from the file section `name`.
  void addSubHandler(std::string name, PropertyHandler* handler);

  // Reads the INFO file; a missing or malformed file changes no value.
  void readParameterFile(const std::string& fileName);
  void readFromTree(const boost::property_tree::ptree& tree);

  Register<bool> boolRegister;
  Register<int> intRegister;
  Register<double> doubleRegister;
  Register<std::string> stringRegister;
  std::unordered_map<std::string, PropertyHandler*> subHandlers;
};

// Registers the diagonal entries P(k+i, k+i) as prefix + element name + "_" + i
// for i = 0, 1, 2 (the array form: i = 0 .. 119), never beyond the matrix: a
// smaller matrix registers only the entries it has.
template <typename Element>
void registerCovarianceDiagonal(const Element& element, Eigen::MatrixXd& covariance,
                                PropertyHandler& handler, const std::string& prefix, int firstIndex);
template <typename Element>
void registerCovarianceDiagonalArray(const Element& element, Eigen::MatrixXd& covariance,
                                     PropertyHandler& handler, const std::string& prefix,
                                     int firstIndex);

namespace detail {
void registerDiagonalEntries(const std::string& stem, Eigen::MatrixXd& covariance,
                             PropertyHandler& handler, int firstIndex, int count);
}

template <typename Element>
void registerCovarianceDiagonal(const Element& element, Eigen::MatrixXd& covariance,
                                PropertyHandler& handler, const std::string& prefix, int firstIndex) {
  detail::registerDiagonalEntries(prefix + element.name, covariance, handler, firstIndex, 3);
}

template <typename Element>
void registerCovarianceDiagonalArray(const Element& element, Eigen::MatrixXd& covariance,
                                     PropertyHandler& handler, const std::string& prefix,
                                     int firstIndex) {
  detail::registerDiagonalEntries(prefix + element.name, covariance, handler, firstIndex, 120);
}

}  // namespace kf
