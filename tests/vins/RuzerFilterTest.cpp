// The estimator's filter and its set-up: parameter keys (each with its
// default, the reference file, missing and clamped values) and the calibration applied by
// RuzerCore::setup.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "calibration/Calibration.h"
#include "filter/Rotation.h"
#include "support/ParameterKeys.h"
#include "support/QuietEstimator.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"
#include "vins/RuzerCore.h"

namespace {

using ruzer::RuzerCore;
using ruzer::RuzerFilter;

// KX_SOURCE_DIR comes from the build as the root of the source tree, so the test finds the shipped
// file from any working directory.
const std::string kReferenceFile = std::string(KX_SOURCE_DIR) + "/examples/demo/filter.info";

// The rotation turns about three axes by three different angles, so a transposed matrix or two
// swapped axes cannot pass for the right one.
Eigen::Matrix3d testRic() {
  return (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

// Builds the calibration the set-up tests pass in. The tests below expect model 1 to give an
// Equidist camera and model 2 a Radtan one. The focal length and principal point belong to the
// full 1280x960 image, so a subsampled set-up has to halve them.
SensorCalibration calibration(int model) {
  SensorCalibration c;
  c.model = model;
  c.width = 1280;
  c.height = 960;
  c.fc = {1000.0, 1000.0};
  c.cc = {640.0, 480.0};
  // The first five coefficients all differ, so a swapped pair shows. Equidist reads the first four
  // as k1 to k4; Radtan reads k1, k2, p1, p2, k3. The 0.9 entries are expected in no camera field.
  c.kc = {-0.11, 0.021, 0.0013, -0.0007, 0.0005, 0.9, 0.9, 0.9};
  c.timeshiftCamToIMU = 0.003;
  const Eigen::Matrix3d Ric = testRic();
  // Copied element by element because the array is row-major while Eigen stores a Matrix3d by
  // columns; a plain memory copy would give the transpose.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) c.Ric[3 * r + k] = Ric(r, k);
  c.tic = {0.05, 0.02, 0.01};
  // A quarter turn about z, row by row. Together with the translation below it forms the 3x4
  // output transform that the set-up test expects.
  c.descriptor_Rib = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  c.descriptor_trans_ib = {0.1, 0.2, 0.3};
  return c;
}

using Estimator = kxtest::QuietEstimator;

// Every key the estimator's filter registers, with its type and its value
// before any "filter.info" is read; nullptr where the filter gives none.
struct KeyDefault {
  const char* type;
  // Held as text, as the registry reports it. A null pointer means that only the presence and the
  // type of the key are checked.
  const char* value;
};

// Builds the full list by hand instead of asking the filter, so that a key renamed, dropped or
// added in the filter shows up as a difference. A new parameter needs an entry here and one in the
// reference file.
std::map<std::string, KeyDefault> expectedKeys() {
  std::map<std::string, KeyDefault> keys;
  // Adding a key twice keeps the later entry without a warning. Only the pointers are stored, so
  // type and value must be string literals that outlive the map.
  const auto add = [&](const std::string& key, const char* type, const char* value) { keys[key] = {type, value}; };
  const auto vector3 = [&](const std::string& stem, const char* value) {
    for (const char* axis : {"_x", "_y", "_z"}) add(stem + axis, "double", value);
  };
  const auto identityQuaternion = [&](const std::string& stem) {
    add(stem + "_w", "double", "1");
    for (const char* axis : {"_x", "_y", "_z"}) add(stem + axis, "double", "0");
  };
  // Both ends are included: from 0 to 2 gives the three keys ending in 0, 1 and 2.
  const auto indexed = [&](const std::string& stem, int from, int to, const char* value) {
    for (int i = from; i <= to; ++i) add(stem + std::to_string(i), "double", value);
  };

  // The filter's own keys.
  add("Common.doVECalibration", "bool", "true");
  add("Common.depthType", "int", "1");
  add("Common.maxFeatUsed", "int", "20");
  add("Common.verbose", "bool", "false");
  for (const char* key : {"posCovTh", "velCovTh", "acbCovTh", "gybCovTh", "attCovTh", "uncertaintyTh", "darkTimeTh"})
    add(std::string("Reset.") + key, "double", nullptr);
  for (const char* key : {"posCovTh", "velCovTh", "acbCovTh", "gybCovTh", "attCovTh"})
    add(std::string("PoseOut.") + key, "double", nullptr);
  for (const char* key : {"posCovTh", "attCovTh", "posTol"}) add(std::string("SLAM.") + key, "double", nullptr);
  add("GoodFrame.uncertainty", "double", "5");
  add("GoodFrame.ftCount", "int", "10");
  add("Camera0.CalibrationFile", "string", "");
  add("Camera0.TimeshiftCamToImu", "double", "0");
  vector3("Camera0.MrMC", "0");
  identityQuaternion("Camera0.qCM");
  add("PoseUpdate.doVisualization", "bool", "true");

  // The initial state and the diagonal of its covariance (identity), less
  // the camera extrinsics, the extra pose and the first 20 feature slots.
  for (const char* element : {"pos", "vel", "acb", "gyb"}) {
    indexed(std::string("Init.State.") + element + "_", 0, 2, "0");
    indexed(std::string("Init.Covariance.") + element + "_", 0, 2, "1");
  }
  // The attitude has four state keys but three covariance keys, since the error of a rotation has
  // three degrees of freedom whereas its quaternion has four components.
  identityQuaternion("Init.State.att");
  indexed("Init.Covariance.att_", 0, 2, "1");
  // Slots 20 to 39 each have a quaternion and a distance, five state keys in all.
  for (int slot = 20; slot < 40; ++slot) {
    identityQuaternion("Init.State.fea_" + std::to_string(slot));
    add("Init.State.fea_" + std::to_string(slot) + "_d", "double", "1");
  }
  // Three covariance entries belong to each slot, so slots 20 to 39 cover 3 * 20 = 60 up to 3 * 40
  // - 1 = 119.
  indexed("Init.Covariance.fea_", 60, 119, "1");
  // One key stands for the whole element here, without an index; a test below shows vep filling
  // three diagonal entries.
  add("Init.Covariance.vep", "double", "1");
  add("Init.Covariance.vea", "double", "1");

  // The prediction.
  add("Prediction.MotionDetection.inertialMotionRorTh", "double", "0.1");
  add("Prediction.MotionDetection.inertialMotionAccTh", "double", "0.5");
  add("Prediction.MotionDetection.applyCustomZUPT", "bool", "false");
  for (const char* element : {"pos", "vel", "acb", "gyb", "att"})
    indexed(std::string("Prediction.PredictionNoise.") + element + "_", 0, 2, "1e-4");
  for (const char* element : {"vep", "vea", "nor", "dep"})
    add(std::string("Prediction.PredictionNoise.") + element, "double", "1e-4");
  // The same index range as the feature covariance above: three entries for each of the slots 20
  // to 39.
  indexed("Prediction.PredictionNoise.fea_", 60, 119, "1e-4");

  // The image update, with its zero-velocity update.
  const std::string img = "ImgUpdate.";
  add(img + "useDirectMethod", "bool", "true");
  add(img + "startLevel", "int", "3");
  add(img + "endLevel", "int", "1");
  add(img + "matchingPixelThreshold", "double", "4");
  add(img + "minNoAlignment", "int", "5");
  add(img + "alignConvergencePixelRange", "double", "1");
  add(img + "alignCoverageRatio", "double", "2");
  add(img + "alignMaxUniSample", "int", "5");
  add(img + "patchRejectionTh", "double", "10");
  add(img + "bearingVectorMahalTh", "double", "9.21");
  add(img + "specialLinearizationThreshold", "double", "0.0025");
  add(img + "useCrossCameraMeasurements", "bool", "true");
  add(img + "UpdateNoise.nor", "double", "0.00001");
  add(img + "UpdateNoise.int", "double", "4");
  add(img + "doFrameVisualisation", "bool", "true");
  add(img + "visualizePatches", "bool", "false");
  add(img + "MahalanobisTh", "double", "5.8858356");
  add(img + "removeNegativeFeatureAfterUpdate", "bool", "true");
  add(img + "minTimeBetweenPatchUpdate", "double", "1");
  add(img + "minAbsoluteSTScore", "double", "0.2");
  add(img + "minRelativeSTScore", "double", "0.2");
  // These two carry no default in this list; the test on missing thresholds checks what is used
  // when the file leaves uncertaintyTh out.
  add(img + "uncertaintyTh", "double", nullptr);
  add(img + "darkTh", "int", nullptr);
  add(img + "MotionDetection.isEnabled", "bool", "false");
  add(img + "MotionDetection.rateOfMovingFeaturesTh", "double", "0.5");
  add(img + "MotionDetection.pixelCoordinateMotionTh", "double", "1");
  add(img + "MotionDetection.minFeatureCountForNoMotionDetection", "int", "5");
  add(img + "trackingUpperBound", "double", "0.9");
  add(img + "trackingLowerBound", "double", "0.1");
  add(img + "minTrackedAndFreeFeatures", "double", "0.5");
  add(img + "removalFactor", "double", "1.1");
  add(img + "startDetectionTh", "double", "0.9");
  add(img + "fastDetectionThreshold", "int", "10");
  add(img + "nDetectionBuckets", "int", "100");
  add(img + "scoreDetectionExponent", "double", "0.5");
  add(img + "penaltyDistance", "double", "20");
  add(img + "zeroDistancePenalty", "double", "100");
  add(img + "initDepth", "double", "0.5");
  add(img + "maxUncertaintyToDepthRatioForDepthInitialization", "double", "0.3");
  indexed(img + "initCovFeature_", 0, 2, "1");
  add(img + "doStereoInitialization", "bool", "true");
  add(img + "statLocalQualityRange", "int", "10");
  add(img + "statLocalVisibilityRange", "int", "100");
  add(img + "statMinGlobalQualityRange", "int", "100");
  add(img + "doPatchWarping", "bool", "false");
  const std::string zero = img + "ZeroVelocityUpdate.";
  add(zero + "isEnabled", "bool", "false");
  add(zero + "minImgNoMotionTime", "double", "1");
  add(zero + "minImuNoMotionTime", "double", "1");
  indexed(zero + "UpdateNoise.vel_", 0, 2, "0.0001");
  add(zero + "MahalanobisTh0", "double", "7.6899976");

  // The three pose updates; the XYZ and yaw updates also carry the extra
  // pose's initial value and variances and its prediction noise.
  for (const std::string pose : {"PoseUpdate.", "XYZUpdate.", "YawUpdate."}) {
    // The prefix already ends in a dot, so this yields names such as PoseUpdate.MrMV_x.
    vector3(pose + "MrMV", "0");
    identityQuaternion(pose + "qVM");
    vector3(pose + "IrIW", "0");
    identityQuaternion(pose + "qWI");
    add(pose + "timeOffset", "double", "0");
    add(pose + "enablePosition", "bool", "true");
    // The XYZ update is the one of the three that starts with attitude disabled.
    add(pose + "enableAttitude", "bool", pose == "XYZUpdate." ? "false" : "true");
    add(pose + "noFeedbackToRuzer", "bool", "true");
    add(pose + "doInertialAlignmentAtStart", "bool", "true");
    add(pose + "useOdometryCov", "bool", "false");
    add(pose + "gravityDiffTh", "double", "-1");
    indexed(pose + "UpdateNoise.pos_", 0, 2, "0.0001");
    indexed(pose + "UpdateNoise.att_", 0, 2, "0.0001");
    add(pose + "MahalanobisTh0", "double", "12.6511204");
    // The plain pose update must not register these four keys; the reverse check in the first test
    // would report them as not listed.
    if (pose != "PoseUpdate.") {
      add(pose + "init_cov_IrIW", "double", "1");
      add(pose + "init_cov_qWI", "double", "1");
      add(pose + "pre_cov_IrIW", "double", "1e-4");
      add(pose + "pre_cov_qWI", "double", "1e-4");
    }
  }
  return keys;
}

TEST(RuzerFilterKeys, EveryKeyWithItsTypeAndDefault) {
  Estimator e;
  const std::map<std::string, kxtest::ParameterKey> registered = kxtest::parameterKeys(*e.filter);
  const std::map<std::string, KeyDefault> expected = expectedKeys();
  // This loop finds keys that are absent or differ; the loop after it finds keys the list does not
  // know. Both directions are needed to prove the two sets equal.
  for (const auto& [key, want] : expected) {
    const auto found = registered.find(key);
    if (found == registered.end()) {
      ADD_FAILURE() << "not registered: " << key;
      // Going on to the next key avoids dereferencing the end iterator and still reports every
      // other difference in the same run.
      continue;
    }
    EXPECT_EQ(found->second.type, want.type) << key;
    // Without this a null pointer would reach std::stod. For doubles the tolerance below is
    // relative: a default of 4 may be off by 4e-12, while a default of 0 leaves no tolerance and
    // must match exactly.
    if (!want.value) continue;
    // A computed default (the outlier gates) may differ from its decimal in the last bit.
    if (found->second.type == "double")
      EXPECT_NEAR(std::stod(found->second.value), std::stod(want.value), 1e-12 * std::abs(std::stod(want.value)))
          << key;
    else
      EXPECT_EQ(found->second.value, want.value) << key;
  }
  for (const auto& [key, entry] : registered) EXPECT_TRUE(expected.count(key)) << "registered, not listed here: " << key;

  for (const char* name : {"Prediction", "ImgUpdate", "PoseUpdate", "XYZUpdate", "YawUpdate"})
    EXPECT_EQ(e.filter->subHandlers.count(name), 1u) << name;
  // The updates must be reachable under their own names, not under a numbered one.
  EXPECT_EQ(e.filter->subHandlers.count("Update0"), 0u);
  // Comparing addresses proves that the handler filled from the file's XYZUpdate section is the
  // very object the accessor returns, not a copy.
  EXPECT_EQ(e.filter->subHandlers.at("XYZUpdate"), &e.filter->xyzUpdate());
}

TEST(RuzerFilterKeys, ReferenceFileSetsExactlyTheRegisteredKeys) {
  Estimator e;
  boost::property_tree::ptree tree;
  // The file is parsed here without the estimator, so its keys are known independently of what the
  // filter looks up. An unreadable file makes read_info throw, which fails the test.
  boost::property_tree::read_info(kReferenceFile, tree);
  std::set<std::string> inFile;
  // A std::function is used because the lambda calls itself, which it could not do through a
  // variable declared with auto. It captures itself by reference, so it must not outlive this
  // scope.
  std::function<void(const boost::property_tree::ptree&, const std::string&)> walk =
      [&](const boost::property_tree::ptree& node, const std::string& prefix) {
        // A node without children counts as a key, any other as a section whose name joins the
        // prefix: posCovTh inside Reset becomes Reset.posCovTh. A section with empty braces would
        // therefore be taken for a key.
        for (const auto& [name, child] : node) {
          if (child.empty())
            inFile.insert(prefix + name);
          else
            walk(child, prefix + name + ".");
        }
      };
  walk(tree, "");
  std::set<std::string> registered;
  for (const auto& [key, entry] : kxtest::parameterKeys(*e.filter)) registered.insert(key);
  // The comparison runs both ways, so the reference file can neither carry a stale key nor leave a
  // registered one undocumented.
  for (const auto& key : inFile) EXPECT_TRUE(registered.count(key)) << "not registered: " << key;
  for (const auto& key : registered) EXPECT_TRUE(inFile.count(key)) << "missing from the reference file: " << key;

  // Read through the estimator: no key lacks, nothing is clamped.
  const std::string printed = e.setup(kReferenceFile, calibration(1));
  EXPECT_EQ(printed.find("lacks"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Property Handler Error"), std::string::npos);
  // These two numbers come from the reference file and prove that it was really read; changing
  // them there means changing them here.
  EXPECT_EQ(e.filter->resetPosCovTh, 10000.0);
  EXPECT_EQ(e.filter->imgUpdate().darkTh, 5);
}

TEST(RuzerFilterKeys, MissingThresholdsAreReportedWithTheirValue) {
  kxtest::TempWorkDir dir("kx-filter");
  Estimator e;
  // Gives one threshold in each of two sections and leaves out the others, so that one set-up
  // shows both the reported and the silent case.
  const std::string path = dir.write("filter.info", "Reset\n{\n    posCovTh 12.5\n}\nImgUpdate\n{\n    darkTh 7\n}\n").string();
  const std::string printed = e.setup(path, calibration(1));
  // The dots of the path are turned into [.] because the path becomes part of a regular
  // expression, where a bare dot would match any character.
  const std::string stem = "\\] Filter: " + std::regex_replace(path, std::regex("[.]"), "[.]") + " lacks ";
  // The newline appended to each pattern makes the value end there: "using 10" cannot match a line
  // that says 100.
  for (const char* line : {"Reset[.]velCovTh, using inf", "Reset[.]uncertaintyTh, using inf",
                           "Reset[.]darkTimeTh, using inf", "ImgUpdate[.]uncertaintyTh, using 10"})
    EXPECT_TRUE(std::regex_search(printed, std::regex(stem + line + "\n"))) << line << "\n" << printed;
  EXPECT_EQ(printed.find("lacks Reset.posCovTh"), std::string::npos);
  EXPECT_EQ(printed.find("lacks ImgUpdate.darkTh"), std::string::npos);
  EXPECT_EQ(e.filter->resetPosCovTh, 12.5);
  EXPECT_EQ(e.filter->imgUpdate().darkTh, 7);

  // Another set-up with a file that cannot be read keeps the values and
  // reports every threshold with them.
  const std::string again = e.setup(dir.path().string() + "/absent.info", calibration(1));
  // The estimator is the same as above, so 12.5 and 7 are left from the first set-up; falling back
  // to the defaults would print other values.
  EXPECT_NE(again.find("lacks Reset.posCovTh, using 12.5\n"), std::string::npos) << again;
  EXPECT_NE(again.find("lacks ImgUpdate.darkTh, using 7\n"), std::string::npos);
  EXPECT_EQ(e.filter->resetPosCovTh, 12.5);
}

// A file saved with a byte-order mark reads as without it: its first
// section is not lost, whichever it is.
TEST(RuzerFilterKeys, AFileSavedWithAByteOrderMarkReadsAsWithout) {
  kxtest::TempWorkDir dir("kx-filter");
  // Gives every threshold that is reported when missing, so any "lacks" line in the output means
  // that a section was lost.
  const std::string thresholds =
      "Reset\n{\n    posCovTh 12.5\n    velCovTh 1\n    uncertaintyTh 2\n    darkTimeTh 3\n}\n"
      "ImgUpdate\n{\n    uncertaintyTh 4\n    darkTh 7\n}\n";
  const std::string common = "Common\n{\n    maxFeatUsed 5\n}\n";
  // A mark that was not stripped would stick to the first section name and spoil only that one.
  // With Common first, maxFeatUsed would stay at 20; with Reset first, the threshold 12.5 would
  // not arrive. Each order exposes one of the two.
  for (const std::string& text : {common + thresholds, thresholds + common}) {
    SCOPED_TRACE(text);
    Estimator e;
    const std::string path = dir.write("filter.info", kxtest::utf8Mark + text).string();
    const std::string printed = e.setup(path, calibration(1));
    EXPECT_EQ(printed.find("lacks"), std::string::npos) << printed;
    EXPECT_EQ(e.filter->maxFeatUsed, 5);
    EXPECT_EQ(e.filter->resetPosCovTh, 12.5);
    EXPECT_EQ(e.filter->imgUpdate().darkTh, 7);
  }
}

// A file that cannot be read, UTF-16 text or a syntax error, gives nothing:
// the console, which sees none of the registry's own report, is told why,
// and the thresholds the file may well give are said not read, not lacking.
TEST(RuzerFilterKeys, AFileNotReadSaysWhyAndGivesNothing) {
  // In the second case the extra closing brace stands on the ninth line, hence the 9 in the
  // expected reason. The settings before it are well formed, which shows that a file with an error
  // is dropped as a whole and not applied up to the error.
  const struct {
    std::string content;
    std::string reason;  // a pattern of the line after the path
  } cases[] = {
      {kxtest::utf16Text("Common\n{\n    maxFeatUsed 5\n}\nReset { posCovTh 12.5 }\n"),
       ": UTF-16 text; save it as UTF-8\n"},
      {"Common\n{\n    maxFeatUsed 5\n}\nReset\n{\n    posCovTh 12.5\n}\n}\n", "[(]9[)]: unmatched [}]\n"},
  };
  for (const auto& c : cases) {
    // A new directory and estimator for each case, so no value of the previous case can be
    // mistaken for a default.
    kxtest::TempWorkDir dir("kx-filter");
    Estimator e;
    const std::string path = dir.write("filter.info", c.content).string();
    // With failbit set, insertions into std::cout write nothing, so the messages checked below
    // must not depend on that stream.
    std::cout.setstate(std::ios::failbit);  // as the tracking set-up mutes it
    const std::string printed = e.setup(path, calibration(1));
    // The stream is shared by the whole process, so its state has to be restored before later
    // output.
    std::cout.clear();
    // The default of 20, not the 5 the file contains.
    EXPECT_EQ(e.filter->maxFeatUsed, 20) << c.reason;
    EXPECT_TRUE(std::isinf(e.filter->resetPosCovTh)) << c.reason;
    const std::string stem = "\\] Filter: " + std::regex_replace(path, std::regex("[.]"), "[.]");
    EXPECT_TRUE(std::regex_search(printed, std::regex(stem + c.reason))) << printed;
    // All six reported thresholds must be named. The value is matched only as a word without
    // spaces, since this case is about the reason and not the numbers.
    for (const char* line : {"Reset[.]posCovTh", "Reset[.]velCovTh", "Reset[.]uncertaintyTh", "Reset[.]darkTimeTh",
                             "ImgUpdate[.]uncertaintyTh", "ImgUpdate[.]darkTh"})
      EXPECT_TRUE(std::regex_search(printed, std::regex(stem + " not read, using [^ ]+ for " + line + "\n")))
          << line << "\n" << printed;
    EXPECT_EQ(printed.find("lacks"), std::string::npos) << printed;
  }
}

TEST(RuzerFilterKeys, FeatureSlotsAreClampedAndTyped) {
  kxtest::TempWorkDir dir("kx-filter");
  Estimator e;
  struct Case {
    const char* value;
    int used;
  };
  // There are 40 slots, so 55 becomes 40 and -3 becomes 0, while 12 passes unchanged. The three
  // set-ups share one estimator, so each must also replace the count left by the one before.
  for (const Case c : {Case{"55", 40}, Case{"-3", 0}, Case{"12", 12}}) {
    const std::string path =
        dir.write("filter.info", std::string("Common\n{\n    maxFeatUsed ") + c.value + "\n    depthType 2\n}\n").string();
    const std::string printed = e.setup(path, calibration(1));
    const std::string message = "Filter: " + path + " sets Common.maxFeatUsed to " + c.value + ", using " +
                                std::to_string(c.used) + "\n";
    // One comparison covers both directions: the message must appear when the value was changed,
    // as with 55 and 40, and must be absent when it was not, as with 12 and 12.
    EXPECT_EQ(printed.find(message) != std::string::npos, c.used != std::stoi(c.value)) << printed;
    EXPECT_EQ(e.filter->maxFeatUsed, c.used);
    // The prediction has to agree with the filter on the number of slots in use.
    EXPECT_EQ(e.filter->prediction().maxFeatUsed, c.used);
    // The last used slot is checked, because an assignment that stops one short would miss it.
    // With no slot in use the index would be -1.
    if (c.used > 0) {
      EXPECT_EQ(e.filter->init_.state.fea(c.used - 1).distance.type, 2) << c.value;
    }
  }
  // An invalid depth type is reported once per used slot and becomes 0.
  Estimator fresh;
  // maxFeatUsed is left out, so the default of 20 slots applies and 20 messages are expected.
  const std::string path = dir.write("filter.info", "Common\n{\n    depthType 7\n}\n").string();
  const std::string printed = fresh.setup(path, calibration(1));
  std::size_t count = 0;
  // Searching on from one character past each hit counts every message once, as the text cannot
  // overlap itself.
  for (std::size_t at = printed.find("Invalid type for distance parameterization: 7\n"); at != std::string::npos;
       at = printed.find("Invalid type for distance parameterization: 7\n", at + 1))
    ++count;
  EXPECT_EQ(count, 20u);
  // Slot 19 is the last one in use and slot 20 the first beyond it; the front state must show the
  // result as well as the initial state.
  EXPECT_EQ(fresh.filter->init_.state.fea(19).distance.type, 0);
  EXPECT_EQ(fresh.filter->init_.state.fea(20).distance.type, 0);
  EXPECT_EQ(fresh.filter->front_.state.fea(0).distance.type, 0);
}

TEST(RuzerFilterKeys, KeysReachTheirVariables) {
  kxtest::TempWorkDir dir("kx-filter");
  Estimator e;
  // Every value differs from its default, so a key that does not arrive is noticed. They are also
  // exact in binary, which allows comparison without a tolerance.
  const std::string path = dir.write("filter.info",
                                     "Init\n{\n    Covariance\n    {\n        vep 0.25\n    }\n}\n"
                                     "ImgUpdate\n{\n    doPatchWarping true\n    MahalanobisTh 3.5\n}\n"
                                     "XYZUpdate\n{\n    IrIW_y 4\n    pre_cov_qWI 0.125\n}\n"
                                     "Prediction\n{\n    PredictionNoise\n    {\n        nor 0.5\n    }\n}\n")
                               .string();
  e.setup(path, calibration(1));
  auto& f = *e.filter;
  // The single key vep fills the three diagonal entries 15 to 17 and must stop there: entry 18
  // keeps its default of 1.
  for (int r = 15; r < 18; ++r) EXPECT_EQ(f.init_.covariance(r, r), 0.25);
  EXPECT_EQ(f.init_.covariance(18, 18), 1.0);
  // The option is passed on to the 20 slots in use by default, 0 to 19, and slot 20 stays without
  // it.
  EXPECT_TRUE(f.init_.state.fea(0).coordinates.trackWarp);
  EXPECT_TRUE(f.init_.state.fea(19).coordinates.trackWarp);
  EXPECT_FALSE(f.init_.state.fea(20).coordinates.trackWarp);
  EXPECT_TRUE(f.front_.state.fea(5).coordinates.trackWarp);
  EXPECT_EQ(f.imgUpdate().outlierDetection.mahalanobisThreshold(0), 3.5);
  EXPECT_EQ(f.init_.state.pop(0).y(), 4.0);
  // One key fills the last three entries of the 147 on the diagonal.
  for (int r = 144; r < 147; ++r) EXPECT_EQ(f.prediction().prenoiP(r, r), 0.125);
  // In the first feature slot nor covers entries 21 and 22, and entry 23 keeps the default. Slot
  // 20 starts at 21 + 3 * 20 = 81 and is not in use, so the key must not reach it.
  EXPECT_EQ(f.prediction().prenoiP(21, 21), 0.5);
  EXPECT_EQ(f.prediction().prenoiP(22, 22), 0.5);
  EXPECT_EQ(f.prediction().prenoiP(23, 23), 1e-4);
  EXPECT_EQ(f.prediction().prenoiP(81, 81), 1e-4);
  // Outlier gates: on for images, off for fiducial poses.
  Eigen::MatrixXd Py = Eigen::MatrixXd::Identity(2, 2), H = Eigen::MatrixXd::Ones(2, 147);
  // Two residuals of 1000 with an identity covariance give a squared distance of 2e6, far beyond
  // the threshold of 3.5 set above.
  f.imgUpdate().outlierDetection.testInnovation(Eigen::VectorXd::Constant(2, 1e3), Py, H);
  EXPECT_TRUE(f.imgUpdate().outlierDetection.isOutlier(0));
  Py = Eigen::MatrixXd::Identity(6, 6);
  H = Eigen::MatrixXd::Ones(6, 147);
  // The same residual in six dimensions gives 6e6, also far beyond the default threshold of the
  // pose update. It is still not marked, because this gate is switched off rather than set wide.
  f.poseUpdate().outlierDetection.testInnovation(Eigen::VectorXd::Constant(6, 1e3), Py, H);
  EXPECT_FALSE(f.poseUpdate().outlierDetection.isOutlier(0));
}

TEST(RuzerCoreSetup, CalibrationIsAppliedAndPrinted) {
  kxtest::TempWorkDir dir("kx-filter");
  // The file sets a time shift and a camera position that contradict the calibration, to show that
  // the calibration is applied after the file and wins.
  const std::string path = dir.write("filter.info",
                                     "Camera0\n{\n    TimeshiftCamToImu 0.5\n    MrMC_x 9\n}\n"
                                     "Common\n{\n    doVECalibration true\n}\n")
                               .string();
  for (const int model : {1, 2}) {
    Estimator e;
    const SensorCalibration c = calibration(model);
    const std::string printed = e.setup(path, c);
    // A reference into the filter, not a copy: the checks after the second set-up read the new
    // values through it.
    const ruzer::Camera& camera = e.filter->camera.cameras[0];
    // Half of the calibrated 1000, 640 and 480, since this set-up subsamples the image.
    EXPECT_EQ(camera.fx(), 500.0);
    EXPECT_EQ(camera.fy(), 500.0);
    EXPECT_EQ(camera.cx(), 320.0);
    EXPECT_EQ(camera.cy(), 240.0);
    if (model == 1) {
      EXPECT_EQ(camera.type, ruzer::Camera::Equidist);
      EXPECT_EQ(camera.k1, c.kc[0]);
      EXPECT_EQ(camera.k2, c.kc[1]);
      EXPECT_EQ(camera.k3, c.kc[2]);
      EXPECT_EQ(camera.k4, c.kc[3]);
    } else {
      EXPECT_EQ(camera.type, ruzer::Camera::Radtan);
      EXPECT_EQ(camera.k1, c.kc[0]);
      EXPECT_EQ(camera.k2, c.kc[1]);
      EXPECT_EQ(camera.p1, c.kc[2]);
      EXPECT_EQ(camera.p2, c.kc[3]);
      EXPECT_EQ(camera.k3, c.kc[4]);
    }
    const auto& state = e.filter->init_.state;
    // The stored coefficients are those of a quaternion built from the transpose of the rotation,
    // while kf::rotationMatrix turns them back into the rotation itself. Checking both fixes the
    // convention. Comparing coefficients also fixes the sign, as q and -q describe the same
    // rotation.
    const kf::Quaternion oracle(Eigen::Matrix3d(testRic().transpose()));
    EXPECT_LT((kf::rotationMatrix(state.aux().qCM[0]) - testRic()).norm(), 1e-14);
    EXPECT_LT((state.aux().qCM[0].coeffs() - oracle.coeffs()).norm(), 1e-14);
    EXPECT_LT((state.vea(0).coeffs() - oracle.coeffs()).norm(), 1e-14);
    EXPECT_EQ(state.vep(0), Eigen::Vector3d(0.05, 0.02, 0.01));  // over the file's MrMC_x 9
    EXPECT_EQ(e.filter->timeshiftCamToImu, 0.003);                // over the file's 0.5
    // The initial state alone is not enough: the front and the safe_ state must carry the
    // calibrated extrinsics too.
    EXPECT_EQ(e.filter->front_.state.vep(0), state.vep(0));
    EXPECT_EQ(e.filter->safe_.state.vea(0).coeffs(), state.vea(0).coeffs());
    Eigen::Matrix<double, 3, 4> transform;
    transform << 0, -1, 0, 0.1, 1, 0, 0, 0.2, 0, 0, 1, 0.3;
    EXPECT_EQ(e.core->outputTransform, transform);
    EXPECT_TRUE(e.core->masterMode);

    // The block after the parameter file's printout, exactly.
    Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
    // The printed matrix holds the full-size values, although the camera already has the halved
    // ones.
    K << 1000, 0, 640, 0, 1000, 480, 0, 0, 1;
    // Matrices and numbers go through the same stream formatting as the printout. At the default
    // six digits, rounding differences in the quaternion do not show.
    std::ostringstream expected;
    expected << "Projection Matrix:\n" << K << "\n";
    // Radtan prints k3 before p1 and p2, so the fifth coefficient, 0.0005, stands ahead of the
    // third and fourth.
    if (model == 1)
      expected << "Lens distortion parameters (Equidist) to: k1(-0.11), k2(0.021), k3(0.0013), k4(-0.0007)\n";
    else
      expected << "Lens distortion parameters (Radtan) to: k1(-0.11), k2(0.021), k3(0.0005), p1(0.0013), p2(-0.0007)\n";
    expected << "Ric\n" << testRic() << "\n";
    expected << "timeshiftCamToImu 0.003\n";
    expected << "MrMC 0.05 0.02 0.01\n";
    expected << "qCM " << oracle.w() << " " << oracle.x() << " " << oracle.y() << " " << oracle.z() << "\n";
    expected << "subsampling applied on camera internal calibration\n";
    expected << "VINS master mode: true\n";
    const std::size_t start = printed.find("Projection Matrix:");
    // Has to stop the test here, as substr would throw for a position of npos.
    ASSERT_NE(start, std::string::npos) << printed;
    // The comparison runs to the end of the output, so any line printed after the master mode
    // fails it too.
    EXPECT_EQ(printed.substr(start), expected.str());

    // A second set-up gives the same intrinsics, and the master flag follows.
    const std::string second = e.setup(path, c, false, true);
    // The values must be 500 and 320 again, not 250 and 160: the halving starts from the
    // calibration, not from the camera's current values. Of the two flags passed, the first is the
    // master mode and the second the subsampling.
    EXPECT_EQ(camera.fx(), 500.0);
    EXPECT_EQ(camera.cx(), 320.0);
    EXPECT_FALSE(e.core->masterMode);
    EXPECT_NE(second.find("VINS master mode: false\n"), std::string::npos);
  }
}

TEST(RuzerCoreSetup, FixedExtrinsicsLeaveTheStateElements) {
  kxtest::TempWorkDir dir("kx-filter");
  const std::string path =
      dir.write("filter.info", "Common\n{\n    doVECalibration false\n}\nCamera0\n{\n    MrMC_y 7\n}\n").string();
  Estimator e;
  e.setup(path, calibration(2), true, false);
  const auto& state = e.filter->init_.state;
  EXPECT_EQ(state.vep(0), Eigen::Vector3d(0.0, 7.0, 0.0));  // the file's value stays in the unused element
  EXPECT_EQ(state.vea(0).coeffs(), kf::Quaternion::Identity().coeffs());
  // With calibration of the extrinsics off, the calibrated values go to the auxiliary state, where
  // the file's 7 must not show.
  EXPECT_EQ(state.aux().MrMC[0], Eigen::Vector3d(0.05, 0.02, 0.01));
  EXPECT_LT((kf::rotationMatrix(state.aux().qCM[0]) - testRic()).norm(), 1e-14);
  EXPECT_EQ(e.filter->camera.cameras[0].fx(), 1000.0);  // no subsampling

  // A value that does not convert keeps what the variable had.
  const std::string bad =
      dir.write("bad.info", "Reset\n{\n    posCovTh twelve\n}\nCommon\n{\n    maxFeatUsed 1.5\n}\n").string();
  e.setup(bad, calibration(2), true, false);
  // Neither file gave a usable value, so both variables still hold their defaults. The text 1.5 is
  // no integer and must be refused as a whole, not cut to 1.
  EXPECT_EQ(e.filter->resetPosCovTh, RuzerFilter::unset);
  EXPECT_EQ(e.filter->maxFeatUsed, 20);
}

}  // namespace
