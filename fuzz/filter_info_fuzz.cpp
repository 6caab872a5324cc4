// "filter.info" reader on an arbitrary file, into a registry with variables
// of every type, vectors, a quaternion, zeroed variables and a sub-handler.
#include "filter/PropertyHandler.h"

#include "FuzzSupport.h"

namespace {

// Registration in the constructor hands out the addresses of this object's own members, so an
// instance has to stay where it was built until reading is done.
struct Parameters : kf::PropertyHandler {
    bool flag = false;
    int count = 0;
    double gain = 0.0;
    std::string name;
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();
    double zeroed = 0.0;
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Identity(6, 6);

    Parameters()
    {
        boolRegister.registerVariable("Common.flag", &flag);
        intRegister.registerVariable("Common.count", &count);
        doubleRegister.registerVariable("Common.gain", &gain);
        stringRegister.registerVariable("Common.name", &name);
        doubleRegister.registerVector3("Init.offset", offset);
        doubleRegister.registerQuaternion("Init.attitude", attitude);
        doubleRegister.registerVariable("Init.zeroed", &zeroed);
        // The address registered under Init.zeroed one line earlier is registered again, so a
        // value from the file and the zeroing meet in one variable.
        doubleRegister.registerZeroVariable(&zeroed);
        kf::detail::registerDiagonalEntries("Init.Covariance.pos", covariance, *this, 0, 3);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The comma expression runs once per process, before the first parse.
    static const bool silenced = (kxfuzz::silenceStdout(), true);
    static_cast<void>(silenced);
    const std::string path = kxfuzz::writeFile("filter.info", data, size);
    // Fresh objects for each input keep values read from one file out of the next run.
    Parameters parameters;
    Parameters update;
    parameters.addSubHandler("Update0", &update);
    parameters.readParameterFile(path);
    return 0;
}
