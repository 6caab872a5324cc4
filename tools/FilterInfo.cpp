/*
 * Rewrites an estimator parameter text for a simulated IMU: the base is parsed into a property
 * tree, the prediction noise keys are overwritten with squared densities, and the whole tree is
 * written out again. The result is therefore laid out anew, indented by 4 spaces, whatever the
 * layout of the base.
 */
#include "tools/FilterInfo.h"

#include "config/InfoFile.h"

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <stdexcept>

namespace kxtools {

std::string baseFilterInfo()
{
    return referenceFilterInfo();
}

std::string filterInfoWithNoise(const std::string& base, const ImuNoiseDensities& noise)
{
    namespace pt = boost::property_tree;
    pt::ptree tree;
    try {
        std::istringstream in(base);
        tree = infofile::toTree(infofile::read(in, {}));
    } catch (const pt::info_parser_error& e) {
        throw std::runtime_error(std::string("filter.info base: ") + e.what());
    }
    const std::pair<const char*, double> entries[] = {
        {"vel", noise.accelerometer},
        {"att", noise.gyroscope},
        {"acb", noise.accelerometerBiasWalk},
        {"gyb", noise.gyroscopeBiasWalk},
    };
    for (const auto& [element, density] : entries) {
        for (int i = 0; i < 3; ++i) {
            std::ostringstream value;
            value.precision(17);
            // Densities become variances here: the default gyroscope density 2e-4 gives 4e-8. With
            // 17 significant digits a double reads back unchanged.
            value << density * density;
            // put replaces a key that exists and creates a missing one.
            tree.put(pt::ptree::path_type(std::string("Prediction.PredictionNoise.") + element + "_" + std::to_string(i), '.'),
                     value.str());
        }
    }
    std::ostringstream out;
    pt::write_info(out, tree, pt::info_writer_settings<char>(' ', 4));
    return out.str();
}

} // namespace kxtools
