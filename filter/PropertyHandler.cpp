/*
 * Binds addresses of live variables to key names and later writes values from a parsed parameter
 * tree straight through those addresses. Registers for four value types do the lookup and
 * assignment, and a handler runs its own registers first, then passes each named section of the
 * tree to the matching sub-handler. Reading a file ends with the hooks that let owners react to
 * the new values. Registration has to come before reading, and a bound variable must stay at its
 * address until then.
 */
#include "filter/PropertyHandler.h"

#include <iostream>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/InfoFile.h"

namespace kf {

namespace {
const std::string kError = "Property Handler Error: ";
const std::string kRule(50, '-');
}  // namespace

template <typename T>
void Register<T>::registerVariable(std::string key, T* variable) {
  // The map is keyed by address, so binding a variable again replaces its key, and the former key
  // no longer reaches it.
  auto it = entries.find(variable);
  if (it != entries.end()) {
    std::cout << kError << "Variable already registered to " << key << "." << std::endl;
    it->second = std::move(key);
    return;
  }
  entries.emplace(variable, std::move(key));
}

template <typename T>
void Register<T>::registerVector3(std::string key, Eigen::Vector3d& vector)
  requires std::is_same_v<T, double>
{
  // The if constexpr lets compilers that instantiate constrained members of
  // the explicit instantiations below (clang 14) skip the body.
  if constexpr (std::is_same_v<T, double>) {
    registerVariable(key + "_x", &vector(0));
    registerVariable(key + "_y", &vector(1));
    registerVariable(key + "_z", &vector(2));
  }
}

template <typename T>
void Register<T>::registerQuaternion(std::string key, Eigen::Quaterniond& quaternion)
  requires std::is_same_v<T, double>
{
  if constexpr (std::is_same_v<T, double>) {
    registerVariable(key + "_w", &quaternion.w());
    registerVariable(key + "_x", &quaternion.x());
    registerVariable(key + "_y", &quaternion.y());
    registerVariable(key + "_z", &quaternion.z());
  }
}

template <typename T>
void Register<T>::removeVariable(T* variable) {
  if (entries.erase(variable) == 0)
    std::cout << kError << "Cannot remove variable, does not exist!" << std::endl;
}

template <typename T>
void Register<T>::removeVariableByName(std::string key) {
  // Lookup by key needs a linear scan because the map is ordered by address; a key that matches
  // nothing is ignored silently.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->second == key) {
      entries.erase(it);
      return;
    }
  }
}

template <typename T>
void Register<T>::registerZeroVariable(T* variable) {
  if (!zeroVariables.insert(variable).second)
    std::cout << kError << "Zero variable already registered." << std::endl;
}

template <typename T>
void Register<T>::readFromTree(const boost::property_tree::ptree& tree) {
  using boost::property_tree::ptree;
  for (auto& [variable, key] : entries) {
    try {
      // A dotted key descends through sections: "a.b" reads b inside a. An absent key or a value
      // that does not convert to T gives an empty optional, so the variable keeps its present
      // value.
      const auto value = tree.get_optional<T>(ptree::path_type(key, '.'));
      if (value) {
        *variable = *value;
        std::cout << key << " = " << *variable << std::endl;
      }
    } catch (const boost::property_tree::ptree_error& e) {
      std::cout << "            " << key << " : " << *variable << ". An exception occurred. " << e.what()
                << std::endl;
    }
  }
  // Runs after the keys, so zero wins even for a variable that the tree has just set.
  for (T* variable : zeroVariables) *variable = T{};
}

// The member templates are defined in this source file, so a register for another value type needs
// its own instantiation here to link.
template class Register<bool>;
template class Register<int>;
template class Register<double>;
template class Register<std::string>;

PropertyHandler::~PropertyHandler() { subHandlers.clear(); }

void PropertyHandler::addSubHandler(std::string name, PropertyHandler* handler) {
  auto it = subHandlers.find(name);
  if (it != subHandlers.end()) {
    std::cout << kError << "subHandler with name " << name << " already exists" << std::endl;
    it->second = handler;
    return;
  }
  subHandlers.emplace(std::move(name), handler);
}

void PropertyHandler::readFromTree(const boost::property_tree::ptree& tree) {
  using boost::property_tree::ptree;
  boolRegister.readFromTree(tree);
  intRegister.readFromTree(tree);
  doubleRegister.readFromTree(tree);
  stringRegister.readFromTree(tree);
  for (auto& [name, handler] : subHandlers) {
    // Without a section of this name the sub-handler is not visited and its variables stay as they
    // are.
    const auto child = tree.get_child_optional(ptree::path_type(name, '.'));
    if (child && handler) handler->readFromTree(*child);
  }
}

void PropertyHandler::readParameterFile(const std::string& fileName) {
  std::cout << "\n[ " << kRule << " " << fileName << " \n\n" << std::flush;
  auto applyHooks = [this] {
    applyLoadedParameters();
    for (auto& entry : subHandlers)
      if (entry.second) entry.second->applyLoadedParameters();
  };
  try {
    // The tree is complete before the first assignment, so a ptree_error thrown by readTree leaves
    // every variable untouched.
    readFromTree(infofile::readTree(fileName));
    applyHooks();
  } catch (const boost::property_tree::ptree_error& e) {
    std::cout << "An exception occurred. " << e.what() << std::endl;
    applyHooks();
  }
  std::cout << "\n " << kRule << " " << fileName << " ]\n\n" << std::flush;
}

namespace detail {
void registerDiagonalEntries(const std::string& stem, Eigen::MatrixXd& covariance, PropertyHandler& handler,
                             int firstIndex, int count) {
  if (firstIndex < 0) return;
  // Clips the count to the diagonal left after firstIndex: a 10 x 10 matrix with firstIndex 8 and
  // count 3 leaves 2, so only (8, 8) and (9, 9) are bound, with suffixes _0 and _1. A start beyond
  // the matrix gives n = 0. The bound addresses point into the matrix's heap storage, so resizing
  // it to a different number of elements afterwards would leave them dangling.
  const Eigen::Index available = std::min(covariance.rows(), covariance.cols()) - firstIndex;
  const int n = static_cast<int>(std::max<Eigen::Index>(0, std::min<Eigen::Index>(count, available)));
  for (int i = 0; i < n; ++i)
    handler.doubleRegister.registerVariable(stem + "_" + std::to_string(i),
                                            &covariance(firstIndex + i, firstIndex + i));
}
}  // namespace detail

}  // namespace kf
