/*
 * Fills the calibration records from XML, given as a file or as text in memory. The input is first
 * parsed into a property tree, then small getters look up one dotted path each, convert the
 * element's text and write it into the record. Malformed XML, a missing element and an
 * unconvertible number all reach the caller as ParserException. Fields are written one after
 * another straight into the caller's record, so a failure midway leaves the earlier fields
 * replaced and the later ones as they were.
 */
#include "calibration/CalUtil.h"

#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/tokenizer.hpp>

#include <sstream>

namespace pt = boost::property_tree;

namespace CalUtil {
namespace {

// Translates the parser's own exception, so that callers have one type to catch; its text already
// names the file and line.
pt::ptree readXml(const std::string& filePath)
{
    pt::ptree tree;
    try {
        // Default options: element texts stay exactly as written.
        pt::read_xml(filePath, tree);
    } catch (const pt::xml_parser_error& e) {
        throw ParserException(e.what());
    }
    return tree;
}

// Rebuilds the parser's error with sourceName in place of the empty file name a stream gives,
// keeping message and line, so the text reads like "name(12): message".
pt::ptree readXmlText(const std::string& text, const std::string& sourceName)
{
    pt::ptree tree;
    std::istringstream stream(text);
    try {
        pt::read_xml(stream, tree);
    } catch (const pt::xml_parser_error& e) {
        // Named as a file would be, not "<unspecified file>".
        throw ParserException(pt::xml_parser_error(e.message(), sourceName, e.line()).what());
    }
    return tree;
}

std::string invalidPath(const std::string& path)
{
    return "Invalid path - " + path;
}

} // namespace

// An element that is present but empty yields an empty string; only a missing one throws. The
// value is assigned after the check and so survives a failure.
void getString(const pt::ptree& tree, const std::string& path, std::string& value)
{
    const boost::optional<std::string> text = tree.get_optional<std::string>(path);
    if (!text)
        throw ParserException(invalidPath(path));
    value = *text;
}

// A missing element and a text that does not convert both come back as an empty optional, so both
// are reported as an invalid path. " 12 " gives 12, while "12.5" throws, because characters are
// left over after the integer.
void getInt(const pt::ptree& tree, const std::string& path, std::int32_t& value)
{
    // The stream conversion allows white space around the number and nothing else.
    const boost::optional<std::int32_t> number = tree.get_optional<std::int32_t>(path);
    if (!number)
        throw ParserException(invalidPath(path));
    value = *number;
}

void getDouble(const pt::ptree& tree, const std::string& path, double& value)
{
    const boost::optional<double> number = tree.get_optional<double>(path);
    if (!number)
        throw ParserException(invalidPath(path));
    value = *number;
}

// The size of the span, not the text, decides how many numbers are taken. For three slots, "1 2"
// sets the first two and leaves the third as it was, and "1 2 3 4" drops the 4; neither is an
// error, and an element without text changes nothing. On a bad number the slots before it are
// already overwritten.
void getDoubleArray(const pt::ptree& tree, const std::string& path, std::span<double> values)
{
    const boost::optional<const pt::ptree&> node = tree.get_child_optional(path);
    if (!node)
        throw ParserException(invalidPath(path));
    const std::string& text = node->data();

    // Only the space separates: a tab or line break stays inside an element
    // and makes it fail the conversion.
    using Tokenizer = boost::tokenizer<boost::char_separator<char>>;
    // Runs of spaces count as one separator, since empty tokens are dropped. The tokenizer keeps
    // iterators into text rather than a copy, which works because text refers to the caller's
    // tree.
    const Tokenizer tokens(text, boost::char_separator<char>(" "));
    std::size_t slot = 0;
    for (const std::string& token : tokens) {
        // Tested before the conversion, so surplus tokens are never converted and cannot cause an
        // error.
        if (slot == values.size())
            break;
        try {
            values[slot] = boost::lexical_cast<double>(token);
        } catch (const boost::bad_lexical_cast&) {
            throw ParserException("Bad lexical cast from path " + path);
        }
        ++slot;
    }
}

namespace {

// Shared by the file and text readers, so both accept the same layout. Each path listed is
// required: the first one missing ends the read with an exception.
void sensorCalFrom(const pt::ptree& tree, SensorCalibration& c)
{
    getString(tree, "root.header.version", c.version);
    getString(tree, "root.header.calibration_date", c.calibration_date);
    getString(tree, "root.header.camera_sn", c.camera_sn);
    getString(tree, "root.header.ombrix_sn", c.ombrix_sn);
    getInt(tree, "root.calibration.model", c.model);
    getInt(tree, "root.calibration.width", c.width);
    getInt(tree, "root.calibration.height", c.height);
    getDouble(tree, "root.calibration.timeshiftCamToIMU", c.timeshiftCamToIMU);
    getDoubleArray(tree, "root.calibration.fc", c.fc);
    getDoubleArray(tree, "root.calibration.cc", c.cc);
    getDoubleArray(tree, "root.calibration.kc", c.kc);
    getDouble(tree, "root.calibration.alpha_c", c.alpha_c);
    getDouble(tree, "root.calibration.theta_max_data", c.theta_max_data);
    getDouble(tree, "root.calibration.theta_max", c.theta_max);
    getDoubleArray(tree, "root.calibration.Ric", c.Ric);
    getDoubleArray(tree, "root.calibration.Rsi", c.Rsi);
    getDoubleArray(tree, "root.calibration.tic", c.tic);
    getDoubleArray(tree, "root.calibration.descriptor_trans_ib", c.descriptor_trans_ib);
    getDoubleArray(tree, "root.calibration.descriptor_Rib", c.descriptor_Rib);
}

} // namespace

// The tree is complete before the first field is written, so a file that does not parse leaves c
// untouched.
void readSensorCal(const std::string& filePath, SensorCalibration& c)
{
    sensorCalFrom(readXml(filePath), c);
}

// sourceName appears only in errors from parsing; a missing or unconvertible element is reported
// by its path alone.
void readSensorCalText(const std::string& text, const std::string& sourceName, SensorCalibration& c)
{
    sensorCalFrom(readXmlText(text, sourceName), c);
}

// Same scheme as the sensor calibration, but under the root element opencv_storage and with every
// element directly below it, without header and calibration groups.
void readFisheyeCal(const std::string& filePath, FisheyeCalibration& c)
{
    const pt::ptree tree = readXml(filePath);
    getString(tree, "opencv_storage.version", c.version);
    getString(tree, "opencv_storage.stand_mapped_date", c.stand_mapped_date);
    getString(tree, "opencv_storage.data_acquired_date", c.data_acquired_date);
    getString(tree, "opencv_storage.calibration_date", c.calibration_date);
    getString(tree, "opencv_storage.camera_sn", c.camera_sn);
    getString(tree, "opencv_storage.ombrix_sn", c.ombrix_sn);
    getInt(tree, "opencv_storage.model", c.model);
    getInt(tree, "opencv_storage.width", c.width);
    getInt(tree, "opencv_storage.height", c.height);
    getDoubleArray(tree, "opencv_storage.fc", c.fc);
    getDoubleArray(tree, "opencv_storage.cc", c.cc);
    getDoubleArray(tree, "opencv_storage.kc", c.kc);
    getDoubleArray(tree, "opencv_storage.kc_error", c.kc_error);
    getDouble(tree, "opencv_storage.alpha_c", c.alpha_c);
    getDouble(tree, "opencv_storage.alpha_c_error", c.alpha_c_error);
    getDoubleArray(tree, "opencv_storage.err_std", c.err_std);
    getDouble(tree, "opencv_storage.err_norm_max", c.err_norm_max);
    getDouble(tree, "opencv_storage.err_norm_mean", c.err_norm_mean);
    getDoubleArray(tree, "opencv_storage.cam_trans_range", c.cam_trans_range);
    getDoubleArray(tree, "opencv_storage.cam_trans_std", c.cam_trans_std);
    getDouble(tree, "opencv_storage.theta_max_data", c.theta_max_data);
    getDouble(tree, "opencv_storage.theta_max", c.theta_max);
    getDoubleArray(tree, "opencv_storage.theta_edge", c.theta_edge);
    getDoubleArray(tree, "opencv_storage.theta_n", c.theta_n);
    getDouble(tree, "opencv_storage.lut_undistort_max", c.lut_undistort_max);
    // For the tables and matrices the numbers sit in a data child, whereas plain arrays such as fc
    // hold them as their own text. Nothing else under the node is read, so the dimensions come
    // from the field alone.
    getDoubleArray(tree, "opencv_storage.lut_undistort.data", c.lut_undistort);
    getDouble(tree, "opencv_storage.lut_distort_max", c.lut_distort_max);
    getDoubleArray(tree, "opencv_storage.lut_distort.data", c.lut_distort);
    getDoubleArray(tree, "opencv_storage.v", c.v);
    getDoubleArray(tree, "opencv_storage.Ric.data", c.Ric);
    getDoubleArray(tree, "opencv_storage.Rsi.data", c.Rsi);
    getDoubleArray(tree, "opencv_storage.gs_mean", c.gs_mean);
    getDoubleArray(tree, "opencv_storage.gs_std", c.gs_std);
    getDouble(tree, "opencv_storage.gs_norm_max", c.gs_norm_max);
    getDouble(tree, "opencv_storage.gs_norm_mean", c.gs_norm_mean);
    getDouble(tree, "opencv_storage.planefit_std", c.planefit_std);
    getDouble(tree, "opencv_storage.rotation_coverage", c.rotation_coverage);
    // Read as a floating-point number, so a fraction or an exponent is accepted here, unlike in
    // the fields that go through getInt.
    getDouble(tree, "opencv_storage.n_ima", c.n_ima);
    getDouble(tree, "opencv_storage.n_act", c.n_act);
}

} // namespace CalUtil
