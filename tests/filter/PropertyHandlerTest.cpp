/*
 * Checks how a parameter file is read into registered variables and how the registries behind it
 * are kept. A handler maps variable addresses to dotted keys and hands named sections of the file
 * to its sub-handlers; reading writes through those addresses, reports the values on standard
 * output and then calls a hook. The tests write temporary files, capture that output and compare
 * it with the variables. Handlers hold pointers only, so the registered variables and sub-handlers
 * have to stay alive and in place while they are in use.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filter/Elements.h"
#include "filter/PropertyHandler.h"
#include "support/TextFiles.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The banners around the report. Each is followed by the file path, and the closing one ends in a
// bracket and two line breaks.
const std::string kOpen = "\n[ " + std::string(50, '-') + " ";
const std::string kClose = "\n " + std::string(50, '-') + " ";

// A parameter file in a unique temporary folder, removed afterwards.
class TempFile {
 public:
  // The process id keeps test processes running at the same time apart, and the counter keeps
  // several files within one process apart.
  explicit TempFile(const std::string& content) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kx_filter_params_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "filter.info").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the file.
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  // A path inside the folder that is never created, so opening it fails while the folder itself
  // exists.
  std::string missing() const { return (dir_ / "absent.info").string(); }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// Counts its hook calls.
struct CountingHandler : kf::PropertyHandler {
  void applyLoadedParameters() override { ++hookCalls; }
  int hookCalls = 0;
};

// Reads the file with standard output redirected and returns what was printed. Captures cannot be
// nested, so no other one may be active during the call.
std::string readCapturing(kf::PropertyHandler& handler, const std::string& path) {
  testing::internal::CaptureStdout();
  handler.readParameterFile(path);
  return testing::internal::GetCapturedStdout();
}

// A filter-like tree: the root handler, a direct sub-handler "Prediction"
// and a nested sub-handler "ZeroVelocityUpdate" below "ImgUpdate".
struct Handlers {
  // The registries keep the addresses of the members below. A copy of this struct would still
  // write into the original, so the tests create it in place and never copy it.
  CountingHandler root, prediction, img, zero;
  bool flag = false;
  int count = 3;
  double threshold = 1.5;
  std::string name = "default";
  double untouched = 42.0;
  double noise = 0.1;
  double zeroed = 5.0;
  double nested = 2.0;
  double nestedZero = 6.0;
  Eigen::Vector3d lever{0, 0, 0};
  kf::QuaternionElement att;

  Handlers() {
    root.boolRegister.registerVariable("Common.flag", &flag);
    root.intRegister.registerVariable("Common.count", &count);
    root.doubleRegister.registerVariable("Reset.threshold", &threshold);
    root.stringRegister.registerVariable("Common.name", &name);
    root.doubleRegister.registerVariable("Common.notInFile", &untouched);
    root.doubleRegister.registerVector3("Camera0.MrMC", lever);
    att.name = "att";
    att.registerCoefficients(root, "Init.State.");
    // A zero variable has no key in the file; a successful read of its handler sets it to 0. The
    // start value of 5 makes that visible.
    root.doubleRegister.registerZeroVariable(&zeroed);
    prediction.doubleRegister.registerVariable("PredictionNoise.pos_0", &noise);
    // Keys are relative to the handler's own section. In the file this value is found under
    // ImgUpdate, then ZeroVelocityUpdate, then threshold.
    zero.doubleRegister.registerVariable("threshold", &nested);
    zero.doubleRegister.registerZeroVariable(&nestedZero);
    img.addSubHandler("ZeroVelocityUpdate", &zero);
    root.addSubHandler("Prediction", &prediction);
    root.addSubHandler("ImgUpdate", &img);
  }
};

TEST(ParameterFile, SetsPresentKeysKeepsOthersAndReportsEachValue) {
  Handlers h;
  // MrMC_y is left out on purpose: x and z must change while y keeps its 0. The file mixes
  // sections on one line with sections over several lines, and the quotes hold a string with a
  // space together.
  TempFile file(
      "Common\n{\n  flag true\n  count 12\n  name \"two words\"\n}\n"
      "Reset { threshold 0.25 }\n"
      "Camera0 { MrMC_x 0.5  MrMC_z -1 }\n"
      "Init { State { att_w 0  att_x 1  att_y 0 att_z 0 } }\n"
      "Prediction { PredictionNoise { pos_0 0.003 } }\n"
      "ImgUpdate { ZeroVelocityUpdate { threshold 9 } }\n");
  const std::string out = readCapturing(h.root, file.path());

  EXPECT_TRUE(h.flag);
  EXPECT_EQ(h.count, 12);
  EXPECT_EQ(h.threshold, 0.25);
  EXPECT_EQ(h.name, "two words");
  EXPECT_EQ(h.untouched, 42.0);
  EXPECT_EQ(h.lever, Eigen::Vector3d(0.5, 0, -1));
  EXPECT_EQ(h.att.value.coeffs(), Eigen::Vector4d(1, 0, 0, 0));  // x, y, z, w
  EXPECT_EQ(h.noise, 0.003);
  EXPECT_EQ(h.nested, 9.0);
  EXPECT_EQ(h.zeroed, 0.0);
  EXPECT_EQ(h.nestedZero, 0.0);
  // Hooks: the handler and its direct sub-handlers once each, not the nested one.
  EXPECT_EQ(h.root.hookCalls, 1);
  EXPECT_EQ(h.prediction.hookCalls, 1);
  EXPECT_EQ(h.img.hookCalls, 1);
  EXPECT_EQ(h.zero.hookCalls, 0);

  EXPECT_THAT(out, StartsWith(kOpen + file.path() + " \n\n"));
  EXPECT_THAT(out, testing::EndsWith(kClose + file.path() + " ]\n\n"));
  // The line breaks around each text make it match a whole line. A nested value is reported under
  // its relative key, so the break before "threshold = 9" tells it from a longer key with the same
  // ending.
  for (const char* line : {"\nCommon.flag = 1\n", "\nCommon.count = 12\n", "\nReset.threshold = 0.25\n",
                           "\nCommon.name = two words\n", "\nCamera0.MrMC_x = 0.5\n", "\nInit.State.att_x = 1\n",
                           "\nPredictionNoise.pos_0 = 0.003\n", "\nthreshold = 9\n"})
    EXPECT_THAT(out, HasSubstr(line));
  EXPECT_THAT(out, Not(HasSubstr("notInFile")));
  EXPECT_THAT(out, Not(HasSubstr("MrMC_y")));
  EXPECT_THAT(out, Not(HasSubstr("exception")));
}

TEST(ParameterFile, ValuesThatDoNotConvertAreSkippedSilently) {
  Handlers h;
  // None of the first three values fits its type: "yes" is no bool here, 1.5 is no int and abc is
  // no double. The variables keep their defaults and the report leaves them out.
  TempFile file("Common { flag yes\n count 1.5\n }\nReset { threshold abc }\nCamera0 { MrMC_y \"2 \" }\n");
  const std::string out = readCapturing(h.root, file.path());
  EXPECT_FALSE(h.flag);
  EXPECT_EQ(h.count, 3);
  EXPECT_EQ(h.threshold, 1.5);
  EXPECT_EQ(h.lever.y(), 2.0);  // trailing white space converts
  EXPECT_THAT(out, Not(HasSubstr("Common.flag")));
  EXPECT_THAT(out, Not(HasSubstr("Reset.threshold")));
  EXPECT_THAT(out, HasSubstr("\nCamera0.MrMC_y = 2\n"));
}

TEST(ParameterFile, MissingOrMalformedFileChangesNothingButRunsTheHooks) {
  Handlers h;
  // The single closing brace ends Reset and leaves Common open. The valid flag comes before that
  // error and must still not be applied, so the file has to be parsed completely before the first
  // variable is written.
  TempFile malformed("Common { flag true\nReset { threshold 0.25 }\n");  // unclosed section
  // One set of handlers serves both paths, since neither read may change a value. The hook counts
  // do carry over and are therefore compared with the count before the read.
  for (const std::string& path : {malformed.missing(), malformed.path()}) {
    const int before = h.root.hookCalls;
    const std::string out = readCapturing(h.root, path);
    EXPECT_FALSE(h.flag) << path;
    EXPECT_EQ(h.threshold, 1.5);
    EXPECT_EQ(h.zeroed, 5.0);  // zero variables are only reset by a successful read
    EXPECT_EQ(h.nestedZero, 6.0);
    EXPECT_EQ(h.root.hookCalls, before + 1);
    EXPECT_EQ(h.prediction.hookCalls, before + 1);
    EXPECT_THAT(out, StartsWith(kOpen + path + " \n\nAn exception occurred. "));
    EXPECT_THAT(out, HasSubstr(path));
    EXPECT_THAT(out, testing::EndsWith("\n" + kClose + path + " ]\n\n"));
    EXPECT_THAT(out, Not(HasSubstr(" = ")));
  }
}

// Windows editors put a byte-order mark before the text: the file reads as
// it would without it, its first section too.
TEST(ParameterFile, AFileSavedWithAByteOrderMarkReadsAsWithout) {
  // The mark lands in front of a section name followed by a line break, a section name with its
  // brace on the same line, and a comment.
  for (const std::string text : {"Common\n{\n  flag true\n  count 12\n}\nReset { threshold 0.25 }\n",
                                 "Reset { threshold 0.25 }\nCommon { count 12 }\n",
                                 "; parameters\nCommon { count 12 }\n"}) {
    SCOPED_TRACE(text);
    TempFile file(text);
    Handlers plain;
    // The plain file is read before it is overwritten. Both reads use the same path because the
    // path is part of the output being compared.
    const std::string plainOut = readCapturing(plain.root, file.path());
    std::ofstream(file.path(), std::ios::trunc) << kxtest::utf8Mark << text;
    // Fresh handlers are needed: the first read already changed the values in the other set, which
    // would hide a failed second read.
    Handlers marked;
    EXPECT_EQ(readCapturing(marked.root, file.path()), plainOut);
    EXPECT_EQ(marked.count, 12);
    // Only the first text sets the flag, so the comparison is with the plain read instead of a
    // fixed value.
    EXPECT_EQ(marked.flag, plain.flag);
    EXPECT_EQ(marked.threshold, plain.threshold);
  }
}

TEST(ParameterFile, Utf16ChangesNothingAndSaysWhy) {
  Handlers h;
  TempFile file(kxtest::utf16Text("Common { count 12 }\n"));
  const std::string out = readCapturing(h.root, file.path());
  EXPECT_EQ(h.count, 3);
  // The zero variable keeps its 5 because the read counts as failed, yet the hook still runs once.
  EXPECT_EQ(h.zeroed, 5.0);
  EXPECT_EQ(h.root.hookCalls, 1);
  EXPECT_THAT(out, HasSubstr("\nAn exception occurred. " + file.path() + ": UTF-16 text; save it as UTF-8\n"));
}

TEST(ParameterFile, SubHandlerSections) {
  {
    // Empty section: keys keep their values, zero variables are reset.
    Handlers h;
    // An empty section still counts as present, which is enough to reset the zero variables of the
    // sub-handler it belongs to.
    TempFile file("ImgUpdate { ZeroVelocityUpdate { } }\n");
    readCapturing(h.root, file.path());
    EXPECT_EQ(h.nested, 2.0);
    EXPECT_EQ(h.nestedZero, 0.0);
  }
  {
    // Missing section: the sub-handler and everything below it is skipped.
    Handlers h;
    TempFile file("Reset { threshold 3 }\n");
    readCapturing(h.root, file.path());
    EXPECT_EQ(h.threshold, 3.0);
    // The root was read and reset its own zero variable, but without an ImgUpdate section the
    // nested one is not reached and keeps its 6.
    EXPECT_EQ(h.nestedZero, 6.0);
    EXPECT_EQ(h.zeroed, 0.0);
  }
}

TEST(Registry, RebindingDuplicateKeysAndRemoval) {
  kf::PropertyHandler handler;
  double values[2] = {1.0, 2.0};
  double& rebound = values[0];
  handler.doubleRegister.registerVariable("A", &rebound);
  testing::internal::CaptureStdout();
  // An address can have one key only. The second registration prints a message and still takes
  // effect, replacing A by B.
  handler.doubleRegister.registerVariable("B", &rebound);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Property Handler Error: Variable already registered to B.\n");

  // Two variables under one key both take the value; the old key is gone.
  double shared[2] = {0.0, 0.0};
  handler.doubleRegister.registerVariable("S", &shared[0]);
  handler.doubleRegister.registerVariable("S", &shared[1]);
  // No variable is bound to A any longer, so the 5 goes nowhere and the rebound variable receives
  // the 6 from B.
  TempFile file("A 5\nB 6\nS 7\n");
  readCapturing(handler, file.path());
  EXPECT_EQ(rebound, 6.0);
  EXPECT_EQ(shared[0], 7.0);
  EXPECT_EQ(shared[1], 7.0);

  // Removal by name takes only the entry at the lower address.
  handler.doubleRegister.removeVariableByName("S");
  // Entries are ordered by address and array elements have ascending addresses, so it is certain
  // that the entry for the first element goes.
  EXPECT_EQ(handler.doubleRegister.entries.count(&shared[0]), 0u);
  EXPECT_EQ(handler.doubleRegister.entries.count(&shared[1]), 1u);
  testing::internal::CaptureStdout();
  // Removing an unknown name is silent, whereas removing an address that is not registered prints
  // an error, as the repeated removal below shows.
  handler.doubleRegister.removeVariableByName("nothing");
  handler.doubleRegister.removeVariable(&shared[1]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  handler.doubleRegister.removeVariable(&shared[1]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Property Handler Error: Cannot remove variable, does not exist!\n");

  testing::internal::CaptureStdout();
  handler.doubleRegister.registerZeroVariable(&values[1]);
  handler.doubleRegister.registerZeroVariable(&values[1]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Property Handler Error: Zero variable already registered.\n");
  EXPECT_EQ(handler.doubleRegister.zeroVariables.size(), 1u);
}

TEST(Registry, QuaternionKeysAndSubHandlers) {
  kf::PropertyHandler handler;
  kf::Quaternion q = kf::Quaternion::Identity();
  handler.doubleRegister.registerQuaternion("Init.State.att", q);
  const auto& e = handler.doubleRegister.entries;
  // The keys are tied to the components by name, so the order in which the quaternion stores them
  // does not matter.
  EXPECT_EQ(e.at(&q.w()), "Init.State.att_w");
  EXPECT_EQ(e.at(&q.x()), "Init.State.att_x");
  EXPECT_EQ(e.at(&q.y()), "Init.State.att_y");
  EXPECT_EQ(e.at(&q.z()), "Init.State.att_z");

  CountingHandler first, second;
  {
    kf::PropertyHandler parent;
    parent.addSubHandler("Prediction", &first);
    testing::internal::CaptureStdout();
    // The message reads like a refusal, but the new sub-handler replaces the old one under that
    // name.
    parent.addSubHandler("Prediction", &second);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Property Handler Error: subHandler with name Prediction already exists\n");
    EXPECT_EQ(parent.subHandlers.at("Prediction"), &second);
  }
  // The parent is gone; its sub-handlers are not.
  second.applyLoadedParameters();
  EXPECT_EQ(second.hookCalls, 1);
}

TEST(Registry, CovarianceDiagonalStaysInsideTheMatrix) {
  kf::PropertyHandler handler;
  kf::VectorElement<3> fea;
  fea.name = "fea";
  Eigen::MatrixXd P = Eigen::MatrixXd::Identity(147, 147);
  // The offset is the first diagonal row: three components starting at 21 occupy rows 21 to 23.
  kf::registerCovarianceDiagonal(fea, P, handler, "Init.Covariance.", 21);
  const auto& e = handler.doubleRegister.entries;
  EXPECT_EQ(e.size(), 3u);
  EXPECT_EQ(e.at(&P(21, 21)), "Init.Covariance.fea_0");
  EXPECT_EQ(e.at(&P(23, 23)), "Init.Covariance.fea_2");

  kf::PropertyHandler arrayHandler;
  // From row 21 on, 126 rows are left, but the array form registers 120 of them, so its last key
  // belongs to row 21 + 119 = 140.
  kf::registerCovarianceDiagonalArray(fea, P, arrayHandler, "Init.Covariance.", 21);
  EXPECT_EQ(arrayHandler.doubleRegister.entries.size(), 120u);
  EXPECT_EQ(arrayHandler.doubleRegister.entries.at(&P(140, 140)), "Init.Covariance.fea_119");

  // A 2×2 noise matrix gets two keys, not three.
  kf::PropertyHandler small;
  kf::VectorElement<2> nor;
  nor.name = "nor";
  Eigen::MatrixXd R = Eigen::MatrixXd::Identity(2, 2);
  kf::registerCovarianceDiagonal(nor, R, small, "UpdateNoise.", 0);
  EXPECT_EQ(small.doubleRegister.entries.size(), 2u);
  EXPECT_EQ(small.doubleRegister.entries.at(&R(1, 1)), "UpdateNoise.nor_1");
  // Near the end of a matrix only the rows that exist are registered.
  kf::PropertyHandler tail;
  // Rows 141 to 146 are all that is left of the 147, which gives six keys.
  kf::registerCovarianceDiagonalArray(fea, P, tail, "X.", 141);
  EXPECT_EQ(tail.doubleRegister.entries.size(), 6u);
}

}  // namespace
